"""A running job belongs to the one delivery that runs it: Redis going away
under running jobs, and replies lost on the way back, neither start a job a
second time nor lose or double an outcome or a try."""

import asyncio
import time

import pytest
import redis as redis_py

import tovik
from fault_proxy import FaultProxy
from tovik.testing import RedisServer
from timing import eventually, scaled

Q = "tovik:q"
STREAM = f"{Q}:queues:default"
IDLE_MS = 2000


def config(url, worker_id, **extra):
    return {"redis_url": url, "queue_name": "q", "worker_id": worker_id, "poll_block_ms": 100,
            "idle_timeout_ms": IDLE_MS, **extra}


async def holds_for(check, seconds):
    """The condition holds all the while."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert check()
        await asyncio.sleep(0.05)


def enqueue_raw(r, task_id, payload=b"p"):
    r.set(f"{Q}:task:data:{task_id}", payload)
    r.xadd(STREAM, {"task_id": task_id, "enqueue_time": int(time.time() * 1000)})


class Runs:
    """Records every run as (task id, tries); a task waits for its gate, if
    it has one, and `on_start` sees each start."""

    def __init__(self, gated=(), on_start=None):
        self.runs = []
        self.gates = {t: asyncio.Event() for t in gated}
        self.on_start = on_start

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id, tries)

    async def _run(self, task_id, tries):
        self.runs.append((task_id, tries))
        if self.on_start is not None:
            self.on_start(task_id)
        if task_id in self.gates:
            await self.gates[task_id].wait()
        return (0, b"by " + task_id.encode(), 0, "t")


def settled(r, ids):
    return (all(r.exists(f"{Q}:task:results:{t}") for t in ids) and r.xpending(STREAM, "workers")["pending"] == 0
            and r.scard(f"{Q}:index:running") == 0)


@pytest.fixture
def aof_redis():
    """A private server that keeps its data across a stop, as a persistent
    deployment does."""
    srv = RedisServer(appendonly=True).start()
    yield srv
    srv.close()


async def outage(server, seconds):
    server.stop()
    await asyncio.sleep(seconds)
    server.start()


async def test_an_outage_longer_than_the_idle_timeout_starts_no_running_job_again(aof_redis):
    """Redis away for longer than the idle timeout while two workers each run
    a long job: every heartbeat key has expired and every entry looks idle
    when it comes back, yet neither worker takes back its own job nor the
    other's. The idle timeout is long beside the producer's reconnect back-off
    (at most 1 s), so that the producer is back before the next beat."""
    idle_ms = 6000
    r = redis_py.Redis(port=aof_redis.port)
    cores = {w: tovik.core.TovikCore(config(aof_redis.url, w, concurrency=1, prefetch=1, idle_timeout_ms=idle_ms))
             for w in ("a", "b")}
    tasks = {w: Runs(gated=["long-a", "long-b"]) for w in cores}
    runs = {}
    for w in ("a", "b"):
        enqueue_raw(r, f"long-{w}")
        runs[w] = asyncio.ensure_future(cores[w].run(tasks[w]))
        await eventually(lambda: tasks[w].runs == [(f"long-{w}", 1)])
    try:
        await outage(aof_redis, idle_ms / 1000 + 2)
        r = redis_py.Redis(port=aof_redis.port)
        # Long enough for the producers to come back and scan again.
        await holds_for(lambda: tasks["a"].runs == [("long-a", 1)] and tasks["b"].runs == [("long-b", 1)], 3)
        owners = {p["consumer"] for p in r.xpending_range(STREAM, "workers", "-", "+", 10)}
        assert owners == {b"a", b"b"}
    finally:
        for t in tasks.values():
            for gate in t.gates.values():
                gate.set()
    await eventually(lambda: settled(r, ["long-a", "long-b"]), timeout=10)
    for core in cores.values():
        core.stop()
    for run in runs.values():
        assert await asyncio.wait_for(run, scaled(10)) == ()
    assert r.get(f"{Q}:task:results:long-a") == b"by long-a"
    r.close()


async def test_outcomes_of_jobs_that_ended_while_redis_was_away_are_written_once_it_is_back(aof_redis):
    """Three jobs end while Redis is away: their outcomes are written when it
    comes back, before the job fetched ahead of them starts, and none runs
    again."""
    r = redis_py.Redis(port=aof_redis.port)
    ended = ["t1", "t2", "t3"]
    written_at_start = {}

    def on_start(task_id):
        if task_id == "next":
            with redis_py.Redis(port=aof_redis.port) as check:
                written_at_start[task_id] = [bool(check.exists(f"{Q}:task:results:{t}")) for t in ended]

    tasks = Runs(gated=ended, on_start=on_start)
    core = tovik.core.TovikCore(config(aof_redis.url, "w", concurrency=3, prefetch=4))
    for t in ended + ["next"]:
        enqueue_raw(r, t)
    run = asyncio.ensure_future(core.run(tasks))
    try:
        await eventually(lambda: sorted(tasks.runs) == [(t, 1) for t in ended])
        await eventually(lambda: r.xpending(STREAM, "workers")["pending"] == 4)
        aof_redis.stop()
        for gate in tasks.gates.values():
            gate.set()
        await asyncio.sleep(1.5 * IDLE_MS / 1000)
        aof_redis.start()
        r = redis_py.Redis(port=aof_redis.port)
        await eventually(lambda: settled(r, ended + ["next"]), timeout=10)
        await holds_for(lambda: len(tasks.runs) == 4, 1.5 * IDLE_MS / 1000)
    finally:
        for gate in tasks.gates.values():
            gate.set()
        core.stop()
    assert await asyncio.wait_for(run, scaled(10)) == ()
    assert sorted(tasks.runs) == [("next", 1)] + [(t, 1) for t in ended]
    assert written_at_start == {"next": [True, True, True]}
    for t in ended:
        assert r.get(f"{Q}:task:results:{t}") == b"by " + t.encode()
        assert r.exists(f"{Q}:task:retry:{t}", f"{Q}:task:pickup:{t}") == 0
    r.close()


def bulk(word):
    return b"$%d\r\n%s\r\n" % (len(word), word.encode())


def pickup_of(task_id):
    # The pickup is the one request that counts the try; it alone carries
    # the pickup record's lifetime.
    return lambda data: bulk(task_id) in data and bulk("86400000") in data


def finish_of(task_id):
    # The finishing of a completed task publishes its result.
    return lambda data: bulk(task_id) in data and bulk("PUBLISH") in data


@pytest.mark.parametrize("marks, forward", [
    (pickup_of("t1"), True),    # the pickup ran; its reply is lost
    (finish_of("t1"), False),   # the final write never reached the server
    (finish_of("t1"), True),    # the final write ran; its reply is lost
], ids=["pickup-reply-lost", "finish-lost", "finish-reply-lost"])
async def test_a_lost_connection_costs_no_try_and_no_second_run(redis_url, r, marks, forward):
    with FaultProxy(int(redis_url.rsplit(":", 1)[1].split("/")[0])) as proxy:
        url = proxy.add_route("w")
        proxy.lose_at("w", marks, forward)
        core = tovik.core.TovikCore(config(url, "w", concurrency=1, prefetch=1))
        tasks = Runs()
        run = asyncio.ensure_future(core.run(tasks))
        try:
            # A first job loads the scripts, so that the cut hits a request
            # the server runs.
            enqueue_raw(r, "t0")
            await eventually(lambda: settled(r, ["t0"]))
            enqueue_raw(r, "t1", b"one")
            await eventually(lambda: proxy.faults["lost at a request"] == 1)
            await eventually(lambda: settled(r, ["t0", "t1"]), timeout=10)
            # Past the idle timeout: nothing comes back for a second run.
            await holds_for(lambda: len(tasks.runs) == 2, 1.5 * IDLE_MS / 1000)
        finally:
            core.stop()
        assert await asyncio.wait_for(run, scaled(10)) == ()
    assert tasks.runs == [("t0", 1), ("t1", 1)]
    assert r.get(f"{Q}:task:results:t1") == b"by t1"
    assert r.exists(f"{Q}:task:retry:t1", f"{Q}:task:pickup:t1", f"{Q}:task:data:t1") == 0


async def test_a_worker_whose_beats_are_held_up_does_not_take_back_its_own_job(redis_url, r):
    """The worker's beats and writes stall for longer than the idle timeout
    (its connection silent, as behind a dead NAT entry) while its producer
    goes on scanning for stale entries: the job it runs looks stale under its
    own name, and stays its one run."""
    with FaultProxy(int(redis_url.rsplit(":", 1)[1].split("/")[0])) as proxy:
        core = tovik.core.TovikCore(config(proxy.add_route("w"), "w", concurrency=2, prefetch=2))
        tasks = Runs(gated=["long"])
        run = asyncio.ensure_future(core.run(tasks))
        try:
            await eventually(lambda: proxy.connections("w") == 2)
            enqueue_raw(r, "long")
            await eventually(lambda: tasks.runs == [("long", 1)])
            # The producer's connection opens first; the other carries the
            # beats.
            proxy.freeze("w", 1)
            await eventually(
                lambda: r.xpending_range(STREAM, "workers", "-", "+", 1)[0]["time_since_delivered"] > IDLE_MS)
            await asyncio.sleep(0.5)
            proxy.thaw("w", 1)
            await holds_for(lambda: tasks.runs == [("long", 1)], 1.0), tasks.runs
        finally:
            tasks.gates["long"].set()
        await eventually(lambda: settled(r, ["long"]))
        core.stop()
        assert await asyncio.wait_for(run, scaled(10)) == ()
    assert tasks.runs == [("long", 1)]


async def test_two_runs_of_one_job_in_one_worker_each_end_with_their_own_outcome(redis_url):
    """A job taken over by another worker and back may run twice in one
    worker for a moment: each run ends as itself, not as the other's."""
    from tovik._worker import Worker

    queue = tovik.Queue("q", url=redis_url)
    gate = asyncio.Event()

    # A second try is allowed: without it the second run would be taken for
    # a run whose worker died, and end before it starts.
    @queue.task(retries=1)
    async def slow(n: int) -> int:
        await gate.wait()
        return n

    worker = Worker(queue.runtime, concurrency=2, burst=False, shutdown_timeout=1.0, handle_signals=False,
                    prefetch=None, info=None, threads=None, poll_interval=0.5)
    payload = queue.runtime.serializer.encode_payload(slow.name, {"n": 7}, "default")
    first = asyncio.ensure_future(worker._execute("j", payload, 1, False))
    second = asyncio.ensure_future(worker._execute("j", payload, 2, False))
    await eventually(lambda: len(worker._running) == 2)
    gate.set()
    outcomes = await asyncio.gather(first, second)
    assert [o[0] for o in outcomes] == [0, 0]
    assert [(e.value, e.tries) for e in map(queue.runtime.decode_ending, (o[1] for o in outcomes))] == [(7, 1), (7, 2)]
    assert not worker._running
