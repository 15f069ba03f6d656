"""enqueue and enqueue_many, end to end against a real server."""

import asyncio
import time
from functools import partial

import pytest
import redis as redis_py

import tovik
from tovik.testing import RedisServer
from cores import core_for as core_for_queue

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
LANES = ["high", "low"]  # "high" is the default lane


core_for = partial(core_for_queue, priorities=LANES)


@pytest.fixture
def core(redis_url):
    return core_for(redis_url)


def now_ms():
    return time.time_ns() // 1_000_000


def stream_ids(r, lane):
    """Task ids of a lane stream, oldest first."""
    return [fields[b"task_id"].decode() for _, fields in r.xrange(f"{Q}:queues:{lane}")]


def item(task_id, payload=b"p", priority=None, delay_ms=0, schedule_ms=0, expire_ms=0, reset=False):
    return (task_id, payload, priority, delay_ms, schedule_ms, expire_ms, reset)


@pytest.mark.parametrize(
    "payload", [b"\x00bin\xff\r\n", bytearray(b"\x00bin\xff\r\n"), [0, 98, 105, 110, 255, 13, 10]],
    ids=["bytes", "bytearray", "int-sequence"],
)
async def test_immediate_task_stores_payload_and_one_stream_entry(core, r, payload):
    before = now_ms()
    assert await core.enqueue("t1", payload) is True
    after = now_ms()

    assert r.get(f"{Q}:task:data:t1") == bytes(payload)
    assert r.pttl(f"{Q}:task:data:t1") == -1
    entries = r.xrange(f"{Q}:queues:high")
    assert len(entries) == 1
    # Field order is part of the entry layout workers parse.
    raw = r.eval("return redis.call('XRANGE', KEYS[1], '-', '+')", 1, f"{Q}:queues:high")
    fields = raw[0][1]
    assert fields[0::2] == [b"task_id", b"enqueue_time"]
    assert fields[1] == b"t1"
    assert before <= int(fields[3]) <= after
    assert r.exists(f"{Q}:queues:delayed:high", f"{Q}:queues:low", f"{Q}:queues:delayed:low") == 0


async def test_existing_id_is_refused_whether_waiting_or_delayed(core, r):
    assert await core.enqueue("dup", b"first") is True
    assert await core.enqueue("dup", b"second") is False
    assert await core.enqueue("dup", b"third", delay_ms=60_000) is False
    assert await core.enqueue("dup", b"fourth", priority="low", reset_result=True) is False
    assert r.get(f"{Q}:task:data:dup") == b"first"
    assert stream_ids(r, "high") == ["dup"]
    assert r.exists(f"{Q}:queues:delayed:high", f"{Q}:queues:low") == 0

    assert await core.enqueue("later", b"x", delay_ms=60_000) is True
    assert await core.enqueue("later", b"y") is False
    assert stream_ids(r, "high") == ["dup"]
    assert r.zrange(f"{Q}:queues:delayed:high", 0, -1) == [b"later"]


@pytest.mark.parametrize(
    "delay_ms, schedule, expected",
    [
        (0, None, "stream"),
        (-5000, None, "stream"),
        (0, -1, "stream"),
        (5000, None, "delay"),
        (5000, "future", "schedule"),
        (0, "future", "schedule"),
        (0, "past", "schedule"),  # already due, still goes through the delayed set
        (-5000, "past", "schedule"),
    ],
)
async def test_due_time_picks_stream_or_delayed_set(core, r, delay_ms, schedule, expected):
    schedule_ms = {"future": now_ms() + 3_600_000, "past": 1000, None: 0}.get(schedule, schedule)
    before = now_ms()
    assert await core.enqueue("t", b"p", delay_ms=delay_ms, schedule_ms=schedule_ms) is True
    after = now_ms()

    score = r.zscore(f"{Q}:queues:delayed:high", "t")
    if expected == "stream":
        assert stream_ids(r, "high") == ["t"]
        assert score is None
    else:
        assert r.exists(f"{Q}:queues:high") == 0
        if expected == "delay":
            assert before + delay_ms <= score <= after + delay_ms
        else:
            assert score == schedule_ms
    assert r.get(f"{Q}:task:data:t") == b"p"


