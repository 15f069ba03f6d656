"""Job.wait_for: a test or a tool waits for a job's status without polling
itself, and a status the job can no longer reach ends the wait at once."""

from __future__ import annotations

import asyncio
import time

import pytest

import tovik
from tovik import Status
from tovik.testing import run_burst, running_worker
from timing import scaled


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("waits", url=redis_url)


async def test_waits_for_running_then_for_the_end(queue):
    release = asyncio.Event()

    @queue.task
    async def hold() -> str:
        await release.wait()
        return "released"

    job = await hold.enqueue()
    async with running_worker(queue):
        assert await job.wait_for(Status.RUNNING, timeout=scaled(10)) is Status.RUNNING
        release.set()
        # Any of several; strings name statuses as well.
        assert await job.wait_for("done", Status.FAILED, timeout=scaled(10)) is Status.DONE
    assert await job.result(timeout=1) == "released"


@pytest.mark.parametrize(("fails", "wanted", "ended"), [
    (False, (Status.RUNNING,), Status.DONE),
    (True, (Status.DONE,), Status.DEAD),
    (True, (Status.RUNNING, Status.ABORTED), Status.DEAD),
])
async def test_a_finished_job_ends_the_wait_for_a_status_it_cannot_reach(queue, fails, wanted, ended):
    @queue.task
    async def work() -> None:
        if fails:
            raise RuntimeError("boom")

    job = await work.enqueue()
    await run_burst(queue)
    started = time.monotonic()
    with pytest.raises(tovik.StatusUnreachable) as unreachable:
        await job.wait_for(*wanted, timeout=scaled(30))
    assert time.monotonic() - started < scaled(5)
    assert (unreachable.value.status, unreachable.value.wanted) == (ended, frozenset(wanted))
    assert f"Job {job.id} finished as {ended}" in str(unreachable.value)


async def test_a_job_that_stays_put_times_out(queue):
    @queue.task
    async def later() -> None: ...

    job = await later.options(delay=3600).enqueue()
    with pytest.raises(TimeoutError, match=f"Job {job.id} is still scheduled, not running"):
        await job.wait_for(Status.RUNNING, timeout=0.2)
    # Waiting for a final status only goes through the result channel.
    with pytest.raises(TimeoutError):
        await job.wait_for(Status.DONE, timeout=0.2)


async def test_unknown_ids_and_bad_arguments(queue):
    missing = queue.job("never-enqueued")
    with pytest.raises(tovik.JobNotFound):
        await missing.wait_for(Status.RUNNING, timeout=1)
    assert await missing.wait_for(Status.NOT_FOUND, timeout=1) is Status.NOT_FOUND
    with pytest.raises(TypeError, match="at least one status"):
        await missing.wait_for()
    with pytest.raises(ValueError, match="'started'"):
        await missing.wait_for("started")
    with pytest.raises(ValueError, match="timeout"):
        await missing.wait_for(Status.DONE, timeout=-1)
