import re
import time

import pytest

from tovik.core import BrokerError, TovikCore, TovikError

I64_MAX = 2**63 - 1

DEFAULTS = {
    "concurrency": 16,
    "prefetch": 32,
    "idle_timeout_ms": 60000,
    "poll_block_ms": 500,
    "result_ttl_ms": 300000,
    "burst": False,
}

ALL_KEYS = [
    "redis_url", "queue_name", "priorities", "weights", "limits", "concurrency", "prefetch",
    "idle_timeout_ms", "poll_block_ms", "result_ttl_ms", "burst", "worker_id",
]


def settings(core):
    return {name: getattr(core, name) for name in DEFAULTS}


def test_empty_config_takes_every_default():
    before = time.time_ns()
    core = TovikCore({})
    after = time.time_ns()
    assert settings(core) == DEFAULTS
    assert re.fullmatch(r"[0-9a-f]{8}", core.worker_id)
    # The generated id is the low 32 bits of the wall clock in ns, so it must
    # fall inside the window of the call (modulo the 32-bit wrap).
    assert (int(core.worker_id, 16) - (before & 0xFFFFFFFF)) % 2**32 <= after - before


def test_none_for_every_key_selects_the_defaults():
    core = TovikCore(dict.fromkeys(ALL_KEYS))
    assert settings(core) == DEFAULTS
    assert re.fullmatch(r"[0-9a-f]{8}", core.worker_id)


def test_given_values_are_held():
    core = TovikCore({
        "concurrency": 3, "prefetch": 7, "idle_timeout_ms": 1, "poll_block_ms": -2,
        "result_ttl_ms": 10**12, "burst": True, "worker_id": "wörker-1",
        "some_unknown_key": object(), "Concurrency": "ignored: keys are case-sensitive",
    })
    assert settings(core) == {
        "concurrency": 3, "prefetch": 7, "idle_timeout_ms": 1, "poll_block_ms": -2,
        "result_ttl_ms": 10**12, "burst": True,
    }
    assert core.worker_id == "wörker-1"


def test_dict_subclass_is_accepted():
    class Config(dict):
        pass

    core = TovikCore(Config(concurrency=2, worker_id="w"))
    assert (core.concurrency, core.prefetch, core.worker_id) == (2, 4, "w")


@pytest.mark.parametrize(
    "config, prefetch",
    [
        ({"concurrency": 5}, 10),
        ({"concurrency": 5, "priorities": ["only"]}, 10),
        ({"concurrency": 5, "priorities": []}, 10),
        ({"concurrency": 5, "priorities": ["a", "b"]}, 5),
        ({"concurrency": 5, "priorities": ("a", "b", "c")}, 5),
        ({"concurrency": 5, "priorities": ["a", "a"]}, 5),
        ({"concurrency": 0}, 1),
        ({"concurrency": 0, "priorities": ["a", "b"]}, 1),
        ({"prefetch": 0}, 1),
        ({"prefetch": -5}, 1),
        ({"prefetch": -(2**63)}, 1),
        ({"prefetch": 1}, 1),
        ({"concurrency": 1, "prefetch": 100}, 100),
        ({"concurrency": 100_000}, 200_000),
        ({"concurrency": 100_000, "priorities": ["a", "b"]}, 100_000),
    ],
)
def test_prefetch_default_and_floor(config, prefetch):
    assert TovikCore(config).prefetch == prefetch


@pytest.mark.parametrize(
    "config",
    [
        {"priorities": ["a", "b"], "weights": {"a": 3, "b": 1}},
        {"priorities": ["a", "b"], "weights": {"a": I64_MAX, "b": 1}, "limits": {"b": 1}},
        {"priorities": ["a", "b"], "limits": {}},
        {"priorities": ["a", "a"], "weights": {"a": 2}, "limits": {"a": 1}},
        {"priorities": [], "weights": {}, "limits": {}},
        {"weights": {"default": 1}},
    ],
)
def test_valid_lane_settings_are_accepted(config):
    TovikCore(config)


