"""The worker's heartbeat: its key, its timing, the protection it gives to
the entries a worker holds, the trimming of the results index, and its
recovery after Redis comes back."""

import asyncio
import time

import pytest
import redis as redis_py

from test_worker_lifecycle import child_config, finish, records, spawn_worker
from cores import core_for as core_for_queue
from timing import eventually

pytestmark = pytest.mark.both_modes

Q = "tovik:q"


def core_for(url, worker_id, **extra):
    settings = {"priorities": ["default"], "poll_block_ms": 100, "idle_timeout_ms": 400, "concurrency": 2}
    return core_for_queue(url, worker_id=worker_id, **{**settings, **extra})


def health(worker_id):
    return f"{Q}:health:{worker_id}"


STREAM = f"{Q}:queues:default"


async def next_beat(r, key, timeout=2.0):
    """Waits until the key's time to live goes up again, which only a
    rewrite does."""
    last = [r.pttl(key)]

    def rewritten():
        now = r.pttl(key)
        went_up = now > last[0]
        last[0] = now
        return went_up

    await eventually(rewritten, timeout, what="a beat")


class Gated:
    """A task callback whose tasks wait for the gate; records who ran."""

    def __init__(self):
        self.gate = asyncio.Event()
        self.order = []

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id, tries)

    async def _run(self, task_id, tries):
        self.order.append((task_id, tries))
        await self.gate.wait()
        return (0, b"ok", 0, "t")


@pytest.mark.parametrize(
    "info, idle_text, busy_text",
    [
        (None, "hb1 running=0", "hb1 running=2"),
        ("web-1 pid=42 – ü", "web-1 pid=42 – ü", "web-1 pid=42 – ü"),
        ("", "", ""),
    ],
    ids=["generated", "info", "empty-info"],
)
async def test_key_text_and_lifetime(redis_url, r, info, idle_text, busy_text):
    core = core_for(redis_url, "hb1")
    tasks = Gated()
    run = asyncio.ensure_future(core.run(tasks, info))
    try:
        await eventually(lambda: r.exists(health("hb1")))
        assert r.get(health("hb1")).decode() == idle_text
        assert 0 < r.pttl(health("hb1")) <= 400

        await core.enqueue("a", b"x")
        await core.enqueue("b", b"x")
        await eventually(lambda: len(tasks.order) == 2)
        await next_beat(r, health("hb1"))
        assert r.get(health("hb1")).decode() == busy_text
        assert 0 < r.pttl(health("hb1")) <= 400

        core.stop()
        # During the drain the worker stays visible.
        await asyncio.sleep(0.05)
        assert r.exists(health("hb1")) == 1
    finally:
        core.stop()
        tasks.gate.set()
    assert await asyncio.wait_for(run, 5) == ()
    assert r.exists(health("hb1")) == 0
    assert r.keys(f"{Q}:health:*") == []


def beat_times(port, seconds):
    """Server-side times of the heartbeat's pipelines over a while, read
    from MONITOR so that a slow test process does not blur them. Only the
    heartbeat trims the results index, so that command marks a beat."""
    client = redis_py.Redis(port=port)
    times = []
    deadline = time.monotonic() + seconds
    with client.monitor() as m:
        for cmd in m.listen():
            if cmd["command"].upper().startswith("ZREMRANGEBYSCORE") and "index:results" in cmd["command"]:
                times.append(cmd["time"])
            if time.monotonic() > deadline:
                break
    client.close()
    return times


# A third of 900 ms must be told apart from 900 ms; for the tiny timeouts what
# matters is a steady pace of about 100 ms rather than beating without pause.
@pytest.mark.parametrize("idle_timeout_ms, low, high", [(900, 0.27, 0.4), (1, 0.09, 0.2), (0, 0.09, 0.2)])
async def test_beat_interval(own_redis, idle_timeout_ms, low, high):
    own_redis.start()
    core = core_for(own_redis.url, "hb2", idle_timeout_ms=idle_timeout_ms, poll_block_ms=100)
    run = asyncio.ensure_future(core.run(Gated()))
    try:
        times = await asyncio.to_thread(beat_times, own_redis.port, high * 3.5)
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()

    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(gaps) >= 2, times
    for gap in gaps:
        assert low <= gap <= high, gaps


