"""result, await_result, status and task_info, end to end.

Worker-side state (stored results, the running set, retry counters) is
written directly in the layouts workers use."""

import asyncio
import random
import threading
import time
from functools import partial

import pytest
import redis as redis_py

import tovik
from timing import eventually
from cores import core_for as core_for_queue

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
LANES = ["a", "b"]  # store order: b, a


core_for = partial(core_for_queue, priorities=LANES)


@pytest.fixture
def core(redis_url):
    return core_for(redis_url)


def finish(r, task_id, result=b"done", store=True):
    """What a worker's finishing does to the keys read here."""
    p = r.pipeline(transaction=True)
    p.delete(f"{Q}:task:data:{task_id}", f"{Q}:task:retry:{task_id}")
    p.srem(f"{Q}:index:running", task_id)
    if store:
        p.set(f"{Q}:task:results:{task_id}", result, px=300_000)
        p.zadd(f"{Q}:index:results", {task_id: time.time() * 1000 + 300_000})
    p.publish(f"{Q}:result:channel:{task_id}", task_id)
    p.execute()


@pytest.fixture
def subs(r):
    """The subscribed connections opened during the test: those of an
    earlier test may still be closing when it starts."""
    def ids():
        return {c["id"] for c in r.client_list() if "P" in c["flags"]}

    base = ids()
    return lambda: ids() - base


@pytest.mark.parametrize("stored", [None, b"", b"\x00\xff binary \r\n", b"x" * 100_000])
async def test_result_returns_the_stored_bytes_or_none(core, r, stored):
    if stored is not None:
        r.set(f"{Q}:task:results:t", stored)
    got = await core.result("t")
    assert got == stored
    assert got is None or type(got) is bytes
    # Reading leaves the result in place.
    assert r.get(f"{Q}:task:results:t") == stored


def put_status_state(r, *, result=False, running=False, data=False, delayed=None):
    if result:
        r.set(f"{Q}:task:results:t", b"r")
    if running:
        r.sadd(f"{Q}:index:running", "t", "other")
    if data:
        r.set(f"{Q}:task:data:t", b"payload")
    if delayed:
        r.zadd(f"{Q}:queues:delayed:{delayed}", {"t": 123})


@pytest.mark.parametrize(
    "state, expected",
    [
        ({}, "not_found"),
        ({"result": True}, "complete"),
        ({"result": True, "running": True, "data": True}, "complete"),
        ({"running": True}, "running"),
        ({"running": True, "data": True, "delayed": "a"}, "running"),
        ({"data": True, "delayed": "a"}, "scheduled"),
        ({"data": True, "delayed": "b"}, "scheduled"),
        ({"data": True}, "queued"),
        ({"data": True, "delayed": "unconfigured"}, "queued"),
        ({"delayed": "a"}, "not_found"),  # data expired
    ],
    ids=lambda v: "-".join(v) if isinstance(v, dict) else v,
)
async def test_status_names_the_state(core, r, state, expected):
    put_status_state(r, **state)
    assert await core.status("t") == expected


async def test_status_follows_a_task_through_its_life(core, r):
    assert await core.status("t") == "not_found"
    await core.enqueue("t", b"p", delay_ms=60_000, priority="b")
    assert await core.status("t") == "scheduled"
    # Promoted into its stream and picked up.
    r.zrem(f"{Q}:queues:delayed:b", "t")
    assert await core.status("t") == "queued"
    r.sadd(f"{Q}:index:running", "t")
    assert await core.status("t") == "running"
    finish(r, "t")
    assert await core.status("t") == "complete"
    r.delete(f"{Q}:task:results:t")
    assert await core.status("t") == "not_found"

    # A dead task keeps its result.
    await core.enqueue("dead", b"p")
    finish(r, "dead", b"boom")
    r.hset(f"{Q}:task:dead:dead", mapping={"payload": b"p", "result": b"boom", "priority": "a"})
    assert await core.status("dead") == "complete"