@pytest.mark.parametrize(
    "config, message",
    [
        ({"priorities": ["a", "b"], "weights": {"a": 1, "b": 1, "c": 1}},
         'weights names lane "c", which is not one of ["a", "b"]'),
        ({"weights": {"x": 1}}, 'weights names lane "x", which is not one of ["default"]'),
        ({"priorities": [], "weights": {"x": 1}}, 'weights names lane "x", which is not one of []'),
        # Unknown names are checked before any lane's own entry.
        ({"priorities": ["a", "b"], "weights": {"a": 0, "zz": 1}},
         'weights names lane "zz", which is not one of ["a", "b"]'),
        ({"priorities": ["a", "b"], "weights": {}}, 'weights has no entry for lane "b"'),
        ({"priorities": ["a", "b"], "weights": {"b": 1}}, 'weights has no entry for lane "a"'),
        # Lanes are walked from last to first: the last wrong lane is the one reported.
        ({"priorities": ["a", "b"], "weights": {"a": 0}}, 'weights has no entry for lane "b"'),
        ({"priorities": ["a", "b", "c"], "weights": {"a": 0, "b": -2, "c": 1}},
         'weight for lane "b" must be positive, got -2'),
        ({"priorities": ["a", "b"], "weights": {"a": 1, "b": 0}}, 'weight for lane "b" must be positive, got 0'),
        ({"weights": {"default": -(2**63)}},
         'weight for lane "default" must be positive, got -9223372036854775808'),
        ({"priorities": ["a", "b"], "limits": {"c": 1}}, 'limits names lane "c", which is not one of ["a", "b"]'),
        ({"priorities": ["a", "b"], "limits": {"a": 0, "zz": 5}},
         'limits names lane "zz", which is not one of ["a", "b"]'),
        ({"priorities": ["a", "b"], "limits": {"a": -3}}, 'limit for lane "a" must be positive, got -3'),
        ({"priorities": ["a", "b", "c"], "limits": {"a": 0, "b": -1, "c": 5}},
         'limit for lane "b" must be positive, got -1'),
        ({"limits": {"default": 0}}, 'limit for lane "default" must be positive, got 0'),
    ],
)
def test_lane_setting_errors(config, message):
    with pytest.raises(ValueError) as info:
        TovikCore(config)
    assert info.type is ValueError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "lane, quoted",
    [
        ('say "hi"', r'"say \"hi\""'),
        ("back\\slash", r'"back\\slash"'),
        ("new\nline", r'"new\nline"'),
        ("tab\there", r'"tab\there"'),
        ("cr\rhere", r'"cr\rhere"'),
        ("naïve ✓", '"naïve ✓"'),
    ],
)
def test_lane_names_are_quoted_in_messages(lane, quoted):
    with pytest.raises(ValueError) as info:
        TovikCore({"priorities": [lane, "b"], "weights": {"b": 1, "zz": 1}})
    assert str(info.value) == f'weights names lane "zz", which is not one of [{quoted}, "b"]'
    with pytest.raises(ValueError) as info:
        TovikCore({"priorities": ["b"], "limits": {lane: 1}})
    assert str(info.value) == f'limits names lane {quoted}, which is not one of ["b"]'
    with pytest.raises(ValueError) as info:
        TovikCore({"priorities": [lane], "weights": {lane: 0}})
    assert str(info.value) == f"weight for lane {quoted} must be positive, got 0"


@pytest.mark.parametrize(
    "ch",
    [
        "\x00", "\x01", "\x1b", "\x1f", "\x7f", "\x85",
    ],
)
def test_control_characters_never_reach_messages_raw(ch):
    lane = f"a{ch}b"
    with pytest.raises(ValueError) as info:
        TovikCore({"priorities": [lane], "limits": {lane: -1}})
    message = str(info.value)
    assert ch not in message
    assert message.startswith('limit for lane "a\\') and message.endswith('b" must be positive, got -1')


@pytest.mark.parametrize(
    "config, error",
    [
        ({"burst": 1}, TypeError),
        ({"burst": 0}, TypeError),
        ({"burst": "true"}, TypeError),
        ({"concurrency": -1}, OverflowError),
        ({"concurrency": 2**64}, OverflowError),
        ({"concurrency": 1.0}, TypeError),
        ({"prefetch": 2**63}, OverflowError),
        ({"idle_timeout_ms": -(2**63) - 1}, OverflowError),
        ({"poll_block_ms": "500"}, TypeError),
        ({"result_ttl_ms": 3.5}, TypeError),
        ({"priorities": "abc"}, TypeError),
        ({"priorities": b"abc"}, TypeError),
        ({"priorities": {"a", "b"}}, TypeError),
        ({"priorities": 3}, TypeError),
        ({"priorities": ["a", 1]}, TypeError),
        ({"priorities": ["a", None]}, TypeError),
        ({"weights": [("default", 1)]}, TypeError),
        ({"weights": {1: 1}}, TypeError),
        ({"weights": {"default": "1"}}, TypeError),
        ({"weights": {"default": 2**63}}, OverflowError),
        ({"limits": {"default": 1.0}}, TypeError),
        ({"limits": {b"default": 1}}, TypeError),
        ({"redis_url": b"redis://localhost"}, TypeError),
        ({"queue_name": 5}, TypeError),
        ({"worker_id": 5}, TypeError),
    ],
)
def test_wrong_types_raise_host_conversion_errors(config, error):
    with pytest.raises(error) as info:
        TovikCore(config)
    assert info.type is error
    (key,) = config
    assert key not in str(info.value)


