"""`tovik worker --metrics-port`: the endpoint of a running worker, scraped
and read with prometheus_client's parser."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tovik._prometheus import _Totals
from tovik.testing import free_port
from cluster_support import port_is_free
from metrics_support import scrape

HERE = Path(__file__).resolve().parent
BOUNDS = [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300]


@pytest.fixture
def start_worker(redis_url, tmp_path, monkeypatch):
    monkeypatch.setenv("TOVIK_URL", redis_url)
    procs = []

    def start(*args: str) -> subprocess.Popen:
        log = open(tmp_path / f"worker{len(procs)}.log", "wb")
        env = dict(os.environ, TOVIK_URL=redis_url)
        proc = subprocess.Popen([sys.executable, "-m", "tovik", "worker", "ops_app:queue", *args],
                                cwd=HERE, env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        proc.terminate()
        proc.wait(30)


def scrape_until(port, check, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        samples = scrape(port)
        if samples and check(samples):
            return samples
        assert time.monotonic() < deadline, f"metrics never matched; last scrape: {samples}"
        time.sleep(0.2)


def labels(**kw) -> tuple:
    return tuple(sorted({"queue": "ops", **kw}.items()))


def test_a_running_worker_serves_job_and_queue_metrics(start_worker, redis_url):
    from ops_app import build

    queue = build(redis_url)

    async def enqueue():
        for i in range(3):
            await queue.tasks["add"].enqueue(i, i)
        await queue.tasks["boom"].enqueue(1)
        await queue.tasks["flaky"].enqueue()
        await queue.runtime.core.enqueue("later", b"{}", "default", 600_000)

    asyncio.run(enqueue())
    port = free_port()
    start_worker("--metrics-port", str(port), "--metrics-host", "127.0.0.1")
    s = scrape_until(port, lambda s: s.get("tovik_jobs_done_total", {}).get(labels(task="flaky", lane="high"))
                     and s.get("tovik_queue_dead", {}).get(labels()) == 1)
    assert s["tovik_jobs_done_total"][labels(task="add", lane="high")] == 3
    assert s["tovik_jobs_failed_total"][labels(task="boom", lane="default")] == 1
    assert s["tovik_jobs_retried_total"][labels(task="flaky", lane="high")] == 1
    assert s["tovik_jobs_aborted_total"][labels(task="add", lane="high")] == 0
    # Histograms carry the core's bounds, cumulative, with +Inf as the count.
    runs = s["tovik_job_run_seconds_bucket"]
    add_buckets = sorted((float(dict(k)["le"]), v) for k, v in runs.items() if dict(k)["task"] == "add")
    assert [b for b, _ in add_buckets] == BOUNDS + [float("inf")]
    assert add_buckets[-1][1] == 3 and s["tovik_job_run_seconds_count"][labels(task="add", lane="high")] == 3
    assert s["tovik_job_wait_seconds_count"][labels(task="add", lane="high")] == 3
    assert s["tovik_job_run_seconds_sum"][labels(task="add", lane="high")] >= 0
    # Gauges sampled from the queue's overview.
    assert s["tovik_queue_scheduled"][labels(lane="default")] == 1
    assert s["tovik_queue_length"][labels(lane="high")] == 0
    assert s["tovik_workers_live"][labels()] == 1
    assert s["tovik_redis_up"][labels()] == 1


@pytest.mark.timeout(150)
def test_every_worker_process_serves_its_own_port(start_worker, redis_url):
    port = free_port()
    while not port_is_free(port + 1):
        port = free_port()
    start_worker("--processes", "2", "--metrics-port", str(port), "--metrics-host", "127.0.0.1")
    # Spawned processes start slowly on a loaded machine: patience, not a race.
    for p in (port, port + 1):
        assert scrape_until(p, lambda s: s.get("tovik_redis_up", {}).get(labels()) == 1, timeout=60)
    assert scrape_until(port, lambda s: s.get("tovik_workers_live", {}).get(labels()) == 2, timeout=60)


def test_counts_of_a_retired_core_are_kept():
    """A worker restarts with a fresh core after losing Redis: its counters
    must go on from where they were, never back."""
    def record(done, run_counts, total):
        histogram = ([(b, n) for b, n in zip(BOUNDS, run_counts)], total, run_counts[-1] + 1)
        return ("t", "l", done, 0, 1, 0, histogram, histogram)

    totals = _Totals()
    totals.add([record(2, [1] * 14, 0.5)])
    totals.add([record(3, [0] + [2] * 13, 1.5)])
    assert totals.counts[("t", "l")] == [5, 0, 2, 0]
    cumulative, total, count = totals.histograms[("t", "l")][0]
    assert cumulative == [1] + [3] * 13 and total == 2.0 and count == 5
