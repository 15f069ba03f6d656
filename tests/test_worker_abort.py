"""Aborting jobs: while they run, before they run, while they wait."""

import asyncio
import time

import pytest

import tovik
from tovik.testing import run_burst, running_worker
from timing import eventually, scaled

pytestmark = pytest.mark.both_modes

@pytest.fixture
def queue(redis_url):
    return tovik.Queue("a", url=redis_url)


@pytest.mark.parametrize("sync", [False, True])
async def test_abort_cancels_a_running_job(queue, sync):
    started = asyncio.Event()
    loop = asyncio.get_running_loop()
    if sync:
        import threading

        release = threading.Event()

        def long() -> None:
            loop.call_soon_threadsafe(started.set)
            release.wait(10)
    else:
        async def long() -> None:
            started.set()
            await asyncio.sleep(30)

    task = queue.task(name="long")(long)
    job = await task.enqueue()
    async with running_worker(queue):
        await asyncio.wait_for(started.wait(), 10)
        assert await job.status() == tovik.Status.RUNNING
        assert await job.abort("changed my mind")
        with pytest.raises(tovik.TaskAborted):
            await job.result(timeout=10)
        if sync:
            release.set()
    assert await job.status() == tovik.Status.ABORTED
    assert not await job.abort()  # finished: nothing to abort


async def test_aborted_running_job_keeps_the_reason(queue):
    started = asyncio.Event()

    @queue.task
    async def long() -> None:
        started.set()
        await asyncio.sleep(30)

    job = await long.enqueue()
    async with running_worker(queue):
        await asyncio.wait_for(started.wait(), 10)
        await job.abort("changed my mind")
        with pytest.raises(tovik.TaskAborted) as aborted:
            await job.result(timeout=10)
    assert aborted.value.reason == "changed my mind"


async def test_abort_reaches_a_running_job_after_the_listener_lost_its_connection(queue, r):
    started = asyncio.Event()

    @queue.task
    async def long() -> None:
        started.set()
        await asyncio.sleep(30)

    job = await long.enqueue()
    async with running_worker(queue):
        await asyncio.wait_for(started.wait(), 10)
        core = queue.runtime.core
        await eventually(lambda: core.abort_confirmations == 1, what="the abort listener")
        r.client_kill_filter(_type="pubsub")
        # Renewed by the same core, which the listener keeps using.
        await eventually(lambda: core.abort_confirmations == 2, what="the renewed subscription")
        await job.abort("after the loss")
        with pytest.raises(tovik.TaskAborted) as aborted:
            await job.result(timeout=scaled(10))
    assert aborted.value.reason == "after the loss"


async def test_job_aborted_before_it_runs_is_not_run(queue):
    ran = []

    @queue.task
    async def never() -> None:
        ran.append(1)

    job = await never.enqueue()
    assert await job.abort("too late")
    await run_burst(queue)
    assert ran == []
    assert await job.status() == tovik.Status.ABORTED
    with pytest.raises(tovik.TaskAborted) as aborted:
        await job.result(timeout=5)
    assert aborted.value.reason == "too late"


async def test_abort_of_a_delayed_job_finishes_it_at_once(queue):
    @queue.task
    async def later() -> None: ...

    job = await later.options(delay=60).enqueue()
    assert await job.abort("no longer needed")
    with pytest.raises(tovik.TaskAborted) as aborted:
        await job.result(timeout=5)
    assert aborted.value.reason == "no longer needed"
    assert await queue.size() == 0


async def test_abort_of_a_queued_job_ends_it_at_once_and_no_late_worker_runs_it(redis_url, r):
    # Results, and so any mark an abort leaves, live one second here; the
    # worker comes after both are gone, as after a backlog or downtime.
    queue = tovik.Queue("a", url=redis_url, result_ttl=1.0)
    ran = []

    @queue.task
    async def never() -> None:
        ran.append(1)

    job = await never.enqueue()
    other = await never.enqueue()
    assert await job.abort("too late")
    assert await job.status() == tovik.Status.ABORTED
    with pytest.raises(tovik.TaskAborted) as aborted:
        await job.result(timeout=0.5)
    assert aborted.value.reason == "too late"
    assert await other.status() == tovik.Status.QUEUED

    deadline = time.monotonic() + scaled(5)
    while r.exists(*(f"tovik:a:task:{kind}:{job.id}" for kind in ("results", "abort", "data"))):
        assert time.monotonic() < deadline, "the job's keys did not expire"
        await asyncio.sleep(0.05)
    await run_burst(queue)
    assert ran == [1]  # the other job only
    assert r.xlen("tovik:a:queues:default") == 0
    assert r.xpending("tovik:a:queues:default", "workers")["pending"] == 0