@pytest.mark.parametrize("expire_ms, has_ttl", [(60_000, True), (0, False), (-60_000, False)])
async def test_expire_ms_sets_the_payload_lifetime(core, r, expire_ms, has_ttl):
    assert await core.enqueue("t", b"p", expire_ms=expire_ms) is True
    pttl = r.pttl(f"{Q}:task:data:t")
    if has_ttl:
        assert 55_000 < pttl <= expire_ms
    else:
        assert pttl == -1


@pytest.mark.parametrize(
    "priority, stream, delayed",
    [
        (None, "high", "high"),
        ("low", "low", "low"),
        ("unconfigured", "unconfigured", "unconfigured"),
        ("", "", ""),
    ],
)
async def test_priority_names_the_lane_unchecked(core, r, priority, stream, delayed):
    assert await core.enqueue("now", b"a", priority=priority) is True
    assert await core.enqueue("later", b"b", priority=priority, delay_ms=60_000) is True
    assert stream_ids(r, stream) == ["now"]
    assert r.zrange(f"{Q}:queues:delayed:{delayed}", 0, -1) == [b"later"]
    lane_keys = {k.decode() for k in r.keys(f"{Q}:queues:*")}
    assert lane_keys == {f"{Q}:queues:{stream}", f"{Q}:queues:delayed:{delayed}"}


async def test_default_lane_is_the_first_configured(redis_url, r):
    core = tovik.core.TovikCore({"redis_url": redis_url, "queue_name": "q", "priorities": ["b", "a", "c"]})
    assert await core.enqueue("t", b"p") is True
    assert stream_ids(r, "b") == ["t"]


@pytest.mark.parametrize("reset", [True, False])
async def test_reenqueue_after_finish_keeps_or_drops_the_old_result(core, r, reset):
    # What a finished task leaves behind: a result and its index entry, no data.
    r.set(f"{Q}:task:results:t", b"old result")
    r.zadd(f"{Q}:index:results", {"t": now_ms() + 300_000, "other": 1})
    assert await core.enqueue("t", b"again", reset_result=reset) is True
    assert stream_ids(r, "high") == ["t"]
    if reset:
        assert r.exists(f"{Q}:task:results:t") == 0
        assert r.zrange(f"{Q}:index:results", 0, -1) == [b"other"]
        assert await core.result("t") is None
    else:
        assert r.get(f"{Q}:task:results:t") == b"old result"
        assert r.zcard(f"{Q}:index:results") == 2


async def test_keyword_arguments(core, r):
    sched = now_ms() + 100_000
    ok = await core.enqueue(payload=b"p", task_id="k", priority="low", delay_ms=1, schedule_ms=sched,
                            expire_ms=50_000, reset_result=True)
    assert ok is True
    assert r.zscore(f"{Q}:queues:delayed:low", "k") == sched
    assert 0 < r.pttl(f"{Q}:task:data:k") <= 50_000
    assert await core.enqueue_many(items=[item("k2")]) == [True]


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("nope")


@pytest.mark.parametrize(
    "args, kwargs, error, name",
    [
        ((1, b"p"), {}, TypeError, "task_id"),
        ((None, b"p"), {}, TypeError, "task_id"),
        (("t", "text"), {}, TypeError, "payload"),
        (("t", None), {}, TypeError, "payload"),
        (("t", [1, 256]), {}, ValueError, "payload"),
        (("t", [1, "x"]), {}, TypeError, "payload"),
        (("t", b"p", 5), {}, TypeError, "priority"),
        (("t", b"p", b"high"), {}, TypeError, "priority"),
        (("t", b"p"), {"delay_ms": 1.5}, TypeError, "delay_ms"),
        (("t", b"p"), {"delay_ms": None}, TypeError, "delay_ms"),
        (("t", b"p"), {"schedule_ms": "1"}, TypeError, "schedule_ms"),
        (("t", b"p"), {"schedule_ms": 2**63}, OverflowError, "schedule_ms"),
        (("t", b"p"), {"expire_ms": -(2**63) - 1}, OverflowError, "expire_ms"),
        (("t", b"p"), {"expire_ms": BadIndex()}, ZeroDivisionError, "expire_ms"),
        (("t", b"p"), {"reset_result": 1}, TypeError, "reset_result"),
        (("t", b"p"), {"reset_result": None}, TypeError, "reset_result"),
        (("t",), {}, TypeError, "payload"),
        ((), {"payload": b"p"}, TypeError, "task_id"),
        (("t", b"p"), {"lane": "x"}, TypeError, "lane"),
        (("t", b"p", None, 0, 0, 0, False, "extra"), {}, TypeError, "positional"),
    ],
)
async def test_enqueue_argument_errors_raise_at_call_time(core, r, args, kwargs, error, name):
    with pytest.raises(error, match=name):
        core.enqueue(*args, **kwargs)
    assert r.dbsize() == 0


