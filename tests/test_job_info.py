"""A finished job tells its task and its tries the same way to every reader:
`Job.info`, `tovik job` and the dashboard (both through `describe_job`)."""

from __future__ import annotations

import json

import pytest

import tovik
from tovik._ops._jobs import describe_job
from tovik._ops._target import target_of
from tovik.testing import running_worker
from timing import scaled


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("info", url=redis_url)


async def read_both(queue: tovik.Queue, job_id: str) -> tuple[tuple[object, ...], tuple[object, ...]]:
    info = await queue.job(job_id).info()   # a handle that knows no task name
    report = await describe_job(target_of(queue), job_id)
    return (str(info.status), info.task, info.tries), (report.status, report.task, report.tries)


# An aborted job that never ran took no tries.
@pytest.mark.parametrize(("ending", "tries"), [("done", 2), ("dead", 2), ("aborted", 0)])
async def test_a_finished_job_shows_its_task_and_tries_everywhere(queue, ending, tries):
    @queue.task(name="flaky", retries=1, backoff=0.01)
    async def flaky() -> str:
        if tovik.current_job().tries == 1 or ending == "dead":
            raise RuntimeError("not yet")
        return "ok"

    if ending == "aborted":
        job = await flaky.options(delay=3600).enqueue()
        assert await queue.job(job.id).abort("changed my mind")
    else:
        job = await flaky.enqueue()
    async with running_worker(queue):
        await job.wait_for(tovik.Status(ending), timeout=scaled(10))
    info, report = await read_both(queue, job.id)
    assert info == report == (ending, "flaky", tries)


async def test_results_stored_without_a_task_name_still_read(queue, r):
    # As a worker of an earlier version stored them.
    r.set("tovik:info:task:results:old", json.dumps({"status": "done", "value": 5, "tries": 3}))
    r.set("tovik:info:task:results:older", json.dumps({"status": "failed", "error": "E", "message": "m"}))
    assert await read_both(queue, "old") == (("done", None, 3), ("done", None, 3))
    assert await read_both(queue, "older") == (("failed", None, 0), ("failed", None, 0))
    assert await queue.job("old").result(timeout=1) == 5
