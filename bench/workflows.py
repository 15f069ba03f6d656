"""What a workflow costs against plain jobs, measured in the same run on a
private redis-server: jobs per second end to end (enqueue, run, settle)
and the server's CPU per job.

    .venv/bin/python bench/workflows.py [--chains 300] [--members 1000] [--rounds 3]

Three shapes, each of no-op jobs, run by one in-process worker:
- plain:  as many single jobs as the workflows below have jobs;
- chain:  chains of 3 steps, each given the result before it;
- fan-in: a group of `--members` members and the step that takes their
  results.
The aim is a workflow's job at no more than 1.5x a plain job's cost.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
import time

import benchkit as bk

import tovik


def make_queue(url: str) -> tovik.Queue:
    queue = tovik.Queue("bench", url=url, result_ttl=60)

    @queue.task(name="noop")
    async def noop(n: int) -> int:
        return n

    @queue.task(name="step")
    async def step(value: int) -> int:
        return value

    @queue.task(name="collect")
    async def collect(values: list[int]) -> int:
        return len(values)

    return queue


async def drain(queue: tovik.Queue) -> None:
    await queue.run_worker(concurrency=64, burst=True, handle_signals=False, poll_interval=0.01)


async def measure(label: str, queue: tovik.Queue, stats: bk.ServerStats, jobs: int, enqueue) -> list[object]:
    stats.flush()
    stats.reset()
    cpu0 = stats.cpu()
    t0 = time.perf_counter()
    last = await enqueue()
    await drain(queue)
    for job in last:
        await job.result(timeout=60)
    elapsed = time.perf_counter() - t0
    server_cpu = stats.cpu() - cpu0
    return [label, jobs, f"{jobs / elapsed:,.0f}", f"{server_cpu / jobs * 1e6:.1f}"]


async def main_async(args: argparse.Namespace, url: str, stats: bk.ServerStats) -> list[list[object]]:
    queue = make_queue(url)
    t = queue.tasks
    noop, step, collect = t["noop"], t["step"], t["collect"]
    rows: list[list[object]] = []
    chain_jobs = 3 * args.chains
    fan_jobs = args.members + 1

    async def plain(count: int):
        return await queue.enqueue_many([noop.call(i) for i in range(count)])

    async def chains():
        return await asyncio.gather(*(
            tovik.chain(noop.call(i), step.then(), step.then()).enqueue() for i in range(args.chains)
        ))

    async def fan_in():
        return [await tovik.group(noop.call(i) for i in range(args.members)).then(collect.then()).enqueue()]

    for _ in range(args.rounds):
        rows.append(await measure("plain", queue, stats, chain_jobs, lambda: plain(chain_jobs)))
        rows.append(await measure("chain of 3", queue, stats, chain_jobs, chains))
        rows.append(await measure("plain", queue, stats, fan_jobs, lambda: plain(fan_jobs)))
        rows.append(await measure(f"fan-in of {args.members}", queue, stats, fan_jobs, fan_in))
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chains", type=int, default=300)
    parser.add_argument("--members", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    server = bk.start_server()
    stats = bk.ServerStats(server.port)
    try:
        rows = asyncio.run(main_async(args, server.url, stats))
    finally:
        stats.close()
        server.close()
    bk.print_table(["shape", "jobs", "jobs/s", "server CPU µs/job"], rows, title=f"Workflows ({bk.machine_note()})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