@pytest.mark.parametrize(
    "items",
    [
        5,
        None,
        "abcdefg",
        b"abcdefg",
        [["t", b"p", None, 0, 0, 0, False]],
        [("t", b"p", None, 0, 0, 0)],
        [("t", b"p", None, 0, 0, 0, False, 1)],
        [item("ok"), item(3)],
        [item("ok"), item("t", payload="text")],
        [item("ok"), item("t", payload=[300])],
        [item("ok"), item("t", priority=1)],
        [item("ok"), item("t", delay_ms=None)],
        [item("ok"), item("t", schedule_ms=1.0)],
        [item("ok"), item("t", expire_ms=2**64)],
        [item("ok"), item("t", reset=None)],
        [item("ok"), item("t", reset=0)],
    ],
    ids=[
        "int", "none", "str", "bytes", "list-item", "six-tuple", "eight-tuple", "bad-id", "str-payload",
        "byte-range", "bad-priority", "none-delay", "float-schedule", "huge-expire", "none-reset", "int-reset",
    ],
)
async def test_enqueue_many_argument_errors_name_items(core, r, items):
    with pytest.raises((TypeError, ValueError, OverflowError), match="items"):
        core.enqueue_many(items)
    assert r.dbsize() == 0


async def test_batch_stages_each_item_by_its_own_settings(core, r):
    sched = now_ms() + 500_000
    r.set(f"{Q}:task:results:old", b"r")
    r.zadd(f"{Q}:index:results", {"old": 1})
    before = now_ms()
    got = await core.enqueue_many([
        item("a", b"pa"),
        item("b", bytearray(b"pb"), priority="low", delay_ms=10_000),
        item("c", [1, 2, 3], priority="low", delay_ms=10_000, schedule_ms=sched),
        item("d", b"pd", expire_ms=40_000, delay_ms=-3),
        item("old", b"po", reset=True),
    ])
    after = now_ms()
    assert got == [True] * 5
    assert stream_ids(r, "high") == ["a", "d", "old"]
    assert r.exists(f"{Q}:queues:low") == 0
    delayed = dict(r.zrange(f"{Q}:queues:delayed:low", 0, -1, withscores=True))
    assert delayed.keys() == {b"b", b"c"}
    assert before + 10_000 <= delayed[b"b"] <= after + 10_000
    assert delayed[b"c"] == sched
    assert r.mget([f"{Q}:task:data:{t}" for t in "abcd"]) == [b"pa", b"pb", b"\x01\x02\x03", b"pd"]
    assert 35_000 < r.pttl(f"{Q}:task:data:d") <= 40_000
    assert r.pttl(f"{Q}:task:data:a") == -1
    assert r.exists(f"{Q}:task:results:old") == 0
    assert r.zcard(f"{Q}:index:results") == 0
    # Entries of one batch carry the single "now" of the call.
    times = {int(f[b"enqueue_time"]) for _, f in r.xrange(f"{Q}:queues:high")}
    assert len(times) == 1 and before <= times.pop() <= after


async def test_batch_refuses_duplicates_within_and_across_calls(core, r):
    assert await core.enqueue("exists", b"x") is True
    got = await core.enqueue_many([
        item("a", b"first"),
        item("a", b"second", delay_ms=60_000),
        item("exists", b"y"),
        item("b"),
        item("a", b"third", reset=True),
    ])
    assert got == [True, False, False, True, False]
    assert r.get(f"{Q}:task:data:a") == b"first"
    assert r.get(f"{Q}:task:data:exists") == b"x"
    assert stream_ids(r, "high") == ["exists", "a", "b"]
    assert r.exists(f"{Q}:queues:delayed:high") == 0


async def test_empty_batch_sends_no_script(core, r):
    r.config_resetstat()
    assert await core.enqueue_many([]) == []
    assert await core.enqueue_many(()) == []
    stats = r.info("commandstats")
    assert "cmdstat_evalsha" not in stats and "cmdstat_eval" not in stats
    assert r.dbsize() == 0


