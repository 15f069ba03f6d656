"""Cron schedules against a real Redis: several workers run each tick
once, a worker that wakes late still runs the ticks that fell meanwhile,
ticks missed while no worker ran are dropped unless back-fill is asked
for, and bad declarations fail at once."""

from __future__ import annotations

import asyncio
import time
from contextlib import AsyncExitStack
from datetime import datetime, timedelta, timezone

import pytest

import tovik
from tovik._ops._purge import purge
from tovik._ops._status import read_status
from tovik._ops._target import target_of
from tovik.testing import running_worker
from timing import eventually


def build(url: str, ran: list[int], schedule: dict, name: str = "crons") -> tovik.Queue:
    """A queue whose one schedule records the tick of every run in `ran`."""
    queue = tovik.Queue(name, url=url)

    @queue.cron(**schedule)
    @queue.task(name="tick")
    async def tick() -> None:
        ran.append(int(tovik.current_job().id.rsplit(":", 1)[1]))

    return queue


async def run_workers(queues, seconds: float) -> None:
    async with AsyncExitStack() as stack:
        for queue in queues:
            await stack.enter_async_context(running_worker(queue, concurrency=2))
        await asyncio.sleep(seconds)


@pytest.mark.parametrize("schedule", [
    {"every": timedelta(seconds=1)},
    {"expression": "* * * * * *"},     # six fields: every second
], ids=["every", "expression"])
async def test_several_workers_run_each_tick_once(redis_url, schedule):
    ran: list[int] = []
    expression = schedule.pop("expression", None)
    args = (expression,) if expression else ()
    queues = []
    for _ in range(3):
        queue = tovik.Queue("crons", url=redis_url)

        @queue.cron(*args, **schedule)
        @queue.task(name="tick")
        async def tick() -> None:
            ran.append(int(tovik.current_job().id.rsplit(":", 1)[1]))

        queues.append(queue)
    start_ms = time.time() * 1000
    await run_workers(queues, 4.5)
    assert len(ran) == len(set(ran)), f"a tick ran twice: {sorted(ran)}"
    ticks = sorted(ran)
    assert len(ticks) >= 3
    assert ticks[0] - start_ms < 2000  # one of the first ticks after the workers started
    assert all(b - a == 1000 for a, b in zip(ticks, ticks[1:])), f"a tick was missed: {ticks}"

    facts = await read_status(target_of(queues[0]))
    (cron,) = facts.crons
    assert cron.name == "tick" and cron.schedule == (expression or "every 1s")
    assert cron.next_run > datetime.now(timezone.utc) - timedelta(seconds=1)
    assert cron.last_run == cron.next_run - timedelta(seconds=1)


async def test_no_tick_is_missed_when_the_worker_wakes_late(redis_url):
    """A worker whose loop is held up for longer than an interval (a task
    blocking it, a paused process) still runs the ticks that fell meanwhile,
    late, as long as they are within their grace."""
    ran: list[int] = []
    queue = tovik.Queue("crons", url=redis_url)

    @queue.cron(every=timedelta(seconds=1))
    @queue.task(name="tick")
    async def tick() -> None:
        ran.append(int(tovik.current_job().id.rsplit(":", 1)[1]))
        if len(ran) == 1:
            time.sleep(2.5)  # holds up the whole loop, the scheduler with it

    async with running_worker(queue, concurrency=2):
        await eventually(lambda: len(ran) >= 6, timeout=15, what="six ticks")
    ticks = sorted(ran)
    assert len(ticks) == len(set(ticks)), f"a tick ran twice: {ticks}"
    assert all(b - a == 1000 for a, b in zip(ticks, ticks[1:])), f"a tick was missed: {ticks}"


@pytest.mark.parametrize("backfill", [False, True])
async def test_ticks_missed_while_no_worker_ran(redis_url, backfill):
    """A worker runs, all workers stop for a while, one starts again."""
    ran: list[int] = []
    schedule = {"every": timedelta(seconds=1), "grace": 0.3, "backfill": backfill}
    await run_workers([build(redis_url, ran, schedule)], 1.5)
    before = len(ran)
    down_from = time.time() * 1000
    await asyncio.sleep(2.5)
    restart = time.time() * 1000
    await run_workers([build(redis_url, ran, schedule)], 1.5)
    missed = sorted(t for t in ran[before:] if t < restart - 500)
    if backfill:
        # Every tick of the downtime ran once, late.
        assert len(missed) >= 2 and all(b - a == 1000 for a, b in zip(missed, missed[1:]))
        assert missed[0] <= down_from + 1000
    else:
        assert missed == []
    assert len(ran) == len(set(ran))
    assert any(t > restart for t in ran)  # and it goes on


