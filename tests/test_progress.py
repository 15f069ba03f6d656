"""Job progress: reports from async and thread tasks, coalescing, the
record's life beside the result, and waiting for updates on the core's
shared pub/sub connection."""

import asyncio
import json
import math
import threading
import time

import pytest

import tovik
from tovik._progress import ProgressWriter
from tovik.testing import running_worker
from cores import core_for
from timing import eventually, scaled

pytestmark = pytest.mark.both_modes

# How far apart a job's writes are, at least: the bound on how many
# writes a tight loop of reports may cost.
MIN_INTERVAL_S = 0.2


def progress_key(job_id: str) -> str:
    return f"tovik:prog:task:progress:{job_id}"


def make_queue(url: str, **options) -> tovik.Queue:
    return tovik.Queue("prog", url=url, **options)


async def collect(job: tovik.Job, into: list) -> None:
    async for update in job.updates():
        into.append((update.fraction, update.message))


async def test_steps_of_an_async_task_reach_updates_and_progress(redis_url, r):
    queue = make_queue(redis_url)
    steps = [asyncio.Event() for _ in range(2)]

    @queue.task()
    async def resize(n: int) -> int:
        ctx = tovik.current_job()
        for i, step in enumerate(steps):
            ctx.set_progress(i / n, f"resized {i} of {n}")
            await step.wait()
        # The last report comes too soon after the one before to be written
        # at once: it goes out with the job's end.
        ctx.set_progress(0.9, "nearly")
        ctx.set_progress(1.0, "all done")
        return n

    job = await resize.enqueue(2)
    seen: list = []
    async with running_worker(queue):
        watcher = asyncio.create_task(collect(job, seen))
        await eventually(lambda: seen == [(0.0, "resized 0 of 2")], what="the first update")
        before = time.time()
        steps[0].set()
        await eventually(lambda: len(seen) == 2, what="the second update")
        current = await job.progress()
        assert (current.fraction, current.message) == (0.5, "resized 1 of 2")
        assert current.updated_at.tzinfo is not None and current.updated_at.timestamp() >= before - 1
        steps[1].set()
        assert await job.result(timeout=scaled(10)) == 2
        await asyncio.wait_for(watcher, scaled(10))
    # The first write of the last two may be taken over by the second before
    # a waiter reads it; the last is never lost.
    assert seen[:2] == [(0.0, "resized 0 of 2"), (0.5, "resized 1 of 2")]
    assert seen[2:] in ([(0.9, "nearly"), (1.0, "all done")], [(1.0, "all done")])
    stored = json.loads(r.get(progress_key(job.id)))
    assert (stored["fraction"], stored["message"]) == (1.0, "all done")
    assert isinstance(stored["updated_at"], float)
    # A job that has ended: its last update, and the end at once.
    late: list = []
    await asyncio.wait_for(collect(job, late), scaled(10))
    assert late == [(1.0, "all done")]


async def test_a_thread_task_reporting_in_a_tight_loop_is_coalesced(redis_url, r):
    queue = make_queue(redis_url)
    ps = r.pubsub()

    @queue.task()
    def crunch(n: int) -> float:
        ctx = tovik.current_job()
        started = time.monotonic()
        for i in range(n):
            ctx.set_progress(i / n, f"item {i}")
        ctx.set_progress(1.0, "last")
        return time.monotonic() - started

    job = await crunch.enqueue(20000)
    channel = f"tovik:prog:progress:channel:{job.id}"
    ps.subscribe(channel)
    assert ps.get_message(timeout=scaled(5))["type"] == "subscribe"
    async with running_worker(queue):
        took = await job.result(timeout=scaled(20))
    messages = []
    while (msg := ps.get_message(timeout=0.5)) is not None:
        messages.append(json.loads(msg["data"]))
    ps.close()
    assert messages and messages[-1]["message"] == "last"
    # One write at once, then at most one per interval, the trailing one
    # included.
    assert len(messages) <= 2 + took / MIN_INTERVAL_S
    fractions = [m["fraction"] for m in messages]
    assert fractions == sorted(fractions)
    assert (await job.progress()).message == "last"


