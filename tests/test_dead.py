"""Dead letters: count, list, read, replay and delete, end to end."""

import time

import pytest

import tovik

pytestmark = pytest.mark.both_modes

P = "tovik:q"
INDEX = f"{P}:index:dead"


def dead_key(task_id):
    return f"{P}:task:dead:{task_id}"


def put_dead(r, task_id, at, payload=b"p", result=b"r", lane="default"):
    # The record layout a worker writes for a dead outcome.
    r.hset(dead_key(task_id), mapping={"payload": payload, "result": result, "priority": lane})
    r.zadd(INDEX, {task_id: at})


def now_ms():
    return time.time_ns() // 1_000_000


@pytest.fixture
def core(redis_url):
    return tovik.core.TovikCore({"redis_url": redis_url, "queue_name": "q"})


@pytest.fixture
def three(r):
    put_dead(r, "t1", 1000, b"p1", b"r1", "low")
    put_dead(r, "t2", 2000, b"p2", b"r2", "default")
    put_dead(r, "t3", 3000, b"p3", b"r3", "high")


async def test_nothing_dead(core, r):
    assert await core.dead_count() == 0
    assert await core.dead_list(10) == []
    assert await core.dead_get("t1") is None
    assert await core.dead_replay("t1", b"p", "default") is False
    assert await core.dead_delete("t1") is False
    assert r.keys("*") == []


@pytest.mark.parametrize(
    "limit, ids",
    [(2, ["t3", "t2"]), (3, ["t3", "t2", "t1"]), (1, ["t3"]), (10, ["t3", "t2", "t1"]),
     (2**63 - 1, ["t3", "t2", "t1"])],
)
async def test_list_is_newest_first_up_to_limit(core, three, limit, ids):
    records = {
        "t1": ("t1", b"p1", b"r1", "low", 1000),
        "t2": ("t2", b"p2", b"r2", "default", 2000),
        "t3": ("t3", b"p3", b"r3", "high", 3000),
    }
    assert await core.dead_list(limit) == [records[i] for i in ids]


@pytest.mark.parametrize("limit", [0, -1, -(2**63)])
async def test_list_below_one_sends_nothing(core, three, r, limit):
    r.config_resetstat()
    assert await core.dead_list(limit) == []
    assert "cmdstat_zrevrange" not in r.info("commandstats")


async def test_equal_scores_list_in_reverse_member_order(core, r):
    for task_id in ("a", "c", "b"):
        put_dead(r, task_id, 5000)
    assert [t[0] for t in await core.dead_list(10)] == ["c", "b", "a"]


async def test_get_returns_the_record_bytes_and_score_exactly(core, r):
    payload = b"\xff\x00\xfe not utf-8 \x80"
    died = 1_765_000_000_123
    put_dead(r, "t\u00e9", died, payload, b"\x00", "l\u00e4ne")
    got = await core.dead_get("t\u00e9")
    assert got == ("t\u00e9", payload, b"\x00", "l\u00e4ne", died)
    assert [type(v) for v in got] == [str, bytes, bytes, str, int]
    assert await core.dead_list(1) == [got]
    # Reading changes nothing.
    assert r.zscore(INDEX, "t\u00e9") == died
    assert r.hlen(dead_key("t\u00e9")) == 3


@pytest.mark.parametrize(
    "break_record",
    [
        pytest.param(lambda r: r.delete(dead_key("t2")), id="index-without-hash"),
        pytest.param(lambda r: r.hdel(dead_key("t2"), "payload"), id="no-payload"),
        pytest.param(lambda r: r.hdel(dead_key("t2"), "result"), id="no-result"),
        pytest.param(lambda r: r.hdel(dead_key("t2"), "priority"), id="no-priority"),
    ],
)
async def test_half_present_record_is_skipped_but_counted(core, three, r, break_record):
    break_record(r)
    assert [t[0] for t in await core.dead_list(10)] == ["t3", "t1"]
    assert await core.dead_get("t2") is None
    assert await core.dead_count() == 3


async def test_hash_without_index_entry_is_not_reported(core, r):
    r.hset(dead_key("t1"), mapping={"payload": b"p", "result": b"r", "priority": "default"})
    assert await core.dead_get("t1") is None
    assert await core.dead_list(10) == []
    assert await core.dead_count() == 0


async def test_score_that_is_not_an_integer_fails(core, r):
    put_dead(r, "t1", 1000.5)
    for call in (core.dead_get("t1"), core.dead_list(5)):
        with pytest.raises(tovik.TovikError) as err:
            await call
        assert not isinstance(err.value, tovik.BrokerError)