@pytest.mark.parametrize("before_tick", [2.5, 0.3], ids=["early", "just-before"])
async def test_a_purge_drops_the_next_tick_but_not_the_schedule(redis_url, before_tick):
    ran: list[int] = []
    queue = build(redis_url, ran, {"every": timedelta(seconds=3)})
    async with running_worker(queue, concurrency=2):
        await eventually(lambda: ran, timeout=10, what="a first tick")
        next_tick = ran[-1] + 3000
        await asyncio.sleep(max(0.0, (next_tick - before_tick * 1000) / 1000 - time.time()))
        (purged,) = await purge(target_of(queue))
        assert purged.scheduled == 1  # the next tick's job was waiting
        await eventually(lambda: next_tick in ran, timeout=10, what="the tick after the purge")
        await eventually(lambda: next_tick + 3000 in ran, timeout=10, what="the tick after that")
    assert len(ran) == len(set(ran))


def test_status_lists_the_timezone_and_next_run():
    queue = tovik.Queue("tz", url="redis://127.0.0.1:1/0")

    @queue.cron("0 3 * * *", tz="Europe/Paris", kwargs={"label": "nightly"})
    async def report(label: str) -> None: ...

    (schedule,) = queue.runtime.crons
    # 03:00 in Paris: 02:00 UTC in winter, 01:00 UTC in summer (after the
    # last Sunday of March).
    winter = int(datetime(2026, 3, 27, 12, tzinfo=timezone.utc).timestamp() * 1000)
    assert schedule.next_after(winter) == int(datetime(2026, 3, 28, 2, tzinfo=timezone.utc).timestamp() * 1000)
    summer = schedule.next_after(schedule.next_after(winter))
    assert summer == int(datetime(2026, 3, 29, 1, tzinfo=timezone.utc).timestamp() * 1000)
    assert '"tz":"Europe/Paris"' in schedule.record(summer)
    # Naive schedules are UTC.
    utc = tovik.Queue("utc", url="redis://127.0.0.1:1/0")
    utc.cron("0 3 * * *", name="r")(utc.task(name="r")(lambda: None))
    at_three = datetime(2026, 3, 28, 3, tzinfo=timezone.utc)
    assert utc.runtime.crons[0].next_after(winter) == int(at_three.timestamp() * 1000)


@pytest.mark.parametrize("args, options, error, message", [
    (("61 * * * *",), {}, ValueError, "invalid cron expression '61 * * * *'"),
    (("not a schedule",), {}, ValueError, "invalid cron expression 'not a schedule'"),
    ((), {}, ValueError, "a cron expression or every="),
    (("* * * * *",), {"every": 60}, ValueError, "not both"),
    ((), {"every": 0.5}, ValueError, "at least one second"),
    (("* * * * *",), {"tz": "Mars/Olympus"}, ValueError, "unknown time zone 'Mars/Olympus'"),
    (("* * * * *",), {"kwargs": {"nope": 1}}, TypeError, "nope"),
])
def test_bad_declarations_fail_at_once(args, options, error, message):
    queue = tovik.Queue("bad", url="redis://127.0.0.1:1/0")
    with pytest.raises(error, match=message.replace("*", r"\*").replace("(", r"\(")):
        @queue.cron(*args, **options)
        async def job() -> None: ...


def test_two_schedules_of_one_name_are_refused():
    queue = tovik.Queue("dup", url="redis://127.0.0.1:1/0")

    @queue.cron(every=60)
    @queue.task(name="job")
    async def job() -> None: ...

    with pytest.raises(ValueError, match="already has a cron schedule named 'job'"):
        queue.cron("* * * * *")(job)
    queue.cron("* * * * *", name="job-fast")(job)
    assert [s.name for s in queue.runtime.crons] == ["job", "job-fast"]
