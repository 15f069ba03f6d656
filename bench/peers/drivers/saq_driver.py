"""saq: asyncio client (Queue.enqueue) and its own worker command."""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

from saq import Queue

from bench_common import CONCURRENCY, REDIS_URL, SLEEP_S, noop_body, tracker

SINGLE_HOW = "Queue.enqueue(), asyncio.gather in groups"
RESULT_HOW = "Queue.apply(poll_interval=1 ms)"

queue = Queue.from_url(REDIS_URL, name="bench")


async def noop(ctx):
    noop_body()


async def sleep(ctx):
    tracker.begin()
    await asyncio.sleep(SLEEP_S)
    tracker.end()


async def stamp(ctx):
    return time.time()


settings = {"queue": queue, "functions": [noop, sleep, stamp], "concurrency": CONCURRENCY}


def versions() -> dict:
    from importlib.metadata import version
    return {"saq": version("saq"), "redis-py": version("redis"), "hiredis": version("hiredis")}


def enqueue_single(n: int, group: int) -> float:
    async def go() -> float:
        await queue.connect()
        t0 = time.perf_counter()
        for base in range(0, n, group):
            await asyncio.gather(*(queue.enqueue("noop") for _ in range(base, min(n, base + group))))
        elapsed = time.perf_counter() - t0
        await queue.disconnect()
        return elapsed
    return asyncio.run(go())


def enqueue_batch(n: int, chunk: int):
    return None  # Queue.batch() only groups jobs for cancellation; each is still one enqueue


def prequeue(kind: str, n: int) -> None:
    async def go() -> None:
        await queue.connect()
        for base in range(0, n, 200):
            await asyncio.gather(*(queue.enqueue(kind) for _ in range(base, min(n, base + 200))))
        await queue.disconnect()
    asyncio.run(go())


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("saq")), "saq_driver.settings", "--workers", "1"]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    # Job.refresh(until_complete=...) waits on pub/sub but here missed a
    # completion now and then (the job was complete, the wait ran out), so
    # the probes poll through apply() at 1 ms instead.
    async def go():
        await queue.connect()
        samples = []
        for i in range(warmup + m):
            t0 = time.time()
            started = await queue.apply("stamp", timeout=60 if i == 0 else 10, poll_interval=0.001)
            t1 = time.time()
            if i >= warmup:
                samples.append((t0, started, t1))
            if gap_s:
                await asyncio.sleep(gap_s)
        await queue.disconnect()
        return samples
    return asyncio.run(go())
