"""What a worker does with a job: typed arguments, results, retries, dead
letters, timeouts, threads, the job's context and the lifecycle hooks."""

import asyncio
import dataclasses
import datetime as dt
import decimal
import enum
import json
import threading
import time
import typing
import uuid

import msgspec
import pytest

import tovik
from tovik.testing import run_burst, running_worker

pytestmark = pytest.mark.both_modes


class Colour(enum.Enum):
    RED = "red"


class Item(msgspec.Struct):
    name: str
    qty: int


@dataclasses.dataclass
class Box:
    items: list[Item]
    at: dt.datetime


class Totals(typing.TypedDict):
    count: int
    price: decimal.Decimal


@pytest.fixture(params=["json", "msgpack"])
def queue(redis_url, request):
    return tovik.Queue("w", url=redis_url, lanes=["high", "default"], default_lane="high", serializer=request.param)


async def test_arguments_and_results_keep_their_types(queue):
    seen = {}

    @queue.task
    async def ship(box: Box, who: uuid.UUID, colour: Colour, *extra: int, price: decimal.Decimal,
                   **notes: dt.date) -> Totals:
        seen.update(box=box, who=who, colour=colour, extra=extra, notes=notes, price=price)
        return {"count": sum(i.qty for i in box.items), "price": price}

    who = uuid.uuid4()
    box = Box([Item("a", 2), Item("b", 3)], dt.datetime(2031, 5, 6, 7, 8, tzinfo=dt.timezone.utc))
    job = await ship.enqueue(box, who, Colour.RED, 7, 8, price=decimal.Decimal("9.95"), due=dt.date(2031, 1, 1))
    await run_burst(queue)
    assert await job.result(timeout=5) == {"count": 5, "price": decimal.Decimal("9.95")}
    assert seen == {"box": box, "who": who, "colour": Colour.RED, "extra": (7, 8),
                    "notes": {"due": dt.date(2031, 1, 1)}, "price": decimal.Decimal("9.95")}
    assert await job.status() == tovik.Status.DONE
    # A handle from the id alone reads the value untyped.
    assert await queue.job(job.id).result(timeout=1) == {"count": 5, "price": "9.95"}


async def test_plain_functions_run_in_threads_with_the_job_context(queue):
    @queue.task(lane="default")
    def where(x: int) -> list[typing.Any]:
        job = tovik.current_job()
        return [threading.current_thread() is threading.main_thread(), job.task, job.tries, job.lane, x]

    @queue.task
    async def context() -> list[typing.Any]:
        job = tovik.current_job()
        return [job.id, job.tries, job.lane]

    thread_job = await where.enqueue(4)
    loop_job = await context.options(lane="default").enqueue()
    await run_burst(queue)
    assert await thread_job.result(timeout=5) == [False, where.name, 1, "default", 4]
    assert await loop_job.result(timeout=5) == [loop_job.id, 1, "default"]
    with pytest.raises(RuntimeError):
        tovik.current_job()


async def test_exception_retries_then_dead_letters_with_the_error(queue, r):
    calls = []

    @queue.task(retries=2, backoff=0.05)
    async def kaboom(n: int) -> None:
        calls.append(tovik.current_job().tries)
        raise ValueError(f"kaboom {n}")

    job = await kaboom.enqueue(7)
    async with running_worker(queue):
        with pytest.raises(tovik.TaskFailed) as failed:
            await job.result(timeout=10)
    assert calls == [1, 2, 3]
    error = failed.value
    assert (error.error_type, error.message, error.tries, error.dead) == ("ValueError", "kaboom 7", 3, True)
    assert "raise ValueError" in error.traceback
    assert await job.status() == tovik.Status.DEAD
    [dead] = await queue.dead_jobs()
    assert dead.job_id == job.id and dead.message == "kaboom 7"

    # Replayable: a fixed deployment runs it again.
    queue.runtime.tasks.pop(kaboom.name)

    @queue.task(name=kaboom.name)
    async def fixed(n: int) -> int:
        return n

    assert await queue.replay(job.id)
    await run_burst(queue)
    assert await job.result(timeout=5) == 7
    assert await queue.dead_jobs() == []


@pytest.mark.parametrize("sync", [False, True])
async def test_without_dead_letter_the_job_fails(queue, r, sync):
    if sync:
        def boom() -> None:
            raise KeyError("missing")
    else:
        async def boom() -> None:
            raise KeyError("missing")

    task = queue.task(dead_letter=False)(boom)
    job = await task.enqueue()
    await run_burst(queue)
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=5)
    assert (failed.value.error_type, failed.value.dead, failed.value.tries) == ("KeyError", False, 1)
    assert await job.status() == tovik.Status.FAILED
    assert r.zcard("tovik:w:index:dead") == 0


