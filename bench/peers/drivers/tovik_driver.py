"""Tovik as an application uses it: tasks declared with `@queue.task`,
enqueued through the task (JSON payloads), and run by the `tovik worker`
command."""

from __future__ import annotations

import asyncio
import sys
import time
from pathlib import Path

import tovik

from bench_common import CONCURRENCY, REDIS_URL, SLEEP_S, noop_body, tracker

SINGLE_HOW = "task.enqueue(), asyncio.gather in groups"
BATCH_HOW = "queue.enqueue_many(task.call() ...)"
RESULT_HOW = "Job.result()"

queue = tovik.Queue("bench", url=REDIS_URL)


@queue.task
async def noop() -> None:
    noop_body()


@queue.task
async def sleep() -> None:
    tracker.begin()
    await asyncio.sleep(SLEEP_S)
    tracker.end()


@queue.task
async def stamp() -> float:
    return time.time()


def versions() -> dict[str, str]:
    try:
        from importlib.metadata import version
        v = version("tovik")
    except Exception:  # noqa: BLE001 - a dev build on PYTHONPATH has no metadata
        v = "dev"
    return {"tovik": f"{v} ({Path(tovik.__file__).resolve().parent})"}


def enqueue_single(n: int, group: int) -> float:
    async def go() -> float:
        t0 = time.perf_counter()
        for base in range(0, n, group):
            await asyncio.gather(*(noop.enqueue() for _ in range(base, min(n, base + group))))
        return time.perf_counter() - t0
    return asyncio.run(go())


def enqueue_batch(n: int, chunk: int) -> float:
    async def go() -> float:
        t0 = time.perf_counter()
        for base in range(0, n, chunk):
            await queue.enqueue_many([noop.call() for _ in range(base, min(n, base + chunk))])
        return time.perf_counter() - t0
    return asyncio.run(go())


def prequeue(kind: str, n: int) -> None:
    task = noop if kind == "noop" else sleep

    async def go() -> None:
        for base in range(0, n, 1000):
            await queue.enqueue_many([task.call() for _ in range(base, min(n, base + 1000))])
    asyncio.run(go())


def worker_argv(concurrency: int, kind: str) -> list[str]:
    # Warnings only, as the peers' workers run without a log line per job.
    argv = [sys.executable, "-m", "tovik", "worker", "tovik_driver:queue",
            "--concurrency", str(concurrency), "--log-level", "warning"]
    return argv + (["--burst"] if kind in ("noop", "sleep") else [])


def worker_main() -> None:
    raise SystemExit("the framework's worker is started through `tovik worker`")


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    async def go() -> list[tuple[float, float, float]]:
        samples = []
        for i in range(warmup + m):
            t0 = time.time()
            job = await stamp.enqueue()
            started = await job.result(timeout=60 if i == 0 else 10)
            t1 = time.time()
            if i >= warmup:
                samples.append((t0, started, t1))
            if gap_s:
                await asyncio.sleep(gap_s)
        return samples
    return asyncio.run(go())
