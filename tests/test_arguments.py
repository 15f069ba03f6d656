import asyncio
import copy
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tovik
from tovik.core import TovikCore


class Str(str):
    def __repr__(self):
        return f"Str({str.__repr__(self)})"


class Bytes(bytes):
    def __repr__(self):
        return f"Bytes({bytes.__repr__(self)})"


class Int(int):
    def __repr__(self):
        return f"Int({int.__repr__(self)})"


class Dict(dict):
    def __repr__(self):
        return f"Dict({dict.__repr__(self)})"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexError_(Exception):
    pass


class NeedsTwoArgs(Exception):
    def __init__(self, a, b):
        super().__init__(a, b)


class RaisingIndex:
    def __init__(self, exc_type, *args):
        self.exc_type = exc_type
        self.args = args

    def __index__(self):
        # A fresh exception each time: re-raising one instance would chain
        # its tracebacks, and with them references to this object.
        raise self.exc_type(*self.args)

    def __repr__(self):
        return f"RaisingIndex({self.exc_type.__name__})"


class Opaque:
    def __repr__(self):
        return "Opaque()"


class Truthy:
    def __bool__(self):
        return True


# Values that are not str, with the id pytest shows.
NOT_STR = {
    "bytes": b"x",
    "bytes-subclass": Bytes(b"x"),
    "bytearray": bytearray(b"x"),
    "memoryview": memoryview(b"x"),
    "int": 5,
    "int-subclass": Int(5),
    "huge-int": 2**64,
    "negative-huge-int": -(2**63) - 1,
    "float": 1.5,
    "bool": True,
    "none": None,
    "list": ["x"],
    "dict-subclass": Dict(x=1),
    "index": Index(3),
    "object": object(),
}

NOT_BOOL = {
    "int-1": 1,
    "int-0": 0,
    "int-subclass": Int(1),
    "float": 1.0,
    "str": "True",
    "empty-bytes": b"",
    "none": None,
    "truthy-object": Truthy(),
    "index": Index(1),
}

LONE_SURROGATE = "\udc80"


@pytest.fixture
def core():
    return TovikCore({})


def case_id(value):
    if isinstance(value, type):
        return value.__name__
    if isinstance(value, memoryview):
        return "memoryview"
    if type(value).__repr__ is object.__repr__:
        return type(value).__name__
    return repr(value)


def names(message, arg):
    return re.search(rf"\b{arg}\b", message) is not None


@pytest.mark.parametrize("value", NOT_STR.values(), ids=NOT_STR.keys())
@pytest.mark.parametrize("arg", ["name", "record"])
def test_record_cron_refuses_non_str(core, arg, value):
    args = {"name": "n", "record": "r", arg: value}
    for call in (lambda: core.record_cron(args["name"], args["record"]), lambda: core.record_cron(**args)):
        with pytest.raises(TypeError) as info:
            call()
        assert names(str(info.value), arg)


@pytest.mark.parametrize("arg", ["name", "record"])
def test_record_cron_refuses_lone_surrogates_naming_the_argument(core, arg):
    args = {"name": "n", "record": "r", arg: f"a{LONE_SURROGATE}b"}
    with pytest.raises(ValueError) as info:
        core.record_cron(**args)
    assert names(str(info.value), arg)


@pytest.mark.parametrize("value", NOT_BOOL.values(), ids=NOT_BOOL.keys())
def test_init_logging_refuses_non_bool(value):
    with pytest.raises(TypeError) as info:
        tovik.init_logging(value)
    assert names(str(info.value), "verbose")
    with pytest.raises(TypeError) as info:
        tovik.init_logging(verbose=value)
    assert names(str(info.value), "verbose")


@pytest.mark.parametrize("value", NOT_BOOL.values(), ids=NOT_BOOL.keys())
def test_burst_setter_refuses_non_bool(core, value):
    with pytest.raises(TypeError) as info:
        core.burst = value
    assert names(str(info.value), "value")
    assert core.burst is False


INT_KEYS = ["concurrency", "prefetch", "idle_timeout_ms", "poll_block_ms", "result_ttl_ms"]


