"""Aborting jobs: while they run, before they run, while they wait."""

import asyncio

import pytest

import tovik
from tovik.testing import run_burst, running_worker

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
