"""Job middleware: run around every job in declaration order, with the
job's context; the task's exceptions pass through it, and its own fail the
job as a task's would."""

import asyncio

import pytest

import tovik
from tovik.testing import run_burst, running_worker
from timing import eventually


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("m", url=redis_url, lanes=["high", "default"])


@pytest.mark.parametrize("sync", [False, True])
async def test_middleware_wraps_the_run_first_declared_outermost(queue, sync):
    events = []

    @queue.middleware
    async def outer(job: tovik.JobContext, call_next):
        events.append(("outer in", job.id, job.task, job.tries, job.lane, dict(job.headers)))
        assert tovik.current_job() is job
        result = await call_next()
        events.append(("outer out", result))
        return result + 1

    @queue.middleware
    class Inner:
        async def __call__(self, job, call_next):
            events.append(("inner in",))
            return await call_next() * 10

    if sync:
        def compute(n: int) -> int:
            events.append(("task", tovik.current_job().task))
            return n
    else:
        async def compute(n: int) -> int:
            events.append(("task", tovik.current_job().task))
            return n

    task = queue.task(name="compute")(compute)
    job = await task.options(lane="high", headers={"tenant": "acme"}).enqueue(4)
    await run_burst(queue)
    assert await job.result(timeout=5) == 41
    assert events == [
        ("outer in", job.id, "compute", 1, "high", {"tenant": "acme"}),
        ("inner in",),
        ("task", "compute"),
        ("outer out", 40),
    ]


async def test_task_exceptions_pass_through_middleware(queue):
    seen = []

    @queue.middleware
    async def report(job, call_next):
        try:
            return await call_next()
        except Exception as e:
            seen.append((job.task, job.tries, type(e).__name__))
            raise

    @queue.task(name="broken", retries=1, backoff=0.01)
    async def broken() -> None:
        raise ValueError("broken")

    @queue.task(name="flaky", retries=1, backoff=0.01)
    async def flaky() -> str:
        if tovik.current_job().tries == 1:
            raise tovik.Retry(delay=0.01)
        return "ok"

    failing, retried = await broken.enqueue(), await flaky.enqueue()
    async with running_worker(queue):
        with pytest.raises(tovik.TaskFailed) as failed:
            await failing.result(timeout=10)
        assert await retried.result(timeout=10) == "ok"
    assert (failed.value.error_type, failed.value.tries, failed.value.dead) == ("ValueError", 2, True)
    assert sorted(seen) == [("broken", 1, "ValueError"), ("broken", 2, "ValueError"), ("flaky", 1, "Retry")]


@pytest.mark.parametrize("where", ["before", "after"])
async def test_a_middleware_that_raises_fails_the_job_like_its_task(queue, where):
    ran = []

    @queue.middleware
    async def gate(job, call_next):
        if where == "after":
            await call_next()
        raise PermissionError(f"refused {job.task} on try {job.tries}")

    @queue.task(name="guarded", retries=1, backoff=0.01)
    async def guarded() -> int:
        ran.append(tovik.current_job().tries)
        return 1

    job = await guarded.enqueue()
    async with running_worker(queue):
        with pytest.raises(tovik.TaskFailed) as failed:
            await job.result(timeout=10)
    error = failed.value
    assert (error.error_type, error.message, error.tries, error.dead) == (
        "PermissionError", "refused guarded on try 2", 2, True)
    assert ran == ([] if where == "before" else [1, 2])


async def test_an_abort_reaches_the_task_through_middleware(queue):
    seen = []
    started = asyncio.Event()

    @queue.middleware
    async def watch(job, call_next):
        try:
            return await call_next()
        finally:
            seen.append(job.id)

    @queue.task(name="endless")
    async def endless() -> None:
        started.set()
        await asyncio.sleep(3600)

    job = await endless.enqueue()
    async with running_worker(queue):
        await eventually(started.is_set, what="the task's start")
        assert await job.abort(reason="enough")
        with pytest.raises(tovik.TaskAborted, match="enough"):
            await job.result(timeout=10)
    assert seen == [job.id]


class NeedsArguments:
    def __init__(self, dsn: str) -> None:
        self.dsn = dsn

    async def __call__(self, job, call_next):
        return await call_next()


def plain(job, call_next):
    return call_next()


@pytest.mark.parametrize(("middleware", "match"), [
    (plain, "middleware must be an async function"),
    ("report", "middleware must be an async function"),
    (NeedsArguments, "must be made with no arguments"),
])
def test_middleware_must_be_async(queue, middleware, match):
    with pytest.raises(TypeError, match=match):
        queue.middleware(middleware)
    instance = NeedsArguments("dsn")
    assert queue.middleware(instance) is instance
