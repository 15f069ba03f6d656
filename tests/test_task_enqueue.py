"""Enqueueing: arguments bound and encoded at the call, options, batches,
uniqueness, the synchronous forms and the stored payload."""

import asyncio
import dataclasses
import datetime as dt
import json
import threading
import time
import uuid

import pytest

import tovik
from tovik.testing import run_burst

pytestmark = pytest.mark.both_modes


@dataclasses.dataclass
class Point:
    x: int
    y: int


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("t", url=redis_url, lanes=["high", "default"], default_lane="high")


@pytest.fixture
def send(queue):
    @queue.task(name="send")
    async def send(to: str, subject: str, when: dt.datetime | None = None, *, tags: list[str] = []) -> str:
        return f"{to}:{subject}"

    return send


@pytest.mark.parametrize(
    ("args", "kwargs", "match"),
    [
        ((), {}, "missing a required argument: 'to'"),
        (("a", "b", None, "extra"), {}, "too many positional arguments"),
        (("a", "b"), {"cc": "c"}, "unexpected keyword argument 'cc'"),
        (("a", "b"), {"when": object()}, "argument 'when' cannot be encoded"),
        (("a", "b"), {"when": 5}, "'when'"),
        ((1, "b"), {}, "'to'"),
        (("a", "b"), {"tags": [1]}, "'tags'"),
    ],
)
async def test_bad_arguments_raise_at_the_call_and_enqueue_nothing(queue, send, r, args, kwargs, match):
    with pytest.raises(TypeError, match=match):
        await send.enqueue(*args, **kwargs)
    with pytest.raises(TypeError, match=match):
        send.call(*args, **kwargs)
    assert await queue.size() == 0
    assert r.keys("*") == []


@pytest.mark.parametrize(
    ("options", "error", "match"),
    [
        ({"lane": "low"}, ValueError, "lane 'low'"),
        ({"delay": -1}, ValueError, "delay"),
        ({"delay": "soon"}, TypeError, "delay"),
        ({"id": ""}, TypeError, "id"),
        ({"at": "tomorrow"}, TypeError, "at"),
        ({"delay": 1e20}, ValueError, "delay is too far"),
        ({"expires": float("inf")}, ValueError, "expires must be a finite"),
        ({"at": float("nan")}, ValueError, "at must be a finite"),
        ({"at": 1e300}, ValueError, "at is too far"),
        ({"id": "bad\ud800"}, ValueError, "UTF-8"),
    ],
)
def test_bad_options_raise(send, options, error, match):
    with pytest.raises(error, match=match):
        send.options(**options)


async def test_payload_layout(send, r):
    when = dt.datetime(2030, 1, 2, 3, 4, 5, tzinfo=dt.timezone.utc)
    job = await send.options(lane="default", id="j1").enqueue("a@x", subject="hi", when=when)
    assert (job.id, job.task, job.enqueued) == ("j1", "send", True)
    stored = json.loads(r.get("tovik:t:task:data:j1"))
    assert stored == {
        "task": "send",
        "args": {"to": "a@x", "subject": "hi", "when": "2030-01-02T03:04:05Z"},
        "lane": "default",
    }
    assert r.xlen("tovik:t:queues:default") == 1 and r.xlen("tovik:t:queues:high") == 0


async def test_delay_and_at_schedule_the_job(queue, send, r):
    before_ms = time.time_ns() // 1_000_000
    delayed = await send.options(delay=30).enqueue("a", "b")
    at = await send.options(at=dt.datetime.now(dt.timezone.utc) + dt.timedelta(hours=1)).enqueue("a", "b")
    assert await delayed.status() == tovik.Status.SCHEDULED
    info = await at.info()
    assert info.status == tovik.Status.SCHEDULED and info.task == "send"
    assert info.args == {"to": "a", "subject": "b"}
    assert info.scheduled_at is not None
    assert info.scheduled_at.timestamp() * 1000 >= before_ms + 3_500_000
    assert r.zscore("tovik:t:queues:delayed:high", delayed.id) >= before_ms + 30_000


async def test_id_makes_a_job_unique(queue, send):
    first = await send.options(id="welcome-42").enqueue("a", "b")
    second = await send.options(id="welcome-42").enqueue("c", "d")
    assert first.enqueued and not second.enqueued
    assert second.id == "welcome-42"
    await run_burst(queue)
    assert await first.result(timeout=5) == "a:b"
    # Finished, the id can be used again, and the old result does not leak
    # into the new job.
    third = await send.options(id="welcome-42").enqueue("e", "f")
    assert third.enqueued
    assert await third.status() == tovik.Status.QUEUED
    await run_burst(queue)
    assert await third.result(timeout=5) == "e:f"


async def test_enqueue_many_batches_calls(queue, send, r):
    @queue.task(name="point", lane="default")
    def point(p: Point) -> Point:
        return Point(p.y, p.x)

    calls = [send.call(f"to{i}", "s") for i in range(1500)]
    calls.append(point.call(Point(1, 2)))
    calls.append(send.options(id="dup").call("x", "y"))
    calls.append(send.options(id="dup").call("x", "y"))
    jobs = await queue.enqueue_many(calls)
    assert [j.enqueued for j in jobs[-2:]] == [True, False]
    assert r.xlen("tovik:t:queues:high") == 1501
    assert r.xlen("tovik:t:queues:default") == 1
    await run_burst(queue, concurrency=32)
    assert await jobs[1499].result(timeout=5) == "to1499:s"
    assert await jobs[1500].result(timeout=5) == Point(2, 1)
    assert await queue.enqueue_many([]) == []


async def test_enqueue_many_refuses_foreign_items(queue, send):
    other = tovik.Queue("other", url=queue.url)
    foreign = other.task(name="f")(lambda: None)
    with pytest.raises(TypeError):
        await queue.enqueue_many(["not a call"])
    with pytest.raises(ValueError, match="belongs to queue 'other'"):
        await queue.enqueue_many([send.call("a", "b"), foreign.call()])
    assert await queue.size() == 0


def test_sync_forms_work_without_a_loop_and_refuse_inside_one(redis_url):
    queue = tovik.Queue("sync", url=redis_url)

    @queue.task
    def double(x: int) -> int:
        return 2 * x

    results = []

    def producer():
        job = double.enqueue_sync(21)
        results.append(job)

    thread = threading.Thread(target=producer)
    thread.start()
    thread.join()
    [job] = results

    async def work():
        await run_burst(queue)
        with pytest.raises(RuntimeError, match="await"):
            double.enqueue_sync(1)

    asyncio.run(work())
    assert job.result_sync(timeout=5) == 42


async def test_result_of_unknown_job_and_timeout(queue, send):
    with pytest.raises(tovik.JobNotFound):
        await queue.job(uuid.uuid4().hex).result(timeout=5)
    assert await queue.job("nope").status() == tovik.Status.NOT_FOUND
    job = await send.enqueue("a", "b")
    with pytest.raises(TimeoutError):
        await job.result(timeout=0.2)


async def test_expired_job_is_dropped_unrun(queue, send):
    job = await send.options(expires=0.05).enqueue("a", "b")
    await asyncio.sleep(0.2)
    await run_burst(queue)
    assert await job.status() == tovik.Status.NOT_FOUND
    assert await queue.size() == 0
