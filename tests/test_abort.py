"""abort and next_abort, end to end.

Running tasks are set up by writing the running set directly, in the layout
workers use."""

import asyncio
import gc
import os
import subprocess
import sys
import time
from functools import partial

import pytest
import redis as redis_py

import tovik
from cluster_support import KeyMappingClient
from timing import eventually, scaled
from cores import core_for as core_for_queue

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
LANES = ["a", "b"]
ABORT_CHANNEL = f"{Q}:abort:channel"


core_for = partial(core_for_queue, priorities=LANES)


@pytest.fixture
def core(redis_url):
    return core_for(redis_url)


def now_ms():
    return time.time_ns() // 1_000_000


class Published:
    """Every message published on the queue's channels, in order."""

    def __init__(self, r):
        self.ps = r.pubsub()
        if isinstance(r, KeyMappingClient):
            # Sharded channels have no patterns: the ones these tests use.
            channels = [ABORT_CHANNEL, f"{Q}:result:channel:t"]
            self.ps.subscribe(*channels)
            confirmations = len(channels)
        else:
            self.ps.psubscribe(f"{Q}:*")
            confirmations = 1
        for _ in range(confirmations):
            msg = None
            while msg is None:
                msg = self.ps.get_message(timeout=1)
            assert msg["type"] in ("psubscribe", "subscribe")

    def drain(self, wait=0.2):
        out = []
        while (msg := self.ps.get_message(timeout=wait)) is not None:
            out.append((msg["channel"].decode(), msg["data"]))
        return out


@pytest.fixture
def published(r):
    p = Published(r)
    yield p
    p.ps.close()


def snapshot(r):
    return {k: (r.type(k), r.dump(k), r.pttl(k) > 0) for k in sorted(r.keys("*"))}


def set_running(r, task_id, payload=b"p"):
    r.set(f"{Q}:task:data:{task_id}", payload)
    r.sadd(f"{Q}:index:running", task_id)


def pubsub_ids(r):
    """Ids of the subscribed connections; tests compare against those that
    were there before them, as an earlier test's may still be closing."""
    return {c["id"] for c in r.client_list() if "P" in c["flags"]}


async def listening(core):
    """Fills the object's abort listener."""
    assert await core.next_abort(0) is None


# ---- abort -----------------------------------------------------------------


@pytest.mark.parametrize(
    "setup",
    [
        lambda r: None,
        lambda r: r.set(f"{Q}:task:results:t", b"done"),
        lambda r: (set_running(r, "t"), r.set(f"{Q}:task:results:t", b"done")),
        lambda r: (r.set(f"{Q}:task:retry:t", 1), r.zadd(f"{Q}:queues:delayed:a", {"t": 5})),
    ],
    ids=["never-enqueued", "finished", "result-while-running", "data-gone"],
)
async def test_abort_refused_changes_nothing(core, r, published, setup):
    setup(r)
    before = snapshot(r)
    assert await core.abort("t", b"x") is False
    assert snapshot(r) == before
    assert await core.abort_result("t") is None
    assert published.drain() == []


@pytest.mark.parametrize("delay_ms", [60_000, 0], ids=["delayed", "queued"])
@pytest.mark.parametrize(
    "ttl, result",
    [(300_000, b"\x00aborted"), (1234, bytearray(b"ba")), (-1, [1, 2]), (-50, b""), (0, b"never stored")],
)
async def test_abort_of_a_waiting_task_finishes_it(redis_url, r, published, ttl, result, delay_ms):
    core = core_for(redis_url, result_ttl_ms=ttl)
    # In the lane that the store walks last, to see every lane is searched.
    assert await core.enqueue("t", b"payload", priority="a", delay_ms=delay_ms) is True
    r.set(f"{Q}:task:retry:t", 2)
    await core.enqueue("other", b"o", priority="a", delay_ms=60_000)

    before = now_ms()
    assert await core.abort("t", result) is True
    after = now_ms()

    assert r.zrange(f"{Q}:queues:delayed:a", 0, -1) == [b"other"]
    assert r.exists(f"{Q}:task:data:t", f"{Q}:task:retry:t", f"{Q}:task:abort:t") == 0
    # A stream entry stays for the worker that reads it to drop unrun.
    assert r.xlen(f"{Q}:queues:a") == (1 if delay_ms == 0 else 0)
    score = r.zscore(f"{Q}:index:results", "t")
    if ttl == 0:
        assert r.exists(f"{Q}:task:results:t") == 0
        assert score is None
        assert published.drain() == [(ABORT_CHANNEL, b"t")]
        return
    assert r.get(f"{Q}:task:results:t") == bytes(result)
    if ttl > 0:
        assert ttl - 2000 < r.pttl(f"{Q}:task:results:t") <= ttl
        assert before + ttl <= score <= after + ttl
    else:
        assert r.pttl(f"{Q}:task:results:t") == -1
        assert before + 100_000_000_000 <= score <= after + 100_000_000_000
    assert published.drain() == [(ABORT_CHANNEL, b"t"), (f"{Q}:result:channel:t", b"t")]
    assert await core.status("t") == "complete"