@pytest.mark.parametrize(
    "setup, call",
    [
        pytest.param(lambda r: r.set(INDEX, "x"), lambda c: c.dead_count(), id="count-index"),
        pytest.param(lambda r: r.set(INDEX, "x"), lambda c: c.dead_list(3), id="list-index"),
        pytest.param(lambda r: (r.zadd(INDEX, {"t1": 1}), r.set(dead_key("t1"), "x")),
                     lambda c: c.dead_list(3), id="list-record"),
        pytest.param(lambda r: (r.zadd(INDEX, {"t1": 1}), r.set(dead_key("t1"), "x")),
                     lambda c: c.dead_get("t1"), id="get-record"),
        pytest.param(lambda r: r.set(INDEX, "x"), lambda c: c.dead_get("t1"), id="get-index"),
        pytest.param(lambda r: r.set(INDEX, "x"), lambda c: c.dead_delete("t1"), id="delete-index"),
        pytest.param(lambda r: (put_dead(r, "t1", 1), r.set(f"{P}:queues:default", "x")),
                     lambda c: c.dead_replay("t1", b"p", "default"), id="replay-stream"),
    ],
)
async def test_wrong_type_key_raises_the_server_error(core, r, setup, call):
    setup(r)
    with pytest.raises(tovik.TovikError) as err:
        await call(core)
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value).startswith("WRONGTYPE Operation against a key holding the wrong kind of value")


async def test_replay_queues_the_task_in_the_named_lane(core, r):
    put_dead(r, "t1", 1000, b"old", b"err", "default")
    r.set(f"{P}:task:results:t1", b"stale")
    r.zadd(f"{P}:index:results", {"t1": 99})
    before = now_ms()
    # A lane that is not configured is used as given.
    assert await core.dead_replay("t1", b"\x00new\xff", "elsewhere") is True
    after = now_ms()
    assert not r.exists(dead_key("t1"), f"{P}:task:results:t1")
    assert r.zscore(INDEX, "t1") is None
    assert r.zscore(f"{P}:index:results", "t1") is None
    assert r.get(f"{P}:task:data:t1") == b"\x00new\xff"
    assert r.pttl(f"{P}:task:data:t1") == -1
    assert not r.exists(f"{P}:queues:default")
    [(_, fields)] = r.xrange(f"{P}:queues:elsewhere")
    assert list(fields) == [b"task_id", b"enqueue_time"]
    assert fields[b"task_id"] == b"t1"
    assert before <= int(fields[b"enqueue_time"]) <= after
    assert await core.dead_count() == 0
    # Once replayed it is no longer dead.
    assert await core.dead_replay("t1", b"again", "elsewhere") is False
    assert r.xlen(f"{P}:queues:elsewhere") == 1


async def test_replay_of_a_task_queued_again_adds_no_second_entry(core, r):
    assert await core.enqueue("t1", b"fresh") is True
    put_dead(r, "t1", 1000, b"old")
    assert await core.dead_replay("t1", b"old", "default") is True
    assert not r.exists(dead_key("t1"))
    assert r.zcard(INDEX) == 0
    assert r.xlen(f"{P}:queues:default") == 1
    assert r.get(f"{P}:task:data:t1") == b"fresh"


async def test_listed_record_replays_unchanged(core, r):
    put_dead(r, "t1", 1000, b"\x80\x81payload", b"r", "low")
    [(task_id, payload, _, lane, _)] = await core.dead_list(1)
    assert await core.dead_replay(task_id, payload, lane) is True
    assert r.get(f"{P}:task:data:t1") == b"\x80\x81payload"
    assert r.xlen(f"{P}:queues:low") == 1


@pytest.mark.parametrize(
    "setup, deleted",
    [
        pytest.param(lambda r: put_dead(r, "t1", 1000), True, id="full-record"),
        pytest.param(lambda r: r.hset(dead_key("t1"), "payload", b"p"), False, id="hash-only"),
        pytest.param(lambda r: r.zadd(INDEX, {"t1": 1000}), True, id="index-only"),
    ],
)
async def test_delete_removes_hash_and_index_entry(core, r, setup, deleted):
    setup(r)
    put_dead(r, "keep", 500)
    assert await core.dead_delete("t1") is deleted
    assert not r.exists(dead_key("t1"))
    assert r.zrange(INDEX, 0, -1) == [b"keep"]
    assert r.exists(dead_key("keep"))


@pytest.mark.parametrize(
    "call, error, arg",
    [
        (lambda c: c.dead_list("3"), TypeError, "limit"),
        (lambda c: c.dead_list(2**63), OverflowError, "limit"),
        (lambda c: c.dead_list(), TypeError, "limit"),
        (lambda c: c.dead_get(b"t1"), TypeError, "task_id"),
        (lambda c: c.dead_get(), TypeError, "task_id"),
        (lambda c: c.dead_delete(1), TypeError, "task_id"),
        (lambda c: c.dead_replay(1, b"p", "default"), TypeError, "task_id"),
        (lambda c: c.dead_replay("t1", "p", "default"), TypeError, "payload"),
        (lambda c: c.dead_replay("t1", b"p", None), TypeError, "priority"),
        (lambda c: c.dead_replay("t1", b"p"), TypeError, "priority"),
    ],
)
async def test_argument_errors_name_the_argument(core, call, error, arg):
    with pytest.raises(error, match=rf"\b{arg}\b"):
        call(core)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.dead_count(),
        lambda c: c.dead_list(5),
        lambda c: c.dead_get("t1"),
        lambda c: c.dead_replay("t1", b"p", "default"),
        lambda c: c.dead_delete("t1"),
    ],
    ids=["count", "list", "get", "replay", "delete"],
)
async def test_unreachable_server_is_a_broker_error(own_redis, call):
    core = tovik.core.TovikCore({"redis_url": own_redis.url, "queue_name": "q"})
    with pytest.raises(tovik.BrokerError):
        await call(core)
