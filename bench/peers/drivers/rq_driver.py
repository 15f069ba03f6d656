"""rq: synchronous client, and its SimpleWorker, which runs each job in the
worker process instead of forking a child per job (rq's default)."""

from __future__ import annotations

import sys
import time
from pathlib import Path

from redis import Redis
from rq import Queue

from bench_common import REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "Queue.enqueue(), one call after another"
BATCH_HOW = "Queue.enqueue_many() on a pipeline"
RESULT_HOW = "Job.latest_result(timeout=...)"
# result_ttl=0 keeps rq from storing a result nobody reads.
RESULT_TTL = 500 if RESULTS else 0


def WORKER_CONCURRENCY(c: int) -> int:
    return 1  # one rq worker process runs one job at a time


def noop() -> None:
    noop_body()


def sleep() -> None:
    tracker.begin()
    time.sleep(SLEEP_S)
    tracker.end()


def stamp() -> float:
    return time.time()


TASKS = {"noop": noop, "sleep": sleep, "stamp": stamp}


def _queue() -> Queue:
    return Queue("bench", connection=Redis.from_url(REDIS_URL))


def versions() -> dict:
    from importlib.metadata import version
    return {"rq": version("rq"), "redis-py": version("redis"), "hiredis": version("hiredis")}


def enqueue_single(n: int, group: int) -> float:
    q = _queue()
    t0 = time.perf_counter()
    for _ in range(n):
        q.enqueue(noop, result_ttl=RESULT_TTL)
    return time.perf_counter() - t0


def enqueue_batch(n: int, chunk: int) -> float:
    q = _queue()
    t0 = time.perf_counter()
    for base in range(0, n, chunk):
        with q.connection.pipeline() as pipe:
            q.enqueue_many([Queue.prepare_data(noop, result_ttl=RESULT_TTL)
                            for _ in range(base, min(n, base + chunk))], pipeline=pipe)
            pipe.execute()
    return time.perf_counter() - t0


def prequeue(kind: str, n: int) -> None:
    q = _queue()
    for base in range(0, n, 1000):
        with q.connection.pipeline() as pipe:
            q.enqueue_many([Queue.prepare_data(TASKS[kind], result_ttl=RESULT_TTL)
                            for _ in range(base, min(n, base + 1000))], pipeline=pipe)
            pipe.execute()


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("rq")), "worker", "--worker-class", "rq.worker.SimpleWorker",
            "--url", REDIS_URL, "--quiet", "bench"]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    q = _queue()
    samples = []
    for i in range(warmup + m):
        t0 = time.time()
        job = q.enqueue(stamp, result_ttl=RESULT_TTL)
        res = job.latest_result(timeout=60 if i == 0 else 10)
        t1 = time.time()
        if res is None:
            raise RuntimeError(f"no result for job {job.id}")
        if i >= warmup:
            samples.append((t0, res.return_value, t1))
        if gap_s:
            time.sleep(gap_s)
    return samples
