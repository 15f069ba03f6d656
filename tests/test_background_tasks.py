"""Background work of a worker is supervised: an unexpected exception is
logged, the task restarted with back-off, and its state shown while down."""

from __future__ import annotations

import asyncio
import logging
from datetime import datetime, timedelta, tzinfo

import pytest

import tovik
from tovik._aborts import AbortWatcher
from tovik._cli.status import render
from tovik._heartbeat import worker_card_text
from tovik._ops._status import read_status
from tovik._ops._target import target_of
from tovik._prometheus import MetricsServer
from tovik._supervised import Supervised
from tovik.testing import free_port, running_worker
from heartbeats import beat
from metrics_support import scrape
from timing import eventually


async def test_a_failing_task_is_restarted_with_growing_pauses_and_logged_once(caplog):
    runs: list[float] = []
    up_at_start: list[bool] = []
    release = asyncio.Event()

    async def flaky() -> None:
        runs.append(asyncio.get_running_loop().time())
        up_at_start.append(supervised.up)
        if len(runs) <= 3:
            raise OSError("no such zone file")
        await release.wait()

    supervised = Supervised("flaky", flaky, first_pause_s=0.05, max_pause_s=0.15)
    assert supervised.up
    supervised.start()
    await eventually(lambda: len(runs) == 4, what="the fourth run")
    pauses = [b - a for a, b in zip(runs, runs[1:])]
    assert pauses[0] >= 0.05 and pauses[1] >= 0.1 and pauses[2] >= 0.15
    assert supervised.failures == 3
    failed = [r for r in caplog.records if "background task flaky failed" in r.getMessage()]
    assert len(failed) == 3 and all(r.levelno == logging.ERROR for r in failed)
    # The traceback once; the same error again in one line.
    assert [r.exc_info is not None for r in failed] == [True, False, False]
    assert "OSError: no such zone file" in failed[1].getMessage()
    # Down until the run after a failure has lasted as long as the pause before it.
    assert up_at_start == [True, False, False, False]
    await eventually(lambda: supervised.up, what="up again")
    release.set()
    await eventually(lambda: supervised._task.done(), what="its end")
    assert supervised.up and supervised._task.exception() is None
    await supervised.stop()


class FlakyZone(tzinfo):
    """UTC, until it is broken: then every offset asked for fails, as a zone
    whose file vanished would."""

    broken = False

    def utcoffset(self, dt: datetime | None) -> timedelta:
        if self.broken:
            raise OSError("the zone's file cannot be read")
        return timedelta(0)

    def dst(self, dt: datetime | None) -> timedelta:
        return timedelta(0)

    def tzname(self, dt: datetime | None) -> str:
        return "Flaky"


async def test_cron_goes_on_after_an_unexpected_error_and_is_shown_down_meanwhile(redis_url, caplog):
    zone = FlakyZone()
    ran: list[int] = []
    queue = tovik.Queue("bg", url=redis_url)

    @queue.cron("* * * * * *", tz=zone)
    @queue.task(name="tick")
    async def tick() -> None:
        ran.append(int(tovik.current_job().id.rsplit(":", 1)[1]))

    port = free_port()
    async with MetricsServer(queue, port, "127.0.0.1", interval_s=0.2), running_worker(queue):
        await eventually(lambda: ran, what="a first tick")
        zone.broken = True
        await eventually(lambda: any("background task cron failed" in r.getMessage() for r in caplog.records),
                         what="the failure's log line")
        worker = queue.runtime.worker
        assert worker.background() == {"abort-listener": True, "cron": False}
        cron_up = (("queue", "bg"), ("task", "cron"))
        assert scrape(port)["tovik_background_task_up"][cron_up] == 0
        failed_at = max(ran)
        zone.broken = False
        await eventually(lambda: max(ran) > failed_at + 1000, what="ticks after the failure")
        await eventually(lambda: worker.background()["cron"], what="cron up again")
        assert scrape(port)["tovik_background_task_up"][cron_up] == 1
    assert len(ran) == len(set(ran))


async def test_aborts_still_cancel_jobs_after_the_listener_failed(redis_url, monkeypatch, caplog):
    queue = tovik.Queue("bg", url=redis_url)
    started = asyncio.Event()

    @queue.task
    async def slow() -> None:
        started.set()
        await asyncio.sleep(60)

    failures = []
    announce = AbortWatcher._announce

    def announce_once_broken(self: AbortWatcher, job_id: str) -> None:
        if not failures:
            failures.append(job_id)
            raise RuntimeError("a fault in the listener")
        announce(self, job_id)

    monkeypatch.setattr(AbortWatcher, "_announce", announce_once_broken)
    async with running_worker(queue):
        job = await slow.enqueue()
        await asyncio.wait_for(started.wait(), 10)
        assert await job.abort(reason="enough")
        with pytest.raises(tovik.TaskAborted):
            await job.result(timeout=15)
    assert failures == [job.id]
    assert any("background task abort-listener failed" in r.getMessage() for r in caplog.records)


async def test_status_shows_what_a_worker_card_reports(redis_url, r):
    """Cards of older workers carry neither field."""
    queue = tovik.Queue("bg", url=redis_url)
    beat(r, "w1", worker_card_text("w1", None, 60_000, stuck=2, down=["cron"]), prefix="tovik:bg")
    beat(r, "w2", '{"id":"w2","started":1}', prefix="tovik:bg")
    facts = await read_status(target_of(queue))
    assert [(w.id, w.stuck, w.down) for w in facts.workers] == [("w2", 0, []), ("w1", 2, ["cron"])]
    assert "worker w1: 2 stuck task threads; background task down: cron" in render(facts)
    assert "worker w2" not in render(facts)