@pytest.mark.parametrize(
    "score, expected",
    [
        (1_700_000_000_123, 1_700_000_000_123),
        (1234.9, 1234),
        (-1234.9, -1234),
        ("+inf", 2**63 - 1),
        ("-inf", -(2**63)),
    ],
)
async def test_task_info_of_a_delayed_task(core, r, score, expected):
    r.set(f"{Q}:task:data:t", b"\x00payload")
    r.set(f"{Q}:task:retry:t", 3)
    r.zadd(f"{Q}:queues:delayed:a", {"t": score})
    info = await core.task_info("t")
    assert info == (b"\x00payload", 3, expected)
    assert type(info) is tuple and type(info[1]) is int and type(info[2]) is int


async def test_task_info_reads_the_delayed_sets_in_store_order(core, r):
    r.set(f"{Q}:task:data:t", b"p")
    r.zadd(f"{Q}:queues:delayed:a", {"t": 111})
    r.zadd(f"{Q}:queues:delayed:b", {"t": 222})
    # The last configured lane comes first in the store.
    assert await core.task_info("t") == (b"p", 0, 222)


async def test_task_info_through_a_task_life(core, r):
    assert await core.task_info("t") == (None, 0, 0)
    before = int(time.time() * 1000)
    await core.enqueue("t", b"payload", delay_ms=5000, priority="a")
    after = int(time.time() * 1000)
    payload, tries, due = await core.task_info("t")
    assert (payload, tries) == (b"payload", 0)
    assert before + 5000 <= due <= after + 5000
    r.zrem(f"{Q}:queues:delayed:a", "t")
    r.incr(f"{Q}:task:retry:t")
    r.incr(f"{Q}:task:retry:t")
    assert await core.task_info("t") == (b"payload", 2, 0)
    finish(r, "t")
    assert await core.task_info("t") == (None, 0, 0)


@pytest.mark.parametrize(
    "op, setup",
    [
        ("result", lambda r: r.hset(f"{Q}:task:results:t", "f", "v")),
        ("await_result", lambda r: r.hset(f"{Q}:task:results:t", "f", "v")),
        ("status", lambda r: r.set(f"{Q}:index:running", "x")),
        ("task_info", lambda r: r.sadd(f"{Q}:task:data:t", "x")),
        ("task_info", lambda r: (r.set(f"{Q}:task:data:t", "x"), r.set(f"{Q}:queues:delayed:b", "x"))),
    ],
    ids=["result", "await_result", "status-running-set", "task_info-data", "task_info-delayed"],
)
async def test_wrong_type_key_is_a_tovik_error_with_the_server_text(core, r, op, setup):
    setup(r)
    call = core.await_result("t", 1000) if op == "await_result" else getattr(core, op)("t")
    with pytest.raises(tovik.TovikError) as err:
        await call
    assert not isinstance(err.value, tovik.BrokerError)
    assert "WRONGTYPE Operation against a key holding the wrong kind of value" in str(err.value)


async def test_task_info_with_a_non_integer_retry_counter_fails(core, r):
    r.set(f"{Q}:task:data:t", b"p")
    r.set(f"{Q}:task:retry:t", b"many")
    with pytest.raises(tovik.TovikError) as err:
        await core.task_info("t")
    assert not isinstance(err.value, tovik.BrokerError)


@pytest.mark.parametrize("op", ["result", "await_result", "status", "task_info"])
async def test_unreachable_server_is_a_broker_error_then_recovers(own_redis, op):
    core = core_for(own_redis.url)

    def call():
        return core.await_result("t", 0) if op == "await_result" else getattr(core, op)("t")

    with pytest.raises(tovik.BrokerError):
        await call()
    own_redis.start()
    assert await call() == {"result": None, "await_result": None, "status": "not_found",
                            "task_info": (None, 0, 0)}[op]


