"""TovikCore.job_record: a job's whole record in one read, in every state a
job can be in, agreeing with the separate reads of a job that stands still."""

import asyncio
import contextlib
import time

import pytest

import tovik
from tovik.testing import run_burst, running_worker

pytestmark = pytest.mark.both_modes


def make_queue(url: str, gate: asyncio.Event) -> tovik.Queue:
    queue = tovik.Queue("rec", url=url, lanes=["high", "default"])

    @queue.task(name="add")
    async def add(a: int, b: int) -> int:
        return a + b

    @queue.task(name="fails", dead_letter=False)
    async def fails(x: int) -> int:
        raise ValueError(x)

    @queue.task(name="dies")
    async def dies(x: int) -> int:
        raise ValueError(x)

    @queue.task(name="waits")
    async def waits() -> None:
        await gate.wait()

    return queue


@contextlib.asynccontextmanager
async def job_in(state: str, queue: tovik.Queue):
    """Yields the id of a job left in `state` for the block."""
    tasks = queue.tasks
    if state == "queued":
        yield (await tasks["add"].enqueue(1, 2)).id
    elif state == "scheduled":
        yield (await tasks["add"].options(delay=600, lane="high").enqueue(1, 2)).id
    elif state == "running":
        job = await tasks["waits"].enqueue()
        async with running_worker(queue):
            await job.wait_for(tovik.Status.RUNNING, timeout=10)
            yield job.id  # the test opens the gate before the worker stops
    elif state in ("done", "failed", "dead"):
        name = {"done": "add", "failed": "fails", "dead": "dies"}[state]
        job = await (tasks[name].enqueue(1, 2) if name == "add" else tasks[name].enqueue(3))
        await run_burst(queue)
        yield job.id
    elif state == "aborted":
        job = await tasks["add"].options(delay=600).enqueue(1, 2)
        assert await job.abort("not needed")
        yield job.id
    else:
        yield "never-enqueued"


@pytest.mark.parametrize(("state", "status", "ending"), [
    ("queued", "queued", None),
    ("scheduled", "scheduled", None),
    ("running", "running", None),
    ("done", "complete", tovik.Status.DONE),
    ("failed", "complete", tovik.Status.FAILED),
    ("dead", "complete", tovik.Status.DEAD),
    ("aborted", "complete", tovik.Status.ABORTED),
    ("not_found", "not_found", None),
])
async def test_job_record_in_each_state(redis_url, state, status, ending):
    gate = asyncio.Event()
    queue = make_queue(redis_url, gate)
    core = queue.runtime.core
    try:
        async with job_in(state, queue) as job_id:
            record = await core.job_record(job_id)
            separate = (await core.status(job_id), await core.result(job_id), *await core.task_info(job_id),
                        await core.dead_get(job_id))
            gate.set()
    finally:
        gate.set()
    assert record == separate
    got_status, result, payload, tries, due_ms, dead = record
    assert got_status == status
    assert (result is not None) == (ending is not None)
    if ending is not None:
        assert queue.runtime.ending_status(result) is ending
    assert (payload is not None) == (status in ("queued", "scheduled", "running"))
    assert tries == (1 if state == "running" else 0)
    assert (due_ms > time.time() * 1000) == (state == "scheduled")
    assert (dead is not None) == (state == "dead")
    if dead is not None:
        assert (dead[0], dead[2]) == (job_id, result)
