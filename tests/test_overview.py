"""overview(): the facts of the status display, read without changing Redis."""

import time

import pytest

import tovik
from heartbeats import beat
from test_maintenance import RespProxy
from cores import core_for

pytestmark = pytest.mark.both_modes

P = "tovik:q"
KEYS = ["lanes", "held", "running", "workers", "dead", "crons", "running_total", "heartbeats"]


def stream(lane):
    return f"{P}:queues:{lane}"


def delayed(lane):
    return f"{P}:queues:delayed:{lane}"


def add_entries(r, lane, n):
    for i in range(n):
        r.xadd(stream(lane), {"task_id": f"{lane}{i}", "enqueue_time": "1"})


def deliver(r, lane, consumer, n):
    # What a worker's read under its worker id leaves behind.
    got = r.xreadgroup("workers", consumer, {stream(lane): ">"}, count=n)
    assert len(got[0][1]) == n


async def test_empty_queue(redis_url, r):
    core = core_for(redis_url, priorities=["high", "default", "low"])
    facts = await core.overview()
    assert list(facts) == KEYS
    assert facts == {
        "lanes": [("low", 0, 0, 0, None), ("default", 0, 0, 0, None), ("high", 0, 0, 0, None)],
        "held": {},
        "running": [],
        "workers": [],
        "dead": 0,
        "crons": {},
        "running_total": 0,
        "heartbeats": [],
    }
    assert r.keys("*") == []


async def test_full_picture(redis_url, r):
    core = core_for(redis_url, priorities=["high", "low"])
    add_entries(r, "high", 4)
    r.xgroup_create(stream("high"), "workers", id="0")
    deliver(r, "high", "w1", 3)
    r.xack(stream("high"), "workers", r.xrange(stream("high"), count=1)[0][0])
    r.zadd(delayed("high"), {"later": 2_000_000_000_000, "soon": 1_765_000_000_456})
    # A stream no worker has read yet has no group: the server says NOGROUP.
    add_entries(r, "low", 2)
    r.zadd(f"{P}:index:dead", {"x": 1, "y": 2})
    r.hset(f"{P}:cron:last", mapping={"nightly": '{"at": 1}', "h\u00e9": "r\u00e9c"})
    r.sadd(f"{P}:index:running", "high1")
    r.set(f"{P}:task:data:high1", b"payload")
    r.set(f"{P}:task:retry:high1", 2)
    beat(r, "w1", "w1 text")
    dump = {k: r.dump(k) for k in r.keys("*")}

    facts = await core.overview()
    assert list(facts) == KEYS
    [(worker_id, ttl_ms)] = facts.pop("heartbeats")
    assert worker_id == "w1" and 0 < ttl_ms <= 60_000
    assert facts == {
        "lanes": [("low", 2, 0, 0, None), ("high", 4, 2, 2, 1_765_000_000_456)],
        "held": {"w1": 2},
        "running": [("high1", b"payload", 2)],
        "workers": ["w1 text"],
        "dead": 2,
        "crons": {"nightly": '{"at": 1}', "h\u00e9": "r\u00e9c"},
        "running_total": 1,
    }
    assert {k: r.dump(k) for k in r.keys("*")} == dump


@pytest.mark.parametrize(
    "score, next_due",
    [(12.9, 12), (-12.9, -12), (0.5, 0), (1_765_000_000_123, 1_765_000_000_123)],
)
async def test_next_due_is_the_lowest_score_truncated_toward_zero(redis_url, r, score, next_due):
    r.zadd(delayed("default"), {"first": score, "second": 2_000_000_000_000.7})
    [lane] = (await core_for(redis_url).overview())["lanes"]
    assert lane == ("default", 0, 0, 2, next_due)
    assert type(lane[4]) is int


async def test_held_sums_each_consumer_over_lanes(redis_url, r):
    core = core_for(redis_url, priorities=["a", "b"])
    for lane, counts in (("a", {"w1": 2, "w2": 1}), ("b", {"w1": 1, "w2": 3})):
        add_entries(r, lane, 5)
        r.xgroup_create(stream(lane), "workers", id="0")
        for consumer, n in counts.items():
            deliver(r, lane, consumer, n)
    # A consumer that holds nothing is not listed.
    r.xgroup_createconsumer(stream("a"), "workers", "idle")
    facts = await core.overview()
    assert facts["held"] == {"w1": 3, "w2": 4}
    assert facts["lanes"] == [("b", 5, 4, 0, None), ("a", 5, 3, 0, None)]


async def test_group_with_nothing_pending(redis_url, r):
    add_entries(r, "default", 1)
    r.xgroup_create(stream("default"), "workers", id="0")
    deliver(r, "default", "w1", 1)
    r.xack(stream("default"), "workers", r.xrange(stream("default"))[0][0])
    facts = await core_for(redis_url).overview()
    assert facts["lanes"] == [("default", 1, 0, 0, None)]
    assert facts["held"] == {}


