#!/usr/bin/env python3
"""The Python layer's own cost per job, against the raw core in the same run.

    python bench/layer_cost.py [--jobs 20000] [--concurrency 64] [--rounds 3]

Both rows drain the same number of no-op jobs with one burst worker on a
private redis-server: the raw row hands the core a callback that returns a
fixed outcome; the framework row runs a declared ``async def noop(n: int)``
task whose payload is JSON, through ``Queue.run_worker``. CPU is this
process's (all threads, getrusage) while the worker runs; the difference
of the two rows per job is the layer's cost. The best of --rounds runs of
each is printed, since a shared machine only ever adds time.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import time

import benchkit as bk

import tovik

OK = (0, b"", 0, "noop")


async def raw_round(url: str, jobs: int, concurrency: int) -> tuple[float, float]:
    core = tovik.core.TovikCore({"redis_url": url, "queue_name": "raw", "burst": True, "concurrency": concurrency,
                                 "poll_block_ms": 50})
    items = [(f"r{i}", b'{"task":"noop","args":{"n":1}}', None, 0, 0, 0, False) for i in range(jobs)]
    await core.enqueue_many(items)

    async def callback(task_id: str, payload: bytes, tries: int, aborted: bool) -> tuple[int, bytes, int, str]:
        return OK

    cpu, wall = bk.cpu_seconds(), time.perf_counter()
    await core.run(callback)
    return bk.cpu_seconds() - cpu, time.perf_counter() - wall


async def framework_round(url: str, jobs: int, concurrency: int) -> tuple[float, float]:
    queue = tovik.Queue("fw", url=url)

    @queue.task(name="noop")
    async def noop(n: int) -> None:
        return None

    await queue.enqueue_many([noop.call(i) for i in range(jobs)])
    cpu, wall = bk.cpu_seconds(), time.perf_counter()
    await queue.run_worker(concurrency=concurrency, burst=True, handle_signals=False, poll_interval=0.05)
    return bk.cpu_seconds() - cpu, time.perf_counter() - wall


async def main(args: argparse.Namespace) -> None:
    logging.getLogger("tovik").setLevel(logging.WARNING)
    server = bk.start_server()
    try:
        best: dict[str, tuple[float, float]] = {}
        for _ in range(args.rounds):
            for name, run in (("raw core", raw_round), ("framework", framework_round)):
                server.flush()
                cpu, wall = await run(server.url, args.jobs, args.concurrency)
                if name not in best or cpu < best[name][0]:
                    best[name] = (cpu, wall)
        print(f"{args.jobs} no-op jobs, concurrency {args.concurrency}, best of {args.rounds}")
        print(f"{'row':<10} {'jobs/s':>9} {'CPU us/job':>11}")
        for name, (cpu, wall) in best.items():
            print(f"{name:<10} {args.jobs / wall:>9.0f} {cpu / args.jobs * 1e6:>11.1f}")
        layer = (best["framework"][0] - best["raw core"][0]) / args.jobs * 1e6
        print(f"layer cost: {layer:.1f} us of worker CPU per job (aim: under 15)")
    finally:
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--rounds", type=int, default=3)
    asyncio.run(main(parser.parse_args()))
