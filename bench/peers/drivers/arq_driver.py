"""arq: asyncio client (ArqRedis.enqueue_job) and its Worker, run
programmatically so that no per-job log line is formatted."""

from __future__ import annotations

import asyncio
import os
import sys
import time
from pathlib import Path

from arq import create_pool
from arq.connections import RedisSettings
from arq.worker import run_worker

from bench_common import CONCURRENCY, REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "enqueue_job(), asyncio.gather in groups"
RESULT_HOW = "Job.result(poll_delay=1 ms)"
# The worker sleeps poll_delay (0.5 s by default) between reads of the queue:
# shortened for the latency probes, where it is the whole story, and kept
# short elsewhere, where it bounds how fast freed slots are refilled.
POLL_DELAY_S = float(os.environ.get("BENCH_ARQ_POLL_DELAY", "0.002" if RESULTS else "0.05"))


async def noop(ctx):
    noop_body()


async def sleep(ctx):
    tracker.begin()
    await asyncio.sleep(SLEEP_S)
    tracker.end()


async def stamp(ctx):
    return time.time()


class WorkerSettings:
    functions = [noop, sleep, stamp]
    redis_settings = RedisSettings.from_dsn(REDIS_URL)
    max_jobs = CONCURRENCY
    poll_delay = POLL_DELAY_S
    keep_result = 3600 if RESULTS else 0
    log_results = False


def versions() -> dict:
    from importlib.metadata import version
    return {"arq": version("arq"), "redis-py": version("redis"), "hiredis": version("hiredis")}


async def _pool():
    return await create_pool(RedisSettings.from_dsn(REDIS_URL))


def enqueue_single(n: int, group: int) -> float:
    async def go() -> float:
        pool = await _pool()
        t0 = time.perf_counter()
        for base in range(0, n, group):
            await asyncio.gather(*(pool.enqueue_job("noop") for _ in range(base, min(n, base + group))))
        elapsed = time.perf_counter() - t0
        await pool.aclose()
        return elapsed
    return asyncio.run(go())


def enqueue_batch(n: int, chunk: int):
    return None  # arq has no call that enqueues many jobs at once


def prequeue(kind: str, n: int) -> None:
    async def go() -> None:
        pool = await _pool()
        for base in range(0, n, 200):
            await asyncio.gather(*(pool.enqueue_job(kind) for _ in range(base, min(n, base + 200))))
        await pool.aclose()
    asyncio.run(go())


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [sys.executable, str(Path(__file__).with_name("main.py")), "arq", "worker"]


def worker_main() -> None:
    run_worker(WorkerSettings)


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    async def go():
        pool = await _pool()
        samples = []
        for i in range(warmup + m):
            t0 = time.time()
            job = await pool.enqueue_job("stamp")
            started = await job.result(timeout=60 if i == 0 else 10, poll_delay=0.001)
            t1 = time.time()
            if i >= warmup:
                samples.append((t0, started, t1))
            if gap_s:
                await asyncio.sleep(gap_s)
        await pool.aclose()
        return samples
    return asyncio.run(go())