@pytest.mark.parametrize(
    "where, ttl, marker_ttl",
    [
        ("running", 300_000, 300_000),
        ("running", 5000, 5000),
        ("running", -1, 300_000),
        ("running", 0, 300_000),
        ("running-and-delayed", 7000, 7000),
    ],
)
async def test_abort_marks_a_task_it_cannot_finish(redis_url, r, published, where, ttl, marker_ttl):
    core = core_for(redis_url, result_ttl_ms=ttl)
    set_running(r, "t", b"payload")
    if where == "running-and-delayed":
        r.zadd(f"{Q}:queues:delayed:b", {"t": 99})
    r.set(f"{Q}:task:retry:t", 1)
    before = snapshot(r)

    assert await core.abort("t", b"res") is True

    assert r.get(f"{Q}:task:abort:t") == b"res"
    assert await core.abort_result("t") == b"res"
    assert marker_ttl - 2000 < r.pttl(f"{Q}:task:abort:t") <= marker_ttl
    after = snapshot(r)
    del after[f"{Q}:task:abort:t".encode()]
    assert after == before  # data, retry, running mark stay
    assert published.drain() == [(ABORT_CHANNEL, b"t")]


async def test_abort_of_a_delayed_task_wakes_await_result(core, r):
    await core.enqueue("t", b"p", delay_ms=60_000)
    waiter = asyncio.ensure_future(core.await_result("t", 10_000))
    await eventually(lambda: dict(r.pubsub_numsub(f"{Q}:result:channel:t"))[f"{Q}:result:channel:t".encode()])
    start = time.monotonic()
    assert await core.abort("t", b"stopped") is True
    assert await waiter == b"stopped"
    assert time.monotonic() - start < 1.0


async def test_abort_loads_its_script_after_a_flush(core, r):
    set_running(r, "t1")
    set_running(r, "t2")
    assert await core.abort("t1", b"x") is True
    r.script_flush()
    assert await core.abort("t2", b"x") is True
    assert r.exists(f"{Q}:task:abort:t1", f"{Q}:task:abort:t2") == 2


async def test_abort_wrong_type_key_is_a_tovik_error_with_the_server_text(core, r):
    r.set(f"{Q}:task:data:t", b"p")
    r.set(f"{Q}:index:running", "not a set")
    with pytest.raises(tovik.TovikError) as err:
        await core.abort("t", b"x")
    assert not isinstance(err.value, tovik.BrokerError)
    assert "WRONGTYPE Operation against a key holding the wrong kind of value" in str(err.value)