async def test_held_entries_are_not_taken_over_by_another_live_worker(redis_url, r):
    """A task that runs for three idle timeouts, and two tasks fetched ahead
    and waiting behind it, stay with their worker: the second worker scans for
    stale entries all the while and takes none."""
    owner = core_for(redis_url, "owner", concurrency=1, prefetch=3, idle_timeout_ms=600)
    other = core_for(redis_url, "other", concurrency=1, idle_timeout_ms=600)
    for task_id in ("long", "next1", "next2"):
        await owner.enqueue(task_id, b"x")

    mine, theirs = Gated(), Gated()
    theirs.gate.set()
    run_owner = asyncio.ensure_future(owner.run(mine))
    await eventually(lambda: mine.order == [("long", 1)])
    run_other = asyncio.ensure_future(other.run(theirs))

    max_idle = 0
    try:
        deadline = time.monotonic() + 1.8
        while time.monotonic() < deadline:
            pending = r.xpending_range(STREAM, "workers", "-", "+", 10)
            assert len(pending) == 3
            for p in pending:
                assert p["consumer"] == b"owner"
                assert p["times_delivered"] == 1
                max_idle = max(max_idle, p["time_since_delivered"])
            await asyncio.sleep(0.02)
        # The generated text counts running tasks, not those fetched ahead.
        assert r.get(health("owner")) == b"owner running=1"
        assert theirs.order == []
    finally:
        mine.gate.set()
    await eventually(lambda: len(mine.order) == 3)
    owner.stop()
    other.stop()
    assert await asyncio.wait_for(run_owner, 5) == ()
    assert await asyncio.wait_for(run_other, 5) == ()

    assert max_idle < 600
    assert mine.order == [("long", 1), ("next1", 1), ("next2", 1)]
    assert theirs.order == []
    assert r.xpending(STREAM, "workers")["pending"] == 0


async def test_beat_trims_expired_members_of_the_results_index(redis_url, r):
    now_ms = time.time_ns() // 1_000_000
    index = f"{Q}:index:results"
    r.zadd(index, {"expired": 1000, "just-now": now_ms - 1, "later": now_ms + 10_000_000})
    r.set(f"{Q}:task:results:later", b"r")
    core = core_for(redis_url, "hb3", burst=True)
    assert await asyncio.wait_for(core.run(Gated()), 5) == ()
    assert r.zrange(index, 0, -1) == [b"later"]
    assert r.get(f"{Q}:task:results:later") == b"r"


async def test_heartbeat_comes_back_after_redis_restarts(own_redis):
    """The beats go over the reconnecting connection: beats fail while Redis
    is away and the key reappears once it is back, while the task keeps
    running. The producer is told not to wait for Redis, so the run drains
    and then fails."""
    own_redis.start()
    url = own_redis.url
    r = redis_py.Redis(port=own_redis.port)
    await core_for(url, "enqueuer").enqueue("slow", b"1.6")
    proc = spawn_worker(child_config(url, worker_id="hb4", idle_timeout_ms=400, concurrency=1, prefetch=1,
                                     reconnect_timeout_ms=0))
    try:
        assert proc.stdout.readline().split() == ["run", "slow", "1"]
        own_redis.stop()
        await asyncio.sleep(0.6)  # longer than a beat interval
        own_redis.start()  # empty: nothing was saved
        await eventually(lambda: r.get(health("hb4")) == b"hb4 running=1", timeout=2.0)
        assert 0 < r.pttl(health("hb4")) <= 400
        assert proc.poll() is None
    finally:
        out, err = finish(proc)

    assert out == ["raised BrokerError True"]
    warns = [text for level, _, text in records(err) if level == "WARN"]
    assert warns and all(w.startswith("tovik heartbeat failed: ") for w in warns), warns
    # The task in hand ended over the restored connection, but the server
    # came back without its entry: an outcome is written only while the
    # worker holds the entry it ran.
    errors = [text for level, _, text in records(err) if level == "ERROR"]
    assert any(e.startswith("tovik failed to finalize slow: ") for e in errors), errors
    assert r.exists(f"{Q}:task:results:slow") == 0
    assert r.exists(health("hb4")) == 0
    r.close()
