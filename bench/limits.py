#!/usr/bin/env python3
"""Run limits: their accuracy, their fairness to a lane's other tasks, and
their cost per job, on a private redis-server.

    python bench/limits.py [--rate 100] [--seconds 60] [--processes 4]
                           [--jobs 5000] [--rounds 2] [--only accuracy,fairness,cost]

accuracy  `--processes` worker processes drain a backlog of a task limited
          to `--rate` per second for `--seconds`. Every start the server
          admitted is read from the limit's own log (polled well within one
          window, so that none is missed): the starts per window over the
          run, against the limit, and the most in any sliding window of a
          second, which must never pass the limit.
fairness  one worker drains `--jobs` plain jobs alone, then again beside a
          saturated rate-limited task in the same lane (its backlog far over
          the limit, already met once and set aside in the limit's line):
          the plain jobs' throughput in both, and the rate at which the
          backlog was set aside. The best of `--rounds`.
cost      one burst worker drains `--jobs` plain jobs, then as many of a task
          with a rate limit it never reaches, then as many keyed jobs (each
          its own key, so none waits): time per job against the plain one.
          The best of `--rounds` of each, since a shared machine only ever
          adds time.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import multiprocessing
import time

import benchkit as bk

import tovik

QUEUE = "limits"


def build(url: str, rate: int) -> tovik.Queue:
    queue = tovik.Queue(QUEUE, url=url)

    @queue.task(name="limited", rate_limit=f"{rate}/s")
    async def limited(n: int) -> None:
        return None

    @queue.task(name="plain")
    async def plain(n: int) -> None:
        return None

    @queue.task(name="unreached", rate_limit="1000000/s")
    async def unreached(n: int) -> None:
        return None

    @queue.task(name="keyed", concurrency_key="n", max_concurrency=1)
    async def keyed(n: int) -> None:
        return None

    return queue


def worker_process(url: str, rate: int, seconds: float) -> None:
    logging.getLogger("tovik").setLevel(logging.WARNING)
    queue = build(url, rate)

    async def run() -> None:
        task = asyncio.ensure_future(queue.run_worker(concurrency=16, handle_signals=False, poll_interval=0.05))
        await asyncio.sleep(seconds)
        queue.stop_worker()
        await task

    asyncio.run(run())


async def accuracy(url: str, stats: bk.ServerStats, rate: int, seconds: float, processes: int) -> None:
    queue = build(url, rate)
    limited = queue.tasks["limited"]
    backlog = int(rate * (seconds + 10) * 1.1)
    for start in range(0, backlog, 1000):
        await queue.enqueue_many([limited.call(i) for i in range(start, min(backlog, start + 1000))])
    ctx = multiprocessing.get_context("spawn")
    procs = [ctx.Process(target=worker_process, args=(url, rate, seconds + 5)) for _ in range(processes)]
    for p in procs:
        p.start()
    log = f"tovik:{QUEUE}:limit:rate:limited"
    starts: dict[bytes, float] = {}
    # Entries live for one window: reading the log every 0.2 s sees each.
    deadline = time.monotonic() + seconds + 5
    while time.monotonic() < deadline:
        for member, score in stats.r.zrange(log, 0, -1, withscores=True):
            starts[member] = score
        await asyncio.sleep(0.2)
    for p in procs:
        p.join(30)
    times = sorted(starts.values())
    # The minute measured starts once the workers are all up.
    first = times[0] + 2000
    measured = [t for t in times if first <= t < first + seconds * 1000]
    per_window = [sum(1 for t in measured if first + w * 1000 <= t < first + (w + 1) * 1000)
                  for w in range(int(seconds))]
    most = 0
    j = 0
    for i, t in enumerate(times):
        while times[j] <= t - 1000:
            j += 1
        most = max(most, i - j + 1)
    mean = len(measured) / seconds
    bk.print_table(
        ["limit", "processes", "seconds", "starts/s (mean)", "of the limit", "fewest/s", "most/s",
         "most in any 1 s"],
        [[f"{rate}/s", processes, int(seconds), f"{mean:.2f}", f"{mean / rate:.2%}", min(per_window),
          max(per_window), most]],
        title="Accuracy: starts per window, read from the server's own log",
    )


async def fairness(url: str, stats: bk.ServerStats, jobs: int, rounds: int) -> None:
    best: dict[str, float] = {}
    for beside in [False, True] * rounds:
        stats.flush()
        queue = build(url, 20)
        worker = asyncio.ensure_future(queue.run_worker(concurrency=16, handle_signals=False, poll_interval=0.05))
        if beside:
            # The limited backlog is met once, set aside in the limit's line
            # (what that costs is its own row), and then saturates the limit.
            limited = queue.tasks["limited"]
            t = time.perf_counter()
            await queue.enqueue_many([limited.call(i) for i in range(jobs)])
            park = f"tovik:{QUEUE}:limit:rate-park:limited"
            while stats.r.llen(park) < jobs - 100:
                await asyncio.sleep(0.01)
            parked = time.perf_counter() - t
        plain = queue.tasks["plain"]
        t = time.perf_counter()
        handles = await queue.enqueue_many([plain.call(i) for i in range(jobs)])
        for job in handles:
            await job.result(timeout=600)
        took = time.perf_counter() - t
        queue.stop_worker()
        await worker
        row = "beside a saturated 20/s task" if beside else "alone"
        best[row] = min(best.get(row, took), took)
        if beside:
            row = f"setting aside {jobs} jobs over the limit"
            best[row] = min(best.get(row, parked), parked)
    bk.print_table(["plain jobs of the lane", "jobs/s"], [[row, bk.fmt_rate(jobs / t)] for row, t in best.items()],
                   title=f"Fairness: plain jobs of a lane beside a rate-limited task, best of {rounds}")


async def burst_round(url: str, stats: bk.ServerStats, name: str, jobs: int) -> float:
    stats.flush()
    queue = build(url, 20)
    task = queue.tasks[name]
    for start in range(0, jobs, 1000):
        await queue.enqueue_many([task.call(i) for i in range(start, min(jobs, start + 1000))])
    t = time.perf_counter()
    await queue.run_worker(concurrency=64, burst=True, handle_signals=False, poll_interval=0.05)
    return time.perf_counter() - t


async def cost(url: str, stats: bk.ServerStats, jobs: int, rounds: int) -> None:
    best: dict[str, float] = {}
    for _ in range(rounds):
        for name in ("plain", "unreached", "keyed"):
            took = await burst_round(url, stats, name, jobs)
            best[name] = min(best.get(name, took), took)
    label = {"plain": "plain", "unreached": "rate-limited (never reached)", "keyed": "keyed (own key each)"}
    bk.print_table(
        ["job", "jobs/s", "us/job", "x plain"],
        [[label[n], bk.fmt_rate(jobs / t), f"{t / jobs * 1e6:.0f}", f"{t / best['plain']:.2f}"]
         for n, t in best.items()],
        title=f"Cost: {jobs} jobs, one burst worker, best of {rounds}",
    )


async def main(args: argparse.Namespace) -> None:
    logging.getLogger("tovik").setLevel(logging.WARNING)
    sections = set(args.only.split(","))
    server = bk.start_server()
    stats = bk.ServerStats(server.port)
    print(bk.machine_note())
    try:
        if "cost" in sections:
            await cost(server.url, stats, args.jobs, args.rounds)
        if "fairness" in sections:
            await fairness(server.url, stats, args.jobs, args.rounds)
        if "accuracy" in sections:
            stats.flush()
            await accuracy(server.url, stats, args.rate, args.seconds, args.processes)
    finally:
        stats.close()
        server.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--only", default="cost,fairness,accuracy")
    asyncio.run(main(parser.parse_args()))