@pytest.mark.parametrize(
    "op, args, kwargs, error, name",
    [
        ("result", (b"t",), {}, TypeError, "task_id"),
        ("result", (), {}, TypeError, "task_id"),
        ("status", (1,), {}, TypeError, "task_id"),
        ("status", ("\udc80",), {}, ValueError, "task_id"),
        ("task_info", (None,), {}, TypeError, "task_id"),
        ("task_info", ("t", "u"), {}, TypeError, "positional"),
        ("await_result", (1, 10), {}, TypeError, "task_id"),
        ("await_result", ("t",), {}, TypeError, "timeout_ms"),
        ("await_result", ("t", -1), {}, OverflowError, "timeout_ms"),
        ("await_result", ("t", -(2**70)), {}, OverflowError, "timeout_ms"),
        ("await_result", ("t", 2**64), {}, OverflowError, "timeout_ms"),
        ("await_result", ("t", 1.0), {}, TypeError, "timeout_ms"),
        ("await_result", ("t", "10"), {}, TypeError, "timeout_ms"),
        ("await_result", ("t", None), {}, TypeError, "timeout_ms"),
        ("await_result", ("t",), {"timeout": 5}, TypeError, "timeout"),
    ],
)
async def test_argument_errors_raise_at_call_time_without_connecting(redis_url, r, op, args, kwargs, error,
                                                                     name):
    core = core_for(redis_url)
    before = {c["id"] for c in r.client_list()}
    with pytest.raises(error, match=name):
        getattr(core, op)(*args, **kwargs)
    await asyncio.sleep(0.05)
    assert {c["id"] for c in r.client_list()} <= before


async def test_keyword_arguments(core, r):
    r.set(f"{Q}:task:results:t", b"v")
    assert await core.result(task_id="t") == b"v"
    assert await core.await_result(timeout_ms=10, task_id="t") == b"v"
    assert await core.status(task_id="t") == "complete"
    assert await core.task_info(task_id="t") == (None, 0, 0)


async def test_await_result_of_a_finished_task_returns_at_once(core, r, subs):
    finish(r, "t", b"ready")
    start = time.monotonic()
    assert await core.await_result("t", 10_000) == b"ready"
    assert time.monotonic() - start < 1.0
    await eventually(lambda: not subs())


async def test_await_result_returns_when_the_task_finishes(core, r, subs):
    async def finish_later():
        await asyncio.sleep(0.05)
        await asyncio.to_thread(finish, r, "t", b"late")

    start = time.monotonic()
    waiter = asyncio.ensure_future(core.await_result("t", 1000))
    await finish_later()
    assert await waiter == b"late"
    elapsed = time.monotonic() - start
    assert 0.04 <= elapsed < 0.6
    await eventually(lambda: not subs())


@pytest.mark.parametrize("timeout_ms", [0, 300])
async def test_await_result_of_an_unfinished_task_gives_none_after_the_timeout(core, r, subs, timeout_ms):
    await core.enqueue("t", b"p")
    start = time.monotonic()
    assert await core.await_result("t", timeout_ms) is None
    elapsed = time.monotonic() - start
    assert timeout_ms / 1000 - 0.01 <= elapsed < timeout_ms / 1000 + 0.7
    await eventually(lambda: not subs())


async def test_await_result_ends_on_the_announcement_even_without_a_stored_result(core, r):
    # A worker with result_ttl_ms 0 announces but stores nothing.
    async def announce_later():
        await asyncio.sleep(0.1)
        await asyncio.to_thread(finish, r, "t", store=False)

    start = time.monotonic()
    got, _ = await asyncio.gather(core.await_result("t", 10_000), announce_later())
    assert got is None
    assert time.monotonic() - start < 2.0


async def test_await_result_message_body_is_not_examined(core, r):
    async def publish_later():
        await asyncio.sleep(0.1)
        await asyncio.to_thread(r.set, f"{Q}:task:results:t", b"v")
        await asyncio.to_thread(r.publish, f"{Q}:result:channel:t", b"\xff not the id")

    got, _ = await asyncio.gather(core.await_result("t", 10_000), publish_later())
    assert got == b"v"


