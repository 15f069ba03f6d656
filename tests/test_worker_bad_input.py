"""Jobs a worker cannot run end dead-lettered with the reason, and the
worker carries on."""

import pytest

import tovik
from tovik.testing import run_burst


@pytest.fixture
def queue(redis_url):
    queue = tovik.Queue("b", url=redis_url)

    @queue.task(name="greet")
    async def greet(name: str, times: int = 1) -> str:
        return name * times

    return queue


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        (b"\xff\x00 not json", "PayloadError", "cannot be decoded by the json serializer"),
        (b"[1, 2]", "PayloadError", "cannot be decoded"),
        (b'{"args": {}}', "PayloadError", "task"),
        (b'{"task": "vanished", "args": {}}', "UnknownTask", "no task named 'vanished'"),
        (b'{"task": "greet", "args": {}}', "ArgumentsMismatch", "missing required field `name`"),
        (b'{"task": "greet", "args": {"name": "a", "loud": true}}', "ArgumentsMismatch", "unknown field `loud`"),
        (b'{"task": "greet", "args": {"name": "a", "times": "2"}}', "ArgumentsMismatch", "Expected `int`"),
        (b'{"task": "greet", "args": "name=a"}', "ArgumentsMismatch", "greet"),
    ],
)
async def test_unrunnable_jobs_are_dead_lettered_with_the_reason(queue, r, payload, error, message):
    assert await queue.runtime.core.enqueue("bad", payload)
    good = await queue.tasks["greet"].enqueue("ok")
    await run_burst(queue)
    bad = queue.job("bad")
    assert await bad.status() == tovik.Status.DEAD
    with pytest.raises(tovik.TaskFailed) as failed:
        await bad.result(timeout=5)
    assert failed.value.error_type == error and message in failed.value.message
    assert failed.value.dead
    assert r.hget("tovik:b:task:dead:bad", "payload") == payload
    assert await good.result(timeout=5) == "ok"


async def test_a_job_for_a_task_not_yet_deployed_runs_after_replay(queue):
    other = tovik.Queue("b", url=queue.url)
    later = other.task(name="later")(lambda x: x)
    job = await later.enqueue(3)
    await run_burst(queue)
    assert await job.status() == tovik.Status.DEAD

    @queue.task(name="later")
    def deployed(x: int) -> int:
        return x + 1

    assert await queue.replay(job.id)
    await run_burst(queue)
    assert await deployed.job(job.id).result(timeout=5) == 4


async def test_no_args_field_is_accepted_for_a_task_without_parameters(queue):
    @queue.task(name="ping")
    async def ping() -> str:
        return "pong"

    assert await queue.runtime.core.enqueue("p", b'{"task": "ping"}')
    await run_burst(queue)
    assert await queue.job("p").result(timeout=5) == "pong"