async def test_retry_runs_again_after_its_delay(queue, r):
    @queue.task(retries=1)
    async def flaky() -> int:
        tries = tovik.current_job().tries
        if tries == 1:
            raise tovik.Retry(delay=1.5)
        return tries

    job = await flaky.enqueue()
    await run_burst(queue)
    assert await job.status() == tovik.Status.SCHEDULED
    due = r.zscore("tovik:w:queues:delayed:high", job.id)
    assert due >= time.time_ns() // 1_000_000  # not yet due
    async with running_worker(queue):
        assert await job.result(timeout=10) == 2


async def test_retry_counts_against_retries(queue):
    @queue.task(retries=0, dead_letter=False)
    async def again() -> None:
        raise tovik.Retry(delay=0.01)

    job = await again.enqueue()
    await run_burst(queue)
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=5)
    assert failed.value.error_type == "tovik.Retry"


@pytest.mark.parametrize("sync", [False, True])
async def test_timeout_bounds_a_run(queue, sync):
    if sync:
        def slow() -> None:
            threading.Event().wait(5)
    else:
        async def slow() -> None:
            await asyncio.sleep(5)

    task = queue.task(timeout=0.2, dead_letter=False)(slow)
    job = await task.enqueue()
    await run_burst(queue)
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=5)
    assert failed.value.error_type == "TimeoutError"
    assert "timeout of 0.2 s" in failed.value.message


async def test_result_the_serializer_cannot_encode_fails_visibly(queue):
    @queue.task(dead_letter=False)
    async def opaque() -> typing.Any:
        return object()

    job = await opaque.enqueue()
    await run_burst(queue)
    with pytest.raises(tovik.TaskFailed, match="cannot be encoded"):
        await job.result(timeout=5)


async def test_hooks_run_around_the_worker(queue):
    events = []

    @queue.on_startup
    async def opened() -> None:
        events.append("startup")

    @queue.on_shutdown
    def closed() -> None:
        events.append("shutdown")

    @queue.task
    async def work() -> None:
        events.append("job")

    await work.enqueue()
    await run_burst(queue)
    assert events == ["startup", "job", "shutdown"]


async def test_result_envelope_layout(redis_url, r):
    queue = tovik.Queue("env", url=redis_url)

    @queue.task
    async def ok() -> dict[str, int]:
        return {"a": 1}

    @queue.task(dead_letter=False)
    async def bad() -> None:
        raise ValueError("no")

    good, failed = await ok.enqueue(), await bad.enqueue()
    await run_burst(queue)
    assert json.loads(r.get(f"tovik:env:task:results:{good.id}")) == {
        "status": "done", "value": {"a": 1}, "tries": 1, "task": ok.name}
    stored = json.loads(r.get(f"tovik:env:task:results:{failed.id}"))
    assert stored["status"] == "failed" and stored["error"] == "ValueError" and stored["message"] == "no"
    assert stored["tries"] == 1 and "Traceback" in stored["traceback"] and stored["task"] == bad.name


async def test_pickle_serializer_round_trips_python_objects(redis_url):
    queue = tovik.Queue("p", url=redis_url, serializer="pickle")

    @queue.task
    async def pair(a: complex, b: frozenset[int]) -> tuple[complex, frozenset[int]]:
        return a * 2, b

    @queue.task(dead_letter=False)
    def broken() -> None:
        raise OSError("disk")

    job, failed = await pair.enqueue(1j, frozenset({1})), await broken.enqueue()
    await run_burst(queue)
    assert await job.result(timeout=5) == (2j, frozenset({1}))
    assert [await job.status(), await failed.status()] == [tovik.Status.DONE, tovik.Status.FAILED]
    with pytest.raises(tovik.TaskFailed, match="disk"):
        await failed.result(timeout=5)


async def test_lanes_are_served_most_urgent_first(redis_url, r):
    queue = tovik.Queue("lanes", url=redis_url, lanes=["high", "default", "low"])
    order: list[str] = []

    @queue.task
    async def note(lane: str) -> None:
        order.append(lane)

    for lane in ("low", "default", "high"):
        for _ in range(3):
            await note.options(lane=lane).enqueue(lane)
    plain = await note.enqueue("default")  # the lane named "default" is the tasks' default
    assert r.xlen("tovik:lanes:queues:default") == 4
    await run_burst(queue, concurrency=1)
    assert order == ["high"] * 3 + ["default"] * 4 + ["low"] * 3
    assert await plain.status() == tovik.Status.DONE