async def test_await_result_reads_again_once_its_dropped_subscription_is_renewed(core, r, subs):
    waiter = asyncio.ensure_future(core.await_result("t", 30_000))
    await eventually(lambda: len(subs()) == 1)
    r.set(f"{Q}:task:results:t", b"found on the read after the renewal")
    start = time.monotonic()
    r.client_kill_filter(_type="pubsub")
    assert await waiter == b"found on the read after the renewal"
    assert time.monotonic() - start < 2.0


@pytest.mark.standalone_only
async def test_await_result_never_misses_a_result_published_around_its_read(core, r, subs, redis_server):
    ids = [f"t{i}" for i in range(200)]
    order = ids[:]
    random.Random(7).shuffle(order)
    started = threading.Event()

    def worker():
        c = redis_py.Redis(port=redis_server.port)
        started.wait()
        for i, task_id in enumerate(order):
            finish(c, task_id, task_id.encode())
            if i % 10 == 0:
                time.sleep(0.002)
        c.close()

    thread = threading.Thread(target=worker)
    thread.start()
    try:
        waiters = []
        for i, task_id in enumerate(ids):
            waiters.append(core.await_result(task_id, 5_000))
            if i == 20:
                started.set()
            if i % 25 == 0:
                await asyncio.sleep(0)
        started.set()
        start = time.monotonic()
        got = await asyncio.gather(*waiters)
    finally:
        thread.join()
    assert got == [t.encode() for t in ids]
    # None of them had to wait out its timeout.
    assert time.monotonic() - start < 4.0
    await eventually(lambda: not subs())


async def test_cancelled_await_result_closes_its_subscription(core, r, subs):
    waiter = core.await_result("t", 60_000)
    await eventually(lambda: len(subs()) == 1)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await eventually(lambda: not subs())
    # The object carries on.
    finish(r, "t", b"v")
    assert await core.await_result("t", 1000) == b"v"


async def test_await_result_cancelled_while_subscribing_leaves_no_connection(core, r, subs):
    await core.result("warm-up")  # the shared connection exists
    r.client_pause(300, all=True)
    waiter = core.await_result("t", 60_000)
    await asyncio.sleep(0.1)
    waiter.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiter
    await asyncio.sleep(0.3)
    await eventually(lambda: not subs())


def new_client_ids(r, base):
    return {c["id"] for c in r.client_list()} - base


async def test_sequential_waits_share_one_subscription_connection(core, r, subs):
    await core.result("warm-up")
    base = {c["id"] for c in r.client_list()}
    finish(r, "done", b"v")
    for i in range(6):
        task_id = "done" if i % 2 else f"open{i}"
        got = await core.await_result(task_id, 20)
        assert got == (b"v" if task_id == "done" else None)
        # The subscription is gone once the call has returned.
        await eventually(lambda: r.pubsub_numsub(f"{Q}:result:channel:{task_id}")[0][1] == 0)
    assert len(new_client_ids(r, base)) == 1
    await eventually(lambda: not subs())


@pytest.mark.standalone_only
async def test_a_kept_connection_the_server_dropped_is_replaced(core, r):
    await core.result("warm-up")
    base = {c["id"] for c in r.client_list()}
    # Long enough for the subscription to be confirmed: a wait whose time is
    # up before that reads once and may leave no connection behind.
    assert await core.await_result("t", 500) is None
    (kept,) = new_client_ids(r, base)
    r.client_kill_filter(_id=kept)

    async def finish_later():
        await asyncio.sleep(0.1)
        await asyncio.to_thread(finish, r, "t", b"after")

    start = time.monotonic()
    got, _ = await asyncio.gather(core.await_result("t", 5_000), finish_later())
    assert got == b"after"
    assert time.monotonic() - start < 2.0


async def test_a_wait_is_not_ended_by_an_earlier_waits_channel(core, r):
    await core.result("warm-up")
    assert await core.await_result("old", 0) is None

    async def publish_old():
        for _ in range(20):
            await asyncio.to_thread(r.publish, f"{Q}:result:channel:old", "old")
            await asyncio.sleep(0.01)

    start = time.monotonic()
    got, _ = await asyncio.gather(core.await_result("new", 400), publish_old())
    assert got is None
    assert time.monotonic() - start >= 0.39