@pytest.mark.parametrize(
    "op, args, kwargs, error, name",
    [
        ("abort", (1, b"r"), {}, TypeError, "task_id"),
        ("abort", (b"t", b"r"), {}, TypeError, "task_id"),
        ("abort", ("t", "text"), {}, TypeError, "result"),
        ("abort", ("t", None), {}, TypeError, "result"),
        ("abort", ("t", [0, 256]), {}, ValueError, "result"),
        ("abort", ("t",), {}, TypeError, "result"),
        ("abort", (), {"result": b"r"}, TypeError, "task_id"),
        ("abort", ("t", b"r"), {"reason": "x"}, TypeError, "reason"),
        ("next_abort", (-1,), {}, OverflowError, "timeout_ms"),
        ("next_abort", (1.5,), {}, TypeError, "timeout_ms"),
        ("next_abort", (None,), {}, TypeError, "timeout_ms"),
        ("next_abort", ("5",), {}, TypeError, "timeout_ms"),
        ("next_abort", (2**64,), {}, OverflowError, "timeout_ms"),
        ("next_abort", (), {}, TypeError, "timeout_ms"),
    ],
)
async def test_argument_errors_raise_at_call_time_without_connecting(core, r, op, args, kwargs, error, name):
    set_running(r, "t")
    before_clients = {c["id"] for c in r.client_list()}
    before = snapshot(r)
    with pytest.raises(error, match=name):
        getattr(core, op)(*args, **kwargs)
    await asyncio.sleep(0.05)
    assert {c["id"] for c in r.client_list()} <= before_clients
    assert snapshot(r) == before


async def test_keyword_arguments(core, r):
    set_running(r, "t")
    assert await core.next_abort(timeout_ms=0) is None
    assert await core.abort(result=b"r", task_id="t") is True
    assert await core.next_abort(timeout_ms=2000) == "t"


# ---- next_abort ------------------------------------------------------------


async def test_next_abort_sees_only_aborts_after_its_first_call(core, r):
    base = pubsub_ids(r)
    set_running(r, "early")
    set_running(r, "late")
    assert await core.abort("early", b"x") is True
    start = time.monotonic()
    assert await core.next_abort(0) is None
    assert time.monotonic() - start < 1.0
    assert len(pubsub_ids(r) - base) == 1
    assert await core.next_abort(200) is None
    assert await core.abort("late", b"x") is True
    assert await core.next_abort(2000) == "late"
    assert await core.next_abort(0) is None


async def test_next_abort_times_out_with_none(core):
    await listening(core)
    start = time.monotonic()
    assert await core.next_abort(300) is None
    assert 0.29 <= time.monotonic() - start < 1.0


async def test_queued_ids_come_out_in_publication_order(core, r):
    await listening(core)
    ids = [f"r{i}" for i in range(10)]
    for task_id in ids:
        set_running(r, task_id)
        assert await core.abort(task_id, b"x") is True
    assert [await core.next_abort(2000) for _ in ids] == ids
    assert await core.next_abort(0) is None


async def test_concurrent_callers_each_get_every_id_once_in_order(core, r):
    await listening(core)
    ids = [f"r{i:03d}" for i in range(60)]
    for task_id in ids:
        set_running(r, task_id)

    async def consume():
        got = []
        while (task_id := await core.next_abort(500)) is not None:
            got.append(task_id)
        return got

    consumers = [asyncio.ensure_future(consume()) for _ in range(4)]
    await asyncio.sleep(0.05)
    for i, task_id in enumerate(ids):
        assert await core.abort(task_id, b"x") is True
        if i % 7 == 0:
            await asyncio.sleep(0.005)
    results = await asyncio.gather(*consumers)
    flat = [t for got in results for t in got]
    assert sorted(flat) == ids
    for got in results:
        assert got == sorted(got)  # each caller sees them in publication order


async def test_waiting_callers_are_served_one_id_each(core, r):
    await listening(core)
    waiters = [core.next_abort(5000) for _ in range(6)]
    await asyncio.sleep(0.05)
    ids = [f"r{i}" for i in range(6)]
    for task_id in ids:
        set_running(r, task_id)
        await core.abort(task_id, b"x")
    assert sorted(await asyncio.gather(*waiters)) == ids
    assert await core.next_abort(0) is None


async def test_every_listening_object_receives_every_id(redis_url, r):
    base = pubsub_ids(r)
    first, second, idle = core_for(redis_url), core_for(redis_url), core_for(redis_url)
    await listening(first)
    await listening(second)
    set_running(r, "t")
    assert await idle.abort("t", b"x") is True
    assert await first.next_abort(2000) == "t"
    assert await second.next_abort(2000) == "t"
    assert await first.next_abort(0) is None
    assert await second.next_abort(0) is None
    assert len(pubsub_ids(r) - base) == 2


