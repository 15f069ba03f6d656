#!/usr/bin/env python3
"""Queues on a Redis Cluster: what one shard takes, and what several queues
spread over three primaries take together.

    python bench/cluster.py [--tasks 60000] [--queues 6] [--quick]

A local cluster of six redis-server processes (three primaries, one replica
each) is started on free loopback ports and stopped at the end. Every task
is a no-op; a burst worker process (concurrency 64) drains each queue.

  single      the baseline: all --tasks on one queue of a plain
              redis-server, drained by as many worker processes as there
              are queues.
  one queue   all --tasks on one queue, drained by as many worker processes
              as there are queues: the queue's slot, and so all its work,
              is on one primary.
  N queues    the same number of tasks split over --queues queues whose
              names were chosen so that each primary holds the same number,
              one worker process per queue, all at once.

For each run: the wall-clock rate, and each primary's own CPU time (INFO cpu,
user + sys) per task it served. One primary's limit is about 1 / (its CPU
time per task); the cluster's is about primaries x that, as long as the
queues are spread evenly: that is the scaling model the README states. On a
two-core machine the client processes and six servers share the cores, so
the wall-clock rates are bounded by the machine, not by the servers; the
server cost per task is what carries over to real deployments.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import redis as redis_py  # noqa: E402

import tovik  # noqa: E402
from tovik.testing import RedisServer  # noqa: E402
from benchkit import machine_busy_cores, machine_jiffies, machine_note, print_table  # noqa: E402
from cluster_support import LocalCluster, queue_slot  # noqa: E402

WORKER = """
import asyncio, sys, tovik
async def noop(task_id, payload, tries, aborted):
    return (0, b"", 0, "noop")
async def main():
    core = tovik.core.TovikCore({"redis_url": sys.argv[1], "queue_name": sys.argv[2], "burst": True,
                                 "concurrency": 64, "poll_block_ms": 50})
    await core.run(noop)
asyncio.run(main())
"""


def spread_names(cluster: LocalCluster, count: int) -> list[str]:
    """Queue names that put the same number of queues on every primary."""
    primaries = [p.port for p in cluster.primaries()]
    per = {p: [] for p in primaries}
    i = 0
    while min(len(v) for v in per.values()) < count // len(primaries):
        name = f"bench-{i}"
        port = cluster.primary_of(queue_slot(name)).port
        if len(per[port]) < count // len(primaries):
            per[port].append(name)
        i += 1
    return [n for names in per.values() for n in names]


def server_cpu(cluster: LocalCluster) -> dict[int, float]:
    out = {}
    for node in cluster.primaries():
        with cluster.client(node.port) as c:
            info = c.info("cpu")
            out[node.port] = float(info["used_cpu_user"]) + float(info["used_cpu_sys"])
    return out


async def fill(url: str, name: str, n: int) -> None:
    core = tovik.core.TovikCore({"redis_url": url, "queue_name": name})
    for start in range(0, n, 1000):
        await core.enqueue_many([(f"t{i}", b"", None, 0, 0, 0, False) for i in range(start, min(n, start + 1000))])


def run_standalone(tasks: int, workers: int) -> dict[str, object]:
    """The baseline of the same run: one queue on one plain server, without
    replicas or the cluster's own traffic."""
    with RedisServer() as server:
        url = server.url
        asyncio.run(fill(url, "bench-0", tasks))
        with redis_py.Redis(port=server.port) as c:
            info = c.info("cpu")
            before = float(info["used_cpu_user"]) + float(info["used_cpu_sys"])
            started = time.perf_counter()
            procs = [subprocess.Popen([sys.executable, "-c", WORKER, url, "bench-0"]) for _ in range(workers)]
            for p in procs:
                if p.wait(600) != 0:
                    raise SystemExit(f"a worker failed with {p.returncode}")
            wall = time.perf_counter() - started
            info = c.info("cpu")
            after = float(info["used_cpu_user"]) + float(info["used_cpu_sys"])
    return {"rate": tasks / wall, "us_per_task": (after - before) * 1e6 / tasks}


def run(cluster: LocalCluster, queues: list[str], workers_per_queue: int, tasks: int) -> dict[str, object]:
    cluster.flush()
    per_queue = tasks // len(queues)
    async def fill_all() -> None:
        await asyncio.gather(*(fill(cluster.url, q, per_queue) for q in queues))

    asyncio.run(fill_all())
    served: dict[int, int] = {}
    for q in queues:
        port = cluster.primary_of(queue_slot(q)).port
        served[port] = served.get(port, 0) + per_queue
    cpu_before = server_cpu(cluster)
    jiffies = machine_jiffies()
    started = time.perf_counter()
    procs = [subprocess.Popen([sys.executable, "-c", WORKER, cluster.url, q])
             for q in queues for _ in range(workers_per_queue)]
    for p in procs:
        if p.wait(600) != 0:
            raise SystemExit(f"a worker failed with {p.returncode}")
    wall = time.perf_counter() - started
    busy = machine_busy_cores(jiffies, machine_jiffies())
    cpu_after = server_cpu(cluster)
    us_per_task = {port: (cpu_after[port] - cpu_before[port]) * 1e6 / n for port, n in served.items()}
    return {"rate": per_queue * len(queues) / wall, "wall": wall, "busy": busy, "served": served,
            "us_per_task": us_per_task}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tasks", type=int, default=60_000)
    parser.add_argument("--queues", type=int, default=6)
    parser.add_argument("--quick", action="store_true", help="12 000 tasks")
    args = parser.parse_args()
    tasks = 12_000 if args.quick else args.tasks

    print(machine_note())
    base = run_standalone(tasks, args.queues)
    with LocalCluster() as cluster:
        names = spread_names(cluster, args.queues)
        hot = names[0]
        one = run(cluster, [hot], len(names), tasks)
        many = run(cluster, names, 1, tasks)

    rows = [["single server", f"{base['rate']:,.0f}", "", "", f"{tasks:,}", f"{base['us_per_task']:.1f}",
             f"{1e6 / base['us_per_task']:,.0f}"]]
    for label, r in (("one queue", one), (f"{len(names)} queues", many)):
        costs = r["us_per_task"]
        for port, us in sorted(costs.items()):
            rows.append([label, f"{r['rate']:,.0f}", f"{r['busy']:.2f}", port, f"{r['served'][port]:,}",
                         f"{us:.1f}", f"{1e6 / us:,.0f}"])
    print_table(["run", "tasks/s (wall)", "busy cores", "primary", "tasks served", "server us/task",
                 "primary limit /s"], rows, title=f"{tasks:,} no-op tasks, three primaries")
    single = one["us_per_task"][next(iter(one["us_per_task"]))]
    spread = sum(many["us_per_task"].values()) / len(many["us_per_task"])
    print(f"\nA cluster primary spends {single / base['us_per_task']:.2f}x a single server's CPU per task"
          " (its replica's stream and the cluster bus).")
    print(f"One queue is bound to one primary: about {1e6 / single:,.0f} tasks/s of that primary's CPU"
          f" ({single:.1f} us per task).")
    print(f"Spread over {len(many['us_per_task'])} primaries at {spread:.1f} us per task each: about"
          f" {len(many['us_per_task']) * 1e6 / spread:,.0f} tasks/s in all (primaries x per-primary limit).")
    print(f"Measured wall rates: {one['rate']:,.0f} tasks/s (one queue), {many['rate']:,.0f} tasks/s"
          f" ({len(names)} queues), with {os.cpu_count()} cores shared by every process.")


if __name__ == "__main__":
    main()