@pytest.mark.parametrize(
    "value, error",
    [
        (1.5, TypeError),
        (float("nan"), TypeError),
        ("3", TypeError),
        (b"3", TypeError),
        (bytearray(b"3"), TypeError),
        (memoryview(b"3"), TypeError),
        (1j, TypeError),
        ([3], TypeError),
        (Opaque(), TypeError),
        (Index("3"), TypeError),
        (2**64, OverflowError),
        (-(2**63) - 1, OverflowError),
        (-(2**100), OverflowError),
        (Index(2**64), OverflowError),
        (RaisingIndex(IndexError_, "boom"), IndexError_),
        (RaisingIndex(NeedsTwoArgs, 1, 2), NeedsTwoArgs),
        (RaisingIndex(ZeroDivisionError), ZeroDivisionError),
    ],
    ids=case_id,
)
@pytest.mark.parametrize("key", INT_KEYS)
def test_int_settings_raise_the_host_error(key, value, error):
    with pytest.raises(error) as info:
        TovikCore({key: value})
    assert info.type is error


@pytest.mark.parametrize("value", [7, Int(7), Index(7), 100_000], ids=case_id)
@pytest.mark.parametrize("key", INT_KEYS)
def test_int_settings_accept_int_like_values(key, value):
    held = getattr(TovikCore({key: value}), key)
    assert type(held) is int
    assert held == int(value)


@pytest.mark.parametrize("key", INT_KEYS)
def test_bool_for_an_int_setting_is_its_int_value_or_refused(key):
    try:
        held = getattr(TovikCore({key: True}), key)
    except TypeError:
        return
    assert held == 1 and type(held) is int


def test_unsigned_setting_refuses_every_negative():
    for value in (-1, -(2**63), Int(-1), Index(-1)):
        with pytest.raises(OverflowError):
            TovikCore({"concurrency": value})
    # The largest unsigned value converts, and is then above the bound.
    with pytest.raises(ValueError, match="concurrency"):
        TovikCore({"concurrency": 2**64 - 1})


@pytest.mark.parametrize("key", ["redis_url", "queue_name", "worker_id"])
def test_str_settings(key):
    for value in NOT_STR.values():
        if value is None:
            continue
        with pytest.raises(TypeError):
            TovikCore({key: value})
    with pytest.raises(UnicodeError):
        TovikCore({key: LONE_SURROGATE})


@pytest.mark.parametrize("value", ["w", Str("w"), "", "w\x00id", "wörker ✓"], ids=case_id)
def test_worker_id_round_trips_as_plain_str(value):
    held = TovikCore({"worker_id": value}).worker_id
    assert type(held) is str
    assert held == value


@pytest.mark.parametrize(
    "config",
    [
        {"priorities": [Str("a"), "b"], "weights": Dict({Str("a"): Int(1), "b": Index(2)})},
        {"priorities": ("a",), "limits": Dict(a=Int(3))},
    ],
    ids=["subclasses-in-weights", "subclasses-in-limits"],
)
def test_lane_settings_accept_subclasses(config):
    TovikCore(config)


@pytest.mark.parametrize(
    "key, value, error",
    [
        ("priorities", ["a", LONE_SURROGATE], UnicodeError),
        ("weights", {LONE_SURROGATE: 1}, UnicodeError),
        ("limits", {"default": RaisingIndex(IndexError_, "boom")}, IndexError_),
        ("weights", {"default": Index(2**63)}, OverflowError),
        ("limits", {"default": b"1"}, TypeError),
        ("priorities", iter(["a"]), TypeError),
        ("priorities", memoryview(b"ab"), TypeError),
        ("priorities", bytearray(b"ab"), TypeError),
        ("priorities", Str("ab"), TypeError),
        ("priorities", [Bytes(b"a")], TypeError),
    ],
    ids=case_id,
)
def test_lane_settings_raise_the_host_error(key, value, error):
    with pytest.raises(error):
        TovikCore({key: value})


def test_a_failing_key_comparison_propagates():
    class Clash:
        def __hash__(self):
            return hash("concurrency")

        def __eq__(self, other):
            raise IndexError_("compare")

    with pytest.raises(IndexError_):
        TovikCore({Clash(): 1})


HOSTILE = {
    # Each value empties the dict it came from while it is being converted,
    # so the conversion may hold the only reference to it.
    "int-setting": """
        class Evil:
            def __index__(self):
                cfg.clear()
                raise TypeError("gone")
        cfg = {"concurrency": Evil()}
    """,
    "prefetch": """
        class Evil:
            def __index__(self):
                cfg.clear()
                raise TypeError("gone")
        cfg = {"prefetch": Evil()}
    """,
    "returns-after-clearing": """
        class Evil:
            def __index__(self):
                cfg.clear()
                return 4
        cfg = {"poll_block_ms": Evil(), "result_ttl_ms": Evil()}
    """,
    "weights-value": """
        class Evil:
            def __index__(self):
                cfg["weights"].clear()
                cfg.clear()
                raise TypeError("gone")
        cfg = {"weights": {"default": Evil()}}
    """,
    "priorities-sequence": """
        class Lanes:
            def __len__(self):
                return 1
            def __getitem__(self, i):
                cfg.clear()
                if i:
                    raise IndexError(i)
                return "a"
        cfg = {"priorities": Lanes(), "concurrency": 2}
    """,
}