@pytest.mark.parametrize("config", [None, [], "redis://localhost", 5, [("concurrency", 1)]])
def test_config_must_be_a_dict(config):
    with pytest.raises(TypeError, match="config"):
        TovikCore(config)


# Each pair holds two bad values; the key read first decides the error.
@pytest.mark.parametrize(
    "config, error, message",
    [
        ({"redis_url": 5, "queue_name": "\udc80"}, TypeError, None),
        ({"queue_name": 5, "priorities": ["\udc80"]}, TypeError, None),
        ({"priorities": "abc", "weights": {"zz": 1}}, TypeError, None),
        ({"weights": {"zz": 1}, "limits": {"yy": 1}}, ValueError,
         'weights names lane "zz", which is not one of ["default"]'),
        ({"limits": {"yy": 1}, "concurrency": -1}, ValueError,
         'limits names lane "yy", which is not one of ["default"]'),
        ({"concurrency": -1, "prefetch": "x"}, OverflowError, None),
        ({"prefetch": 2**64, "idle_timeout_ms": 1.5}, OverflowError, None),
        ({"idle_timeout_ms": 2**64, "poll_block_ms": "x"}, OverflowError, None),
        ({"poll_block_ms": 2**64, "result_ttl_ms": "x"}, OverflowError, None),
        ({"result_ttl_ms": 2**64, "burst": 1}, OverflowError, None),
        ({"burst": 1, "worker_id": "\udc80"}, TypeError, None),
        # The URL is parsed only after every other key has been read.
        ({"redis_url": "nope", "worker_id": 5}, TypeError, None),
        ({"redis_url": "nope", "limits": {"yy": 1}}, ValueError,
         'limits names lane "yy", which is not one of ["default"]'),
    ],
)
def test_first_bad_value_in_read_order_is_reported(config, error, message):
    # Insertion order of the dict must not matter, only the read order.
    for cfg in (config, dict(reversed(list(config.items())))):
        with pytest.raises(error) as info:
            TovikCore(cfg)
        assert info.type is error
        if message is not None:
            assert str(info.value) == message


def test_default_url_is_accepted_without_connecting():
    # Construction must not contact Redis, whatever the URL.
    TovikCore({"redis_url": None})
    TovikCore({"redis_url": "redis://127.0.0.1:1/0"})
    TovikCore({"redis_url": "redis://user:pw@some-host.invalid:6380/3"})


@pytest.mark.parametrize(
    "url",
    [
        "nope",
        "http://user:s3cretPW@host:6379",
        "redis//user:s3cretPW@host",
        "user:s3cretPW@host:6379",
        "redis://user:s3cretPW@host:port",
        "redis://user:s3cretPW@host:99999",
        "redis://user:s3cretPW@host:6379/db",
        "redis://user:s3cretPW@host:6379/1/2",
        "redis://user:s3cretPW@host:6379/0?ssl=true",
        "redis://:s3cretPW@host:6379#frag",
        "redis://user:s3cretPW%zz@host",
        "redis://user:s3cretPW@host:/0",
        "redis://user:s3cretPW@host:-1",
        "redis://us%er:s3cretPW@host",
        "redis://user:s3cretPW@ho st",
    ],
)
def test_invalid_url_raises_tovik_error_without_the_password(url):
    with pytest.raises(TovikError) as info:
        TovikCore({"redis_url": url})
    assert not isinstance(info.value, BrokerError)
    message = str(info.value)
    assert message
    assert "s3cret" not in message


def test_burst_setter():
    core = TovikCore({})
    core.burst = True
    assert core.burst is True
    for bad in (1, 0, None, "False", 1.0):
        with pytest.raises(TypeError, match="value"):
            core.burst = bad
        assert core.burst is True
    core.burst = False
    assert core.burst is False
    with pytest.raises((AttributeError, TypeError)):
        del core.burst
    assert core.burst is False


@pytest.mark.parametrize(
    "name", ["worker_id", "concurrency", "prefetch", "idle_timeout_ms", "poll_block_ms", "result_ttl_ms"],
)
def test_settings_are_read_only(name):
    core = TovikCore({"worker_id": "w", "concurrency": 4})
    before = getattr(core, name)
    with pytest.raises(AttributeError):
        setattr(core, name, before)
    with pytest.raises(AttributeError):
        delattr(core, name)
    assert getattr(core, name) == before


@pytest.mark.parametrize("queue_name, key", [(None, "tovik:default:cron:last"),
                                             ("", "tovik::cron:last"),
                                             ("q:x", "tovik:q:x:cron:last")])
async def test_queue_name_sets_the_key_prefix(redis_url, r, queue_name, key):
    core = TovikCore({"redis_url": redis_url, "queue_name": queue_name})
    assert await core.record_cron("job", "rec") == ()
    assert r.hgetall(key) == {b"job": b"rec"}