def evalsha_argcounts(client):
    """Argument counts of the EVALSHA calls in the slow log, oldest first.
    The log keeps 31 arguments and counts the rest in a last one."""
    counts = []
    for entry in reversed(client.slowlog_get(10_000)):
        cmd = entry["command"]
        parts = cmd.split(b" ")
        if parts[0].upper() != b"EVALSHA":
            continue
        last = parts[-1]
        if last == b"arguments)":
            more = int(parts[-3].lstrip(b"("))
            counts.append(31 + more)
        else:
            counts.append(len(parts))
    return counts


async def test_large_batch_goes_in_chunks_of_a_thousand_in_order():
    with RedisServer() as srv:
        c = redis_py.Redis(port=srv.port)
        core = core_for(srv.url)
        await core.enqueue_many([item("warm-up")])  # loads the script
        c.delete(f"{Q}:task:data:warm-up", f"{Q}:queues:high")
        c.config_set("slowlog-log-slower-than", 0)
        # The commands the scripts run are logged too.
        c.config_set("slowlog-max-len", 10_000)
        c.slowlog_reset()
        c.config_resetstat()

        items = [item(f"t{i:04d}", f"p{i}".encode()) for i in range(2500)]
        items[1500] = item("t0010", b"dup across chunks")
        got = await core.enqueue_many(items)

        assert got == [True] * 1500 + [False] + [True] * 999
        assert c.info("commandstats")["cmdstat_evalsha"]["calls"] == 3
        # EVALSHA digest 0 now index, then ten per task.
        assert evalsha_argcounts(c) == [5 + 10 * 1000, 5 + 10 * 1000, 5 + 10 * 500]
        ids = stream_ids(c, "high")
        assert ids == [f"t{i:04d}" for i in range(2500) if i != 1500]
        assert c.get(f"{Q}:task:data:t0010") == b"p10"
        c.close()


async def test_failing_chunk_keeps_earlier_chunks_and_skips_later_ones(core, r):
    # The lane of item 1500 is a string, so the second chunk fails there.
    r.set(f"{Q}:queues:broken", "not a stream")
    items = [item(f"t{i:04d}") for i in range(2500)]
    items[1500] = item("t1500", priority="broken")
    with pytest.raises(tovik.TovikError) as err:
        await core.enqueue_many(items)
    assert not isinstance(err.value, tovik.BrokerError)
    assert "WRONGTYPE" in str(err.value)
    staged = {k.decode().rsplit(":", 1)[1] for k in r.keys(f"{Q}:task:data:*")}
    # A script is not rolled back: the second chunk's items before the
    # failing one stay, and nothing of the third chunk was sent.
    assert staged == {f"t{i:04d}" for i in range(1501)}
    assert len(stream_ids(r, "high")) == 1500


@pytest.mark.parametrize("op", ["enqueue", "enqueue_many"])
async def test_wrong_type_stream_is_a_tovik_error_with_the_server_text(core, r, op):
    r.set(f"{Q}:queues:high", "a string")
    call = core.enqueue("t", b"p") if op == "enqueue" else core.enqueue_many([item("t")])
    with pytest.raises(tovik.TovikError) as err:
        await call
    assert not isinstance(err.value, tovik.BrokerError)
    assert "WRONGTYPE Operation against a key holding the wrong kind of value" in str(err.value)


@pytest.mark.parametrize("op", ["enqueue", "enqueue_many"])
async def test_unreachable_server_is_a_broker_error_then_recovers(own_redis, op):
    core = core_for(own_redis.url)

    def call(task_id):
        return core.enqueue(task_id, b"p") if op == "enqueue" else core.enqueue_many([item(task_id)])

    with pytest.raises(tovik.BrokerError):
        await call("t1")
    own_redis.start()
    assert await call("t2") in (True, [True])
    c = redis_py.Redis(port=own_redis.port)
    assert stream_ids(c, "high") == ["t2"]
    c.close()


async def test_concurrent_enqueues_of_one_id_stage_it_once(core, r):
    got = await asyncio.gather(*(core.enqueue("same", str(i).encode()) for i in range(50)))
    assert sorted(got) == [False] * 49 + [True]
    assert stream_ids(r, "high") == ["same"]
    assert r.get(f"{Q}:task:data:same") == str(got.index(True)).encode()
