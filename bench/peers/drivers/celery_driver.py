"""Celery on Redis (broker, and result backend when results are read): one
worker process with the threads pool, without gossip, mingle and heartbeat."""

from __future__ import annotations

import sys
import time
from pathlib import Path

from celery import Celery, group

from bench_common import REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "task.delay(), one call after another"
BATCH_HOW = "group(...).apply_async()"
RESULT_HOW = "AsyncResult.get() (pub/sub)"

app = Celery("bench", broker=REDIS_URL, backend=REDIS_URL if RESULTS else None)
app.conf.update(
    task_ignore_result=not RESULTS,
    task_default_queue="bench",
    broker_connection_retry_on_startup=True,
    worker_hijack_root_logger=False,
)


@app.task(name="noop")
def noop() -> None:
    noop_body()


@app.task(name="sleep")
def sleep() -> None:
    tracker.begin()
    time.sleep(SLEEP_S)
    tracker.end()


@app.task(name="stamp")
def stamp() -> float:
    return time.time()


TASKS = {"noop": noop, "sleep": sleep, "stamp": stamp}


def versions() -> dict:
    from importlib.metadata import version
    return {"celery": version("celery"), "kombu": version("kombu"), "redis-py": version("redis"),
            "hiredis": version("hiredis")}


def enqueue_single(n: int, group_size: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        noop.delay()
    return time.perf_counter() - t0


def enqueue_batch(n: int, chunk: int) -> float:
    t0 = time.perf_counter()
    for base in range(0, n, chunk):
        group(noop.s() for _ in range(base, min(n, base + chunk))).apply_async()
    return time.perf_counter() - t0


def prequeue(kind: str, n: int) -> None:
    task = TASKS[kind]
    for base in range(0, n, 1000):
        group(task.s() for _ in range(base, min(n, base + 1000))).apply_async()


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("celery")), "-A", "celery_driver", "worker",
            "--pool", "threads", "--concurrency", str(concurrency), "--loglevel", "WARNING",
            "--without-gossip", "--without-mingle", "--without-heartbeat", "--queues", "bench"]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    samples = []
    for i in range(warmup + m):
        t0 = time.time()
        res = stamp.delay()
        started = res.get(timeout=60 if i == 0 else 10)
        t1 = time.time()
        if i >= warmup:
            samples.append((t0, started, t1))
        if gap_s:
            time.sleep(gap_s)
    return samples
