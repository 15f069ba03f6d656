"""Enqueueing by task name, from code that does not import the task: the
producer checks only what it can, the worker checks the rest."""

from __future__ import annotations

import pytest

import tovik
from tovik.testing import run_burst

LANES = ["high", "default", "low"]


@pytest.fixture
def producer(redis_url):
    """A web service's queue: the same Redis and lanes, no task code."""
    return tovik.Queue("mail", url=redis_url, lanes=LANES)


@pytest.fixture
def worker_queue(redis_url):
    queue = tovik.Queue("mail", url=redis_url, lanes=LANES)

    @queue.task(name="send_email", lane="low")
    async def send_email(to: str, subject: str = "hello") -> str:
        return f"{to}: {subject}"

    return queue


async def test_a_job_enqueued_by_name_runs_with_the_options_given(producer, worker_queue, r):
    job = await producer.enqueue_by_name("send_email", {"to": "a@example.com", "subject": "hi"})
    assert (job.task, job.enqueued) == ("send_email", True)
    # The producer does not know the task's lane: the queue's default it is.
    assert r.xlen("tovik:mail:queues:default") == 1
    later = await producer.enqueue_by_name("send_email", {"to": "b@example.com"}, lane="high", id="welcome-b",
                                           delay=3600)
    again = await producer.enqueue_by_name("send_email", {"to": "c@example.com"}, id="welcome-b")
    assert (later.enqueued, again.enqueued) == (True, False)
    assert r.zcard("tovik:mail:queues:delayed:high") == 1
    await run_burst(worker_queue)
    assert await job.result(timeout=5) == "a@example.com: hi"
    assert await later.status() == tovik.Status.SCHEDULED


@pytest.mark.parametrize(("task", "args", "error"), [
    ("send_email", {"to": 1}, "ArgumentsMismatch"),
    ("send_email", {"subject": "no recipient"}, "ArgumentsMismatch"),
    ("send_mail", {"to": "a@example.com"}, "UnknownTask"),
])
async def test_the_worker_dead_letters_what_does_not_fit(producer, worker_queue, task, args, error):
    job = await producer.enqueue_by_name(task, args)
    await run_burst(worker_queue)
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=5)
    assert (failed.value.error_type, failed.value.dead) == (error, True)


async def test_a_task_this_queue_declares_is_checked_and_keeps_its_lane(worker_queue, r):
    with pytest.raises(TypeError, match="send_email"):
        await worker_queue.enqueue_by_name("send_email", {"to": 1})
    assert r.xlen("tovik:mail:queues:low") == 0
    job = await worker_queue.enqueue_by_name("send_email", {"to": "a@example.com"})
    assert r.xlen("tovik:mail:queues:low") == 1
    await run_burst(worker_queue)
    assert await job.result(timeout=5) == "a@example.com: hello"


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda q: q.enqueue_by_name("", {}), TypeError, "task must be"),
    (lambda q: q.enqueue_by_name("send_email", ["a@example.com"]), TypeError, "args must be a mapping"),
    (lambda q: q.enqueue_by_name("send_email", {1: "a"}), TypeError, "parameter names"),
    (lambda q: q.enqueue_by_name("send_email", {"to": object()}), TypeError, "cannot be encoded"),
    (lambda q: q.enqueue_by_name("send_email", {}, lane="urgent"), ValueError, "lane 'urgent'"),
    (lambda q: q.enqueue_by_name("send_email", {}, delay=-1), ValueError, "delay"),
])
async def test_bad_calls_enqueue_nothing(producer, r, call, error, message):
    with pytest.raises(error, match=message):
        await call(producer)
    assert r.keys("tovik:mail:*") == []


def test_the_synchronous_form(producer, worker_queue, r):
    job = producer.enqueue_by_name_sync("send_email", {"to": "a@example.com"}, lane="low")
    assert job.enqueued and r.xlen("tovik:mail:queues:low") == 1
