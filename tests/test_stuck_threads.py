"""Plain-function tasks whose thread cannot be stopped: a timeout counts
from the start of the run, a stuck thread gives its place to another, and a
job's next try waits for its stuck one."""

from __future__ import annotations

import logging
import threading
import time

import pytest

import tovik
from tovik._prometheus import MetricsServer
from tovik._threads import DaemonPool
from tovik.testing import free_port, running_worker
from metrics_support import scrape
from timing import eventually, scaled


@pytest.fixture
def release():
    """Set at the end of the test, so that no stuck thread outlives it."""
    event = threading.Event()
    yield event
    event.set()


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("stuck", url=redis_url)


async def test_jobs_behind_stuck_threads_run_and_stuck_threads_are_reported(queue, release, caplog):
    @queue.task(timeout=1, retries=0, dead_letter=False)
    def wedged(n: int) -> None:
        release.wait(60)

    @queue.task(timeout=1)
    def healthy() -> str:
        return "ran"

    wedged_jobs = [await wedged.enqueue(n) for n in range(2)]
    port = free_port()
    # Both threads are taken before the healthy job arrives.
    async with MetricsServer(queue, port, "127.0.0.1"), running_worker(queue, concurrency=2):
        await eventually(lambda: queue.runtime.worker is not None and queue.runtime.worker._running, what="the wedged jobs")
        job = await healthy.enqueue()
        assert await job.result(timeout=20) == "ran"
        for wedged_job in wedged_jobs:
            with pytest.raises(tovik.TaskFailed, match="longer than its timeout"):
                await wedged_job.result(timeout=5)
        worker = queue.runtime.worker
        assert worker.stuck_threads == 2
        stuck_lines = [r for r in caplog.records if "cannot be stopped" in r.getMessage()]
        assert len(stuck_lines) == 2 and stuck_lines[-1].levelno == logging.WARNING
        assert scrape(port)["tovik_stuck_threads"] == {(("queue", "stuck"),): 2}
        release.set()
        await eventually(lambda: worker.stuck_threads == 0, what="the stuck threads' end")
        assert scrape(port)["tovik_stuck_threads"] == {(("queue", "stuck"),): 0}


async def test_a_timeout_counts_from_the_start_of_the_run(queue):
    """One thread for two jobs: the second waits for the first, and that
    wait is not part of its run."""
    @queue.task(timeout=1, retries=0, dead_letter=False)
    def nap(n: int) -> int:
        time.sleep(0.7)
        return n

    jobs = [await nap.enqueue(n) for n in range(2)]
    async with running_worker(queue, concurrency=2, threads=1):
        assert [await job.result(timeout=20) for job in jobs] == [0, 1]


async def test_a_retry_waits_for_its_stuck_try(queue, release, caplog):
    runs: list[tuple[int, str]] = []

    @queue.task(timeout=0.5, retries=1, backoff=0.05)
    def once_wedged() -> int:
        tries = tovik.current_job().tries
        runs.append((tries, "start"))
        if tries == 1:
            release.wait(60)
        runs.append((tries, "end"))
        return tries

    job = await once_wedged.enqueue()
    async with running_worker(queue, concurrency=2):
        await eventually(lambda: any("earlier try still runs" in r.getMessage() for r in caplog.records),
                         what="the retry's delivery")
        assert runs == [(1, "start")]
        assert queue.runtime.worker.stuck_threads == 1
        release.set()
        assert await job.result(timeout=20) == 2
    assert runs == [(1, "start"), (1, "end"), (2, "start"), (2, "end")]


def test_the_pool_replaces_a_stuck_thread_and_shrinks_back(release):
    pool = DaemonPool(1, name="shrink-test")
    try:
        wedged = pool.submit(release.wait, 60)
        deadline = time.monotonic() + scaled(10)
        while not wedged.running():
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert pool.abandon(wedged) and not pool.abandon(wedged)
        assert pool.submit(lambda: "replaced").result(timeout=scaled(10)) == "replaced"
        assert pool.stuck == 1 and _threads_named("shrink-test") == 2
        release.set()
        wedged.result(timeout=scaled(10))
        while _threads_named("shrink-test") != 1:
            assert time.monotonic() < deadline
            time.sleep(0.01)
        assert pool.stuck == 0
        assert pool.submit(lambda: "after").result(timeout=scaled(10)) == "after"
        assert _threads_named("shrink-test") == 1
        # A call that ended, or never started, is not stuck.
        assert not pool.abandon(wedged)
    finally:
        pool.shutdown(wait=False)


def _threads_named(prefix: str) -> int:
    return sum(t.name.startswith(prefix) for t in threading.enumerate())