@pytest.mark.parametrize(("result_ttl", "expiry"), [(300, "result"), (0, "gone"), (None, "none")])
async def test_the_record_expires_with_the_result(redis_url, r, result_ttl, expiry):
    queue = make_queue(redis_url, result_ttl=result_ttl)
    gate = asyncio.Event()

    @queue.task()
    async def step() -> None:
        tovik.current_job().set_progress(0.5, "half")
        await gate.wait()
        tovik.current_job().set_progress(0.8, "most")
        tovik.current_job().set_progress(0.9, "nearly")

    job = await step.enqueue()
    seen: list = []
    async with running_worker(queue):
        watcher = asyncio.create_task(collect(job, seen))
        await eventually(lambda: seen, what="the first update")
        # While it runs the record has an expiry of its own, far off.
        assert r.pttl(progress_key(job.id)) > 3600 * 1000
        gate.set()
        await asyncio.wait_for(watcher, scaled(10))
    # Not lost even where the finishing removed the record at once.
    assert seen[0] == (0.5, "half") and seen[-1] == (0.9, "nearly")
    key, result = progress_key(job.id), f"tovik:prog:task:results:{job.id}"
    if expiry == "gone":
        assert not r.exists(key) and await job.progress() is None
    elif expiry == "none":
        assert r.pttl(key) == -1 == r.pttl(result)
    else:
        assert abs(r.pttl(key) - r.pttl(result)) < 5000
    # A write that comes after the end is refused: nothing comes back.
    assert not await queue.runtime.core.set_progress(job.id, b'{"fraction":0.1}', 60_000)
    assert r.get(key) is None or json.loads(r.get(key))["message"] == "nearly"


async def test_updates_of_an_unknown_job_end_at_once(redis_url):
    queue = make_queue(redis_url)
    job = queue.job("never-enqueued")
    seen: list = []
    await asyncio.wait_for(collect(job, seen), scaled(10))
    assert seen == [] and await job.progress() is None


@pytest.mark.parametrize(("fraction", "message", "error"), [
    (-0.01, "", ValueError),
    (1.01, "", ValueError),
    (math.nan, "", ValueError),
    (math.inf, "", ValueError),
    ("0.5", "", TypeError),
    (True, "", TypeError),
    (0.5, b"bytes", TypeError),
    (0.5, "x" * 1001, ValueError),
])
async def test_bad_reports_raise_in_the_task_and_store_nothing(redis_url, r, fraction, message, error):
    queue = make_queue(redis_url)

    @queue.task()
    def report() -> str:
        try:
            tovik.current_job().set_progress(fraction, message)
        except Exception as e:
            return type(e).__name__
        return "accepted"

    job = await report.enqueue()
    async with running_worker(queue):
        assert await job.result(timeout=scaled(10)) == error.__name__
    assert not r.exists(progress_key(job.id))


@pytest.mark.standalone_only
async def test_all_waiters_of_a_process_share_one_connection(redis_url, r):
    queue = make_queue(redis_url)
    gate = threading.Event()

    @queue.task()
    def slow(i: int) -> None:
        tovik.current_job().set_progress(0.5, f"job {i}")
        gate.wait(scaled(20))

    jobs = [await slow.enqueue(i) for i in range(4)]
    seen: list[list] = [[] for _ in jobs]
    async with running_worker(queue, concurrency=4):
        watchers = [asyncio.create_task(collect(job, into)) for _ in range(3) for job, into in zip(jobs, seen)]
        await eventually(lambda: all(len(into) == 3 for into in seen), what="an update for every waiter")
        # Twelve waiters, one connection: each job's two channels once.
        carrying = [c for c in r.client_list() if int(c.get("sub", 0)) >= 2 * len(jobs)]
        assert len(carrying) == 1
        gate.set()
        await asyncio.wait_for(asyncio.gather(*watchers), scaled(20))
    assert all(into == [(0.5, f"job {i}")] * 3 for i, into in enumerate(seen))


@pytest.mark.standalone_only
async def test_a_write_that_fails_is_logged_not_raised(caplog):
    # Port 1: nothing listens there, so every write fails.
    writer = ProgressWriter(core_for("redis://127.0.0.1:1/0"), asyncio.get_running_loop())
    done = threading.Event()

    def task_thread() -> None:
        writer.report("j1", 0.5, "half")
        writer.report("j1", 0.75, "more")
        done.set()

    threading.Thread(target=task_thread).start()
    assert await asyncio.to_thread(done.wait, scaled(10))
    await asyncio.wait_for(writer.flush("j1"), scaled(20))
    failed = [r for r in caplog.records if "j1: its progress was not stored" in r.getMessage()]
    assert failed and all(r.levelname == "WARNING" for r in failed)
    assert not writer.jobs and not writer.inbox


@pytest.mark.standalone_only
async def test_updates_go_on_after_the_pubsub_connection_is_killed(redis_url, r):
    queue = make_queue(redis_url)
    gates = [asyncio.Event() for _ in range(2)]

    @queue.task()
    async def stepwise() -> None:
        for i, gate in enumerate(gates):
            tovik.current_job().set_progress((i + 1) / 3, f"step {i + 1}")
            await gate.wait()

    job = await stepwise.enqueue()
    seen: list = []
    async with running_worker(queue):
        watcher = asyncio.create_task(collect(job, seen))
        await eventually(lambda: seen, what="the first update")
        # Subscriptions are renewed; what was published meanwhile is read.
        assert r.client_kill_filter(_type="pubsub") >= 1
        gates[0].set()
        await eventually(lambda: len(seen) == 2, timeout=20, what="the update after the kill")
        gates[1].set()
        await asyncio.wait_for(watcher, scaled(20))
    assert [message for _, message in seen] == ["step 1", "step 2"]
