"""taskiq with taskiq-redis: the stream broker its README leads with, the
Redis result backend when results are read, and the taskiq worker command."""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

from taskiq_redis import RedisAsyncResultBackend, RedisStreamBroker

from bench_common import REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "task.kiq(), asyncio.gather in groups"
RESULT_HOW = "TaskiqTask.wait_result(check_interval=1 ms)"

# The consumer group starts at the stream's beginning, so that tasks queued
# before the worker's first start are read too.
broker = RedisStreamBroker(url=REDIS_URL, queue_name="bench", consumer_id="0")
if RESULTS:
    broker = broker.with_result_backend(RedisAsyncResultBackend(redis_url=REDIS_URL))


@broker.task(task_name="noop")
async def noop() -> None:
    noop_body()


@broker.task(task_name="sleep")
async def sleep() -> None:
    tracker.begin()
    await asyncio.sleep(SLEEP_S)
    tracker.end()


@broker.task(task_name="stamp")
async def stamp() -> float:
    return time.time()


TASKS = {"noop": noop, "sleep": sleep, "stamp": stamp}


def versions() -> dict:
    from importlib.metadata import version
    return {"taskiq": version("taskiq"), "taskiq-redis": version("taskiq-redis"),
            "redis-py": version("redis"), "hiredis": version("hiredis")}


def enqueue_single(n: int, group: int) -> float:
    async def go() -> float:
        await broker.startup()
        t0 = time.perf_counter()
        for base in range(0, n, group):
            await asyncio.gather(*(noop.kiq() for _ in range(base, min(n, base + group))))
        elapsed = time.perf_counter() - t0
        await broker.shutdown()
        return elapsed
    return asyncio.run(go())


def enqueue_batch(n: int, chunk: int):
    return None  # taskiq sends one message per kiq()


def prequeue(kind: str, n: int) -> None:
    task = TASKS[kind]

    async def go() -> None:
        await broker.startup()
        for base in range(0, n, 200):
            await asyncio.gather(*(task.kiq() for _ in range(base, min(n, base + 200))))
        await broker.shutdown()
    asyncio.run(go())


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("taskiq")), "worker", "taskiq_driver:broker",
            "--workers", "1", "--max-async-tasks", str(concurrency), "--log-level", "WARNING"]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    async def go():
        await broker.startup()
        samples = []
        for i in range(warmup + m):
            t0 = time.time()
            task = await stamp.kiq()
            res = await task.wait_result(check_interval=0.001, timeout=60 if i == 0 else 10)
            t1 = time.time()
            if res.is_err:
                raise RuntimeError(f"task failed: {res.error}")
            if i >= warmup:
                samples.append((t0, res.return_value, t1))
            if gap_s:
                await asyncio.sleep(gap_s)
        await broker.shutdown()
        return samples
    return asyncio.run(go())