async def test_running_tasks_with_missing_or_raw_keys(redis_url, r):
    raw = b"\xff\xfe\x00\x80 not utf-8"
    r.sadd(f"{P}:index:running", "raw", "expired", "empty")
    r.set(f"{P}:task:data:raw", raw)
    r.set(f"{P}:task:retry:raw", 7)
    r.set(f"{P}:task:retry:expired", 1)
    r.set(f"{P}:task:data:empty", b"")
    running = (await core_for(redis_url).overview())["running"]
    assert sorted(running) == [("empty", b"", 0), ("expired", None, 1), ("raw", raw, 7)]


async def test_running_payloads_are_read_for_one_page_of_lowest_ids(redis_url, r):
    ids = [f"t{i:03}" for i in range(150)]
    r.sadd(f"{P}:index:running", *ids)
    for i in ids:
        r.set(f"{P}:task:data:{i}", i.encode())
    core = core_for(redis_url)
    facts = await core.overview()
    assert facts["running_total"] == 150
    assert [job for job, _payload, _tries in facts["running"]] == ids[:100]
    assert all(payload == job.encode() for job, payload, _tries in facts["running"])
    assert [job for job, *_ in (await core.overview(running_limit=3))["running"]] == ids[:3]
    counts = (await core.overview(running_limit=0))
    assert counts["running"] == [] and counts["running_total"] == 150


async def test_workers_come_from_the_registry_with_live_keys_only(redis_url, r):
    now = int(time.time() * 1000)
    beat(r, "live", "live text", ttl_ms=30_000)
    beat(r, "no-expiry", "kept")
    r.persist(f"{P}:health:no-expiry")
    # Stopped (key deleted, entry left by an older tool) or long gone by its
    # score: neither is listed, and reading them changes nothing.
    r.zadd(f"{P}:workers", {"stopped": now + 30_000, "gone": now - 3_600_000})
    r.set(f"{P}:health:gone", "stale key of a dead worker")
    # Another queue's registry, and a heartbeat key no registry names.
    r.zadd("tovik:other:workers", {"theirs": now + 30_000})
    r.set("tovik:other:health:theirs", "theirs")
    r.set(f"{P}:health:unregistered", "old worker")
    dump = {k: r.dump(k) for k in r.keys("*")}
    facts = await core_for(redis_url).overview()
    assert sorted(facts["workers"]) == ["kept", "live text"]
    beats = dict(facts["heartbeats"])
    assert beats.keys() == {"live", "no-expiry"}
    assert 0 < beats["live"] <= 30_000 and beats["no-expiry"] is None
    assert {k: r.dump(k) for k in r.keys("*")} == dump


@pytest.mark.standalone_only
async def test_heartbeat_gone_between_registry_and_read_drops_out(redis_server, redis_url, r):
    for w in ("w1", "w2", "w3"):
        beat(r, w, w)

    def expire_one(data):
        if b"MGET" in data.upper():
            r.delete(f"{P}:health:w2")
        return data

    async with RespProxy(redis_server.port, on_request=expire_one) as proxy:
        facts = await core_for(proxy.url).overview()
    assert sorted(facts["workers"]) == ["w1", "w3"]
    assert sorted(w for w, _ttl in facts["heartbeats"]) == ["w1", "w3"]


@pytest.mark.parametrize(
    "setup",
    [
        pytest.param(lambda r: r.set(stream("default"), "x"), id="stream"),
        pytest.param(lambda r: r.set(delayed("default"), "x"), id="delayed"),
        pytest.param(lambda r: r.set(f"{P}:index:running", "x"), id="running"),
        pytest.param(lambda r: r.set(f"{P}:index:dead", "x"), id="dead"),
        pytest.param(lambda r: r.set(f"{P}:cron:last", "x"), id="crons"),
        pytest.param(lambda r: r.set(f"{P}:workers", "x"), id="workers"),
    ],
)
async def test_wrong_type_key_raises_the_server_error(redis_url, r, setup):
    setup(r)
    with pytest.raises(tovik.TovikError) as err:
        await core_for(redis_url).overview()
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value).startswith("WRONGTYPE")


async def test_retry_count_that_is_not_an_integer_fails(redis_url, r):
    r.sadd(f"{P}:index:running", "t1")
    r.set(f"{P}:task:retry:t1", "many")
    with pytest.raises(tovik.TovikError) as err:
        await core_for(redis_url).overview()
    assert not isinstance(err.value, tovik.BrokerError)


async def test_unreachable_server_is_a_broker_error(own_redis):
    with pytest.raises(tovik.BrokerError):
        await core_for(own_redis.url).overview()
