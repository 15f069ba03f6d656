"""Tovik's native core on its own, under the framework layer: the payload
names the task, the callback dispatches on it. Beside the framework's row, it
shows what the layer costs per job."""

from __future__ import annotations

import asyncio
import os
import signal
import sys
import time
from pathlib import Path

import tovik

from bench_common import CONCURRENCY, REDIS_URL, SLEEP_S, tracker

QUEUE = "bench"
SINGLE_HOW = "enqueue(), asyncio.gather in groups"
BATCH_HOW = "enqueue_many()"
RESULT_HOW = "await_result()"

NOOP, SLEEP, STAMP = b"n", b"s", b"t"
NOOP_DONE = (0, b"", 0, "noop")
SLEEP_DONE = (0, b"", 0, "sleep")


def make_core(burst: bool = True, concurrency: int = CONCURRENCY) -> tovik.core.TovikCore:
    return tovik.core.TovikCore({"redis_url": REDIS_URL, "queue_name": QUEUE, "concurrency": concurrency,
                                 "burst": burst, "poll_block_ms": 100})


def versions() -> dict:
    try:
        from importlib.metadata import version
        v = version("tovik")
    except Exception:  # noqa: BLE001 - a dev build on PYTHONPATH has no metadata
        v = "dev"
    return {"tovik": f"{v} ({Path(tovik.__file__).resolve().parent})"}


def enqueue_single(n: int, group: int) -> float:
    async def go() -> float:
        core = make_core()
        t0 = time.perf_counter()
        for base in range(0, n, group):
            await asyncio.gather(*(core.enqueue(f"s{i}", NOOP) for i in range(base, min(n, base + group))))
        return time.perf_counter() - t0
    return asyncio.run(go())


def enqueue_batch(n: int, chunk: int) -> float:
    async def go() -> float:
        core = make_core()
        t0 = time.perf_counter()
        for base in range(0, n, chunk):
            await core.enqueue_many([(f"b{i}", NOOP, None, 0, 0, 0, False)
                                     for i in range(base, min(n, base + chunk))])
        return time.perf_counter() - t0
    return asyncio.run(go())


def prequeue(kind: str, n: int) -> None:
    payload = NOOP if kind == "noop" else SLEEP

    async def go() -> None:
        core = make_core()
        for base in range(0, n, 1000):
            await core.enqueue_many([(f"p{i}", payload, None, 0, 0, 0, False)
                                     for i in range(base, min(n, base + 1000))])
    asyncio.run(go())


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [sys.executable, str(Path(__file__).with_name("main.py")), "tovik-core", "worker"]


async def callback(task_id: str, payload: bytes, tries: int, aborted: bool):
    if payload == NOOP:
        tracker.begin()
        tracker.end()
        return NOOP_DONE
    if payload == SLEEP:
        tracker.begin()
        await asyncio.sleep(SLEEP_S)
        tracker.end()
        return SLEEP_DONE
    return (0, repr(time.time()).encode(), 0, "stamp")


def worker_main() -> None:
    async def go() -> None:
        core = make_core(burst=os.environ.get("BENCH_BURST") == "1")
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, core.stop)
        await core.run(callback)
    asyncio.run(go())


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    async def go() -> list[tuple[float, float, float]]:
        core = make_core(burst=False)
        samples = []
        for i in range(warmup + m):
            tid = f"l{i}"
            t0 = time.time()
            await core.enqueue(tid, STAMP)
            res = await core.await_result(tid, 60_000 if i == 0 else 10_000)
            t1 = time.time()
            if res is None:
                raise RuntimeError(f"no result for {tid}")
            if i >= warmup:
                samples.append((t0, float(res), t1))
            if gap_s:
                await asyncio.sleep(gap_s)
        return samples
    return asyncio.run(go())