@pytest.mark.parametrize("setup", HOSTILE.values(), ids=HOSTILE.keys())
def test_values_that_mutate_the_config_do_not_crash(setup):
    # The debug allocator overwrites freed memory, so reading an object
    # after its last reference is gone crashes instead of passing by luck.
    code = textwrap.dedent(setup) + textwrap.dedent("""
        from tovik.core import TovikCore
        try:
            TovikCore(cfg)
        except Exception as e:
            print(type(e).__name__)
        else:
            print("ok")
    """)
    env = dict(os.environ, PYTHONMALLOC="debug")
    child = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() in ("ok", "TypeError")


HOSTILE_BATCHES = {
    # An item's __index__ empties the list while the batch is converted: the
    # batch read at the call is staged, or the error raised is clean.
    "index-empties-list": ("""
        class Evil:
            def __index__(self):
                items.clear()
                return 0
        items = [("a", b"p", None, Evil(), 0, 0, False), ("b", b"p", None, 0, 0, 0, False)]
    """, "[True, True]"),
    "index-empties-list-and-raises": ("""
        class Evil:
            def __index__(self):
                items.clear()
                raise TypeError("gone")
        items = [("a", b"p", None, 0, 0, Evil(), False), ("b", b"p", None, 0, 0, 0, False)]
    """, "TypeError"),
    "index-replaces-items": ("""
        class Evil:
            def __index__(self):
                items[:] = [None] * 5
                return 0
        items = [("a", b"p", None, 0, Evil(), 0, False), ("b", b"p", None, 0, 0, 0, False)]
    """, "[True, True]"),
    "len-overstates": ("""
        class Items:
            def __len__(self):
                return 1000
            def __getitem__(self, i):
                if i >= 2:
                    raise IndexError(i)
                return (f"t{i}", b"p", None, 0, 0, 0, False)
        items = Items()
    """, "[True, True]"),
    "iter-empties-list": ("""
        class Items(list):
            def __iter__(self):
                for item in list.__iter__(self.copy()):
                    self.clear()
                    yield item
        items = Items([("a", b"p", None, 0, 0, 0, False), ("b", b"p", None, 0, 0, 0, False)])
    """, "[True, True]"),
    "iter-raises": ("""
        class Items(list):
            def __iter__(self):
                self.clear()
                raise ValueError("no")
        items = Items([("a", b"p", None, 0, 0, 0, False)])
    """, "ValueError"),
}