async def test_first_calls_share_one_subscription(core, r):
    base = pubsub_ids(r)
    assert await asyncio.gather(*(core.next_abort(0) for _ in range(20))) == [None] * 20
    assert len(pubsub_ids(r) - base) == 1


async def test_unreadable_abort_message_is_skipped(core, r):
    await listening(core)
    r.publish(ABORT_CHANNEL, b"\xff\xfe not utf-8")
    set_running(r, "ok")
    await core.abort("ok", b"x")
    assert await core.next_abort(2000) == "ok"
    assert await core.next_abort(0) is None


async def test_cancelled_next_abort_takes_no_id_and_keeps_the_subscription(core, r):
    base = pubsub_ids(r)
    await listening(core)
    ours = pubsub_ids(r) - base
    assert len(ours) == 1
    pending = core.next_abort(60_000)
    await asyncio.sleep(0.05)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await asyncio.sleep(0.05)
    assert pubsub_ids(r) - base == ours
    set_running(r, "t")
    await core.abort("t", b"x")
    assert await core.next_abort(2000) == "t"


async def test_an_id_published_as_its_waiting_call_is_cancelled_goes_to_the_next(core, r):
    # The cancellation reaches the core a moment after the future is done;
    # an id arriving in that moment belongs to the next call. Rounds, since
    # each one lands on either side of that moment.
    await listening(core)
    for i in range(20):
        pending = core.next_abort(30_000)
        await asyncio.sleep(0.01)
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        r.publish(ABORT_CHANNEL, f"a{i}")
        r.publish(ABORT_CHANNEL, f"b{i}")
        # An id that reached the cancelled call comes back after those that
        # went straight to the next: each arrives once, not always in order.
        assert {await core.next_abort(5000), await core.next_abort(5000)} == {f"a{i}", f"b{i}"}
    assert await core.next_abort(0) is None


async def test_next_abort_cancelled_while_subscribing_leaves_no_connection(core, r):
    base = pubsub_ids(r)
    await core.queue_size()  # the shared connection exists
    r.client_pause(300, all=True)
    pending = core.next_abort(60_000)
    await asyncio.sleep(0.1)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    await asyncio.sleep(0.3)
    await eventually(lambda: not pubsub_ids(r) - base)
    # The listener stayed empty: the next call subscribes.
    assert await core.next_abort(0) is None
    assert len(pubsub_ids(r) - base) == 1


async def test_cancelling_the_subscribing_call_does_not_fail_the_others(core, r):
    base = pubsub_ids(r)
    await core.queue_size()
    r.client_pause(300, all=True)
    first = core.next_abort(60_000)
    await asyncio.sleep(0.05)
    second = core.next_abort(5000)
    await asyncio.sleep(0.05)
    first.cancel()
    # The cancelled attempt's SUBSCRIBE may still run once the pause ends,
    # so the moment the second call's own subscription is in place is not
    # visible from here: abort until one id reaches it.
    sent = []
    while not second.done() and len(sent) < 100:
        sent.append(f"t{len(sent)}")
        set_running(r, sent[-1])
        await core.abort(sent[-1], b"x")
        await asyncio.sleep(0.05)
    assert await second in sent
    await eventually(lambda: len(pubsub_ids(r) - base) == 1)


async def test_dropping_the_object_closes_its_subscription(redis_url, r):
    base = pubsub_ids(r)
    core = core_for(redis_url)
    await listening(core)
    assert len(pubsub_ids(r) - base) == 1
    del core
    gc.collect()
    await eventually(lambda: not pubsub_ids(r) - base)


