"""huey on Redis: blocking reads from the queue, one consumer process with
worker threads, and notify_result (huey's low-latency result wait) when
results are read."""

from __future__ import annotations

import sys
import time
from pathlib import Path

from huey import RedisHuey
from redis import ConnectionPool

from bench_common import REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "calling the task, one call after another"
RESULT_HOW = "Result.get(blocking=True), notify_result=True"

# One connection per worker thread at least: 256 threads blocked in their
# reads ran the default pool dry ("Too many connections") in the sleep
# workload.
huey = RedisHuey("bench", connection_pool=ConnectionPool.from_url(REDIS_URL, max_connections=1024),
                 results=RESULTS, notify_result=RESULTS, blocking=True)


@huey.task()
def noop() -> None:
    noop_body()


@huey.task()
def sleep() -> None:
    tracker.begin()
    time.sleep(SLEEP_S)
    tracker.end()


@huey.task()
def stamp() -> float:
    return time.time()


TASKS = {"noop": noop, "sleep": sleep, "stamp": stamp}


def versions() -> dict:
    from importlib.metadata import version
    return {"huey": version("huey"), "redis-py": version("redis"), "hiredis": version("hiredis")}


def enqueue_single(n: int, group: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        noop()
    return time.perf_counter() - t0


def enqueue_batch(n: int, chunk: int):
    return None  # huey enqueues one task per call


def prequeue(kind: str, n: int) -> None:
    task = TASKS[kind]
    for _ in range(n):
        task()


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("huey_consumer")), "huey_driver.huey",
            "--workers", str(concurrency), "--worker-type", "thread", "--quiet"]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    samples = []
    for i in range(warmup + m):
        t0 = time.time()
        res = stamp()
        started = res.get(blocking=True, timeout=60 if i == 0 else 10)
        t1 = time.time()
        if i >= warmup:
            samples.append((t0, started, t1))
        if gap_s:
            time.sleep(gap_s)
    return samples