@pytest.mark.parametrize("setup, expected", HOSTILE_BATCHES.values(), ids=HOSTILE_BATCHES.keys())
def test_batches_that_mutate_themselves_do_not_crash(redis_url, setup, expected):
    code = textwrap.dedent(setup) + textwrap.dedent("""
        import asyncio, sys
        from tovik.core import TovikCore

        async def main():
            core = TovikCore({"redis_url": sys.argv[1]})
            try:
                print(await core.enqueue_many(items))
            except Exception as e:
                print(type(e).__name__)

        asyncio.run(main())
    """)
    env = dict(os.environ, PYTHONMALLOC="debug")
    child = subprocess.run([sys.executable, "-c", code, redis_url], env=env, capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == expected


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.record_cron("a", "b", "c"),
        lambda c: c.record_cron("a"),
        lambda c: c.record_cron(record="b"),
        lambda c: c.record_cron(),
        lambda c: c.record_cron("a", name="b"),
        lambda c: c.record_cron("a", "b", record="c"),
        lambda c: c.record_cron("a", "b", extra=1),
        lambda c: c.record_cron(name="a", record="b", Name="c"),
        lambda c: c.record_cron(**{"name": "a", "record": "b", LONE_SURROGATE: 1}),
        lambda c: c.queue_size(1),
        lambda c: c.queue_size(lane=None),
        lambda c: c.stop(True),
        lambda c: c.stop(now=True),
        lambda c: tovik.init_logging(),
        lambda c: tovik.init_logging(True, False),
        lambda c: tovik.init_logging(True, verbose=True),
        lambda c: tovik.init_logging(Verbose=True),
        lambda c: TovikCore(),
        lambda c: TovikCore({}, {}),
        lambda c: TovikCore({}, config={}),
        lambda c: TovikCore(cfg={}),
        lambda c: TovikCore.record_cron(object(), "a", "b"),
        lambda c: TovikCore.queue_size(None),
        lambda c: TovikCore.prefetch.__get__(object()),
        lambda c: TovikCore.burst.__set__(object(), True),
    ],
    ids=[
        "too-many", "missing-record", "missing-name", "missing-both", "duplicate-name",
        "duplicate-record", "unknown-keyword", "keyword-case", "surrogate-keyword",
        "queue_size-positional", "queue_size-keyword", "stop-positional", "stop-keyword",
        "init_logging-missing", "init_logging-too-many", "init_logging-duplicate",
        "init_logging-unknown", "core-missing", "core-too-many", "core-duplicate", "core-unknown",
        "foreign-self-method", "none-self-method", "foreign-self-getter", "foreign-self-setter",
    ],
)
def test_bad_call_shapes_raise_type_error(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_no_half_built_object_can_be_made(core):
    # A TovikCore without its configuration would crash on first use.
    with pytest.raises(TypeError):
        object.__new__(TovikCore)
    with pytest.raises(TypeError):
        TovikCore.__new__(int, {})
    with pytest.raises(TypeError):
        type("Sub", (TovikCore,), {})
    for clone in (copy.copy, copy.deepcopy):
        with pytest.raises(TypeError):
            clone(core)


def test_keyword_config_and_str_subclass_keywords(core):
    assert TovikCore(config={"concurrency": 3}).concurrency == 3
    # Conversion succeeds; only the missing event loop stops the call.
    with pytest.raises(RuntimeError):
        core.record_cron(**{Str("name"): "a", Str("record"): "b"})


def refcounts(*objs):
    return [sys.getrefcount(o) for o in objs]


def test_failed_calls_keep_reference_counts(core):
    name = "cron-" + "x" * 10
    record = "rec-" + "y" * 10
    bad = object()
    bad_index = RaisingIndex(IndexError_, "boom")
    big = 10**12
    config = {"concurrency": bad_index, "worker_id": name, "idle_timeout_ms": big}
    tracked = (name, record, bad, bad_index, big, config)
    before = refcounts(*tracked)
    for _ in range(1000):
        for call in (
            lambda: core.record_cron(name, bad),
            lambda: core.record_cron(name=name, record=bad),
            lambda: core.record_cron(bad, record),
            lambda: core.record_cron(name, record, bad),
            lambda: core.record_cron(name, record=record, extra=bad),
            lambda: tovik.init_logging(bad),
            lambda: setattr(core, "burst", bad),
        ):
            try:
                call()
            except TypeError:
                pass
        try:
            TovikCore(config)
        except IndexError_:
            pass
        # Valid arguments, but no running loop: refused after conversion.
        try:
            core.record_cron(name, record)
        except RuntimeError:
            pass
    assert refcounts(*tracked) == before


def test_construction_keeps_reference_counts():
    worker_id = "worker-" + "z" * 10
    lanes = ["a", "b"]
    weights = {"a": 10**12, "b": 3}
    limits = {"a": 10**13}
    big = 10**5
    config = {"worker_id": worker_id, "priorities": lanes, "weights": weights, "limits": limits,
              "concurrency": big, "prefetch": big, "redis_url": "redis://127.0.0.1:1/0"}
    tracked = (worker_id, lanes, weights, limits, big, config, *lanes, *weights.values())
    before = refcounts(*tracked)
    for _ in range(1000):
        core = TovikCore(config)
        assert core.worker_id == worker_id
    del core
    assert refcounts(*tracked) == before


async def test_completed_calls_keep_reference_counts(redis_url, r):
    core = TovikCore({"redis_url": redis_url})
    names = [f"job-{i}-" + "n" * 8 for i in range(50)]
    record = "record-" + "r" * 8
    before = refcounts(core, record, *names)
    for _ in range(4):
        results = await asyncio.gather(*(core.record_cron(name=n, record=record) for n in names))
        assert results == [()] * len(names)
        del results
    assert refcounts(core, record, *names) == before
    assert r.hgetall("tovik:default:cron:last") == {n.encode(): record.encode() for n in names}


@pytest.mark.parametrize(
    "name, record",
    [(Str("sub"), Str("class")), ("nul\x00name", "nul\x00record"), ("naïve ✓", "😀" * 3), ("", "")],
    ids=["str-subclass", "embedded-nul", "non-ascii", "empty"],
)
async def test_record_cron_stores_the_exact_utf8(redis_url, r, name, record):
    core = TovikCore({"redis_url": redis_url})
    assert await core.record_cron(name, record) == ()
    assert r.hgetall("tovik:default:cron:last") == {name.encode(): record.encode()}