async def test_lost_subscription_is_renewed_on_the_same_object(core, r):
    await listening(core)
    assert core.abort_confirmations == 1
    for task_id in ("q1", "q2", "q3"):
        set_running(r, task_id)
        await core.abort(task_id, b"x")
    await asyncio.sleep(0.2)  # forwarded into the object's queue
    killed = pubsub_ids(r)
    r.client_kill_filter(_type="pubsub")
    # What was queued before the loss is still handed out.
    assert [await core.next_abort(1000) for _ in range(3)] == ["q1", "q2", "q3"]
    await eventually(lambda: core.abort_confirmations == 2)
    renewed = pubsub_ids(r) - killed
    assert len(renewed) == 1
    set_running(r, "final")
    await core.abort("final", b"x")
    assert await core.next_abort(2000) == "final"
    assert await core.next_abort(0) is None


@pytest.mark.standalone_only
async def test_abort_is_delivered_after_a_restart(own_redis):
    own_redis.start()
    core = core_for(own_redis.url)
    await listening(core)
    own_redis.stop()
    own_redis.start()
    await eventually(lambda: core.abort_confirmations == 2, timeout=10)
    c = redis_py.Redis(port=own_redis.port)
    assert dict(c.pubsub_numsub(ABORT_CHANNEL))[ABORT_CHANNEL.encode()] == 1
    set_running(c, "t")
    assert await core.abort("t", b"x") is True
    assert await core.next_abort(2000) == "t"
    c.close()


@pytest.mark.parametrize("op", ["abort", "next_abort"])
async def test_unreachable_server_is_a_broker_error_then_recovers(own_redis, op):
    core = core_for(own_redis.url)

    def call():
        return core.abort("t", b"x") if op == "abort" else core.next_abort(0)

    for _ in range(2):  # a failed subscription leaves the listener empty
        with pytest.raises(tovik.BrokerError):
            await call()
    own_redis.start()
    assert await call() in (False, None)
    if op == "next_abort":
        c = redis_py.Redis(port=own_redis.port)
        assert dict(c.pubsub_numsub(ABORT_CHANNEL))[ABORT_CHANNEL.encode()] == 1
        set_running(c, "t")
        assert await core.abort("t", b"x") is True
        assert await core.next_abort(2000) == "t"
        c.close()


LISTENER_SCRIPT = """
import asyncio, sys, time
import redis, tovik

url, port = sys.argv[1], int(sys.argv[2])
tovik.init_logging(False)
r = redis.Redis(port=port)

async def main():
    core = tovik.core.TovikCore({"redis_url": url, "queue_name": "q"})
    assert await core.next_abort(0) is None
    r.publish("tovik:q:abort:channel", b"\\xff bad")
    r.set("tovik:q:task:data:ok", b"p")
    r.sadd("tovik:q:index:running", "ok")
    await core.abort("ok", b"x")
    assert await core.next_abort(2000) == "ok"
    r.client_kill_filter(_type="pubsub")
    time.sleep(0.3)
    await core.next_abort(0)

asyncio.run(main())
"""


@pytest.mark.standalone_only
def test_listener_warns_of_unreadable_messages_and_of_a_lost_connection(redis_url, redis_server):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), NO_COLOR="1")
    env.pop("TOVIK_LOG", None)
    child = subprocess.run([sys.executable, "-c", LISTENER_SCRIPT, redis_url, str(redis_server.port)],
                           env=env, capture_output=True, text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    lines = child.stderr.splitlines()
    unreadable = [line for line in lines if "tovik unreadable abort message: " in line]
    lost = [line for line in lines if "tovik pub/sub connection to" in line and " lost; " in line]
    assert len(unreadable) == 1 and len(lost) == 1, child.stderr
    for line in unreadable + lost:
        assert " WARN _tovik_core: " in line


async def test_ids_nobody_takes_are_bounded_oldest_dropped(core, r):
    await listening(core)
    backlog = 10_000
    ids = [f"a{i}" for i in range(backlog + 50)]
    pipe = r.pipeline(transaction=False)
    for task_id in ids:
        pipe.publish(ABORT_CHANNEL, task_id)
    pipe.execute()
    # Forwarding ten thousand short messages takes a few milliseconds.
    await asyncio.sleep(scaled(1.0))
    got = []
    while (task_id := await core.next_abort(0)) is not None:
        got.append(task_id)
    # The newest ids, in order; the oldest made room.
    assert got == ids[-backlog:]
