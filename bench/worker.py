#!/usr/bin/env python3
"""The worker of tovik._core: throughput, pickup latency and memory.

    python bench/worker.py [--throughput] [--latency] [--memory [--framework]] [--quick]
                           [--tasks 100000] [--concurrency 16,64,256]
                           [--latency-tasks 2000] [--memory-tasks N]

Without a section flag every section runs. A private redis-server is started
on a free loopback port and stopped at the end. Every task is a no-op
coroutine returning (0, b"", 0, "noop").

--throughput  --tasks no-op tasks are staged with enqueue_many, then one
              burst worker runs them until the queue is drained, once per
              concurrency. Beside its rate stands the server's own cost per
              task from INFO commandstats, reset before the run, which turns
              into the single server's limit (tasks per second of server
              time) and the share of it the worker reached. Also the
              server's busy share of the run (INFO cpu, user + sys, over the
              wall time) and this process's CPU (getrusage, all threads).
              Goal: 25 000 tasks/s at concurrency 64.

              Counting each command once: Redis counts the commands run
              inside MULTI/EXEC and inside scripts under their own names as
              well, and the usec of EXEC and EVALSHA include them. EXEC's
              usec is left out (its inner commands are counted by name; what
              EXEC adds of its own, its usec less theirs, is printed below
              the per-command table: about 1 us per task, ~5% of the total).
              EVALSHA's usec is kept, since the Lua run itself is server
              work, and the commands of the script are taken out instead:
              no task here is delayed, so the promotion script only runs its
              ZRANGE, and the worker sends no ZRANGE of its own. The script
              prints a warning if the counts say otherwise.

--latency     an idle worker (concurrency 16, not in burst), tasks enqueued
              one at a time: from just before enqueue() to the start of the
              callback, p50 and p99 over --latency-tasks tasks, with a random
              pause of 0-2 ms between tasks. The enqueue round trip of the
              same calls stands beside it as the in-run baseline. Goal: p50
              below 1 ms, p99 below 5 ms.

--memory      VmRSS of this process while --memory-tasks tasks (1 000 000, or
              200 000 with --quick) flow through one worker of concurrency
              64: batches of 10 000 are enqueued while it runs, keeping at
              most 50 000 waiting, so that Redis stays small. Results live
              for 1 s. Reports start, peak and end RSS and the growth per
              task over the second half of the run (a least-squares slope of
              the samples), where a leak shows once the allocator's arenas
              have warmed up; 200 000 tasks may be too few for that.
              With --framework the same flow runs through the framework
              instead of the raw core: a declared ``async def`` task,
              ``Queue.enqueue_many`` and ``Queue.run_worker`` in this process.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import os
import random
import sys
import time

import benchkit as bk

try:
    import tovik
except ImportError:  # a checkout without an installed package
    sys.path.insert(0, str(bk.ROOT / "python"))
    import tovik

QUEUE = "bench"
PAYLOAD = bytes(range(64))
OK = (0, b"", 0, "noop")


def core_for(url: str, **extra) -> "tovik.core.TovikCore":
    return tovik.core.TovikCore({"redis_url": url, "queue_name": QUEUE, **extra})


async def stage(core, tag: str, start: int, count: int) -> None:
    items = [(f"{tag}-{i}", PAYLOAD, None, 0, 0, 0, False) for i in range(start, start + count)]
    staged = await core.enqueue_many(items)
    if not all(staged):
        raise RuntimeError(f"{count - sum(staged)} of {count} tasks were not staged")


def done_count(core) -> int:
    return sum(rec[2] for rec in core.metrics())


# --- throughput ---------------------------------------------------------------------


def server_usec(cs: dict[str, dict[str, float]]) -> tuple[float, list[str]]:
    """Microseconds of server time with each command counted once (see the
    module's help), and warnings where the counts break its assumptions."""
    warnings = []
    total = sum(v["usec"] for name, v in cs.items() if name != "exec")
    # A NOSCRIPT reply (the first call on a fresh server) runs nothing.
    scripts = sum(cs.get(c, {}).get("calls", 0) - cs.get(c, {}).get("failed_calls", 0) for c in ("evalsha", "eval"))
    zrange = cs.get("zrange", {})
    total -= zrange.get("usec", 0)
    if zrange.get("calls", 0) != scripts:
        warnings.append(f"ZRANGE calls {zrange.get('calls', 0)} != script calls {scripts}")
    if cs.get("xadd", {}).get("calls", 0):
        warnings.append(f"{cs['xadd']['calls']} XADD ran during the worker run (promoted or returned tasks)")
    return total, warnings


async def bench_throughput(url: str, stats: bk.ServerStats, n: int, levels: list[int]) -> list[str]:
    rows = []
    cost_rows = []
    goal_line = ""
    breakdown: dict[int, dict[str, float]] = {}
    problems = []
    enq = core_for(url)
    last_start = 0.0

    async def noop_timed(task_id, payload, tries, aborted):
        nonlocal last_start
        last_start = time.perf_counter()
        return OK

    for c in levels:
        stats.flush()
        t0 = time.perf_counter()
        for start in range(0, n, 50_000):
            await stage(enq, f"c{c}", start, min(50_000, n - start))
        staged_in = time.perf_counter() - t0

        worker = core_for(url, concurrency=c, burst=True)
        stats.reset()
        s0, p0, m0, x0 = stats.cpu(), bk.cpu_seconds(), bk.machine_jiffies(), bk.context_switches()
        t0 = time.perf_counter()
        await worker.run(noop_timed)
        wall = time.perf_counter() - t0
        s1, p1, m1, x1 = stats.cpu(), bk.cpu_seconds(), bk.machine_jiffies(), bk.context_switches()
        cs = stats.commandstats()
        done = done_count(worker)
        left = stats.r.xlen(f"tovik:{QUEUE}:queues:default")
        if done != n:
            problems.append(f"concurrency {c}: {done} of {n} tasks done")
        usec, warnings = server_usec(cs)
        for w in warnings:
            print(f"  warning (concurrency {c}): {w}")
        rate = done / wall
        drain = done / (last_start - t0)
        per_task = usec / max(done, 1)
        limit = 1e6 / per_task
        server_cpu = (s1 - s0) / wall
        worker_cpu = (p1 - p0) / wall
        others = bk.machine_busy_cores(m0, m1) - server_cpu - worker_cpu
        # What the two processes' CPU per task would allow if they had the
        # machine to themselves: each on a core of its own, or both sharing
        # all cores, whichever binds first. Other work on the machine and
        # waiting are what keep the measured rate below it.
        w_us = (p1 - p0) / max(done, 1) * 1e6
        s_us = (s1 - s0) / max(done, 1) * 1e6
        ceiling = 1e6 / max(w_us, s_us, (w_us + s_us) / (os.cpu_count() or 1))
        rows.append([
            f"concurrency {c}", bk.fmt_rate(rate), bk.fmt_rate(drain), f"{wall - (last_start - t0):.2f}",
            bk.fmt_rate(limit), f"{rate / limit:.0%}", bk.fmt_rate(ceiling), f"{left}",
        ])
        cost_rows.append([
            f"concurrency {c}", f"{per_task:.1f}", f"{s_us:.1f}", f"{w_us:.1f}", f"{(x1 - x0) / max(done, 1):.2f}",
            f"{server_cpu:.0%}", f"{worker_cpu:.0%}", f"{others:.0%}",
        ])
        breakdown[c] = {name: v["usec"] / max(done, 1) for name, v in cs.items()}
        breakdown[c]["__calls__"] = sum(v["calls"] for name, v in cs.items() if name != "exec") / max(done, 1)
        print(f"  concurrency {c}: {done:,} tasks in {wall:.2f} s (staging took {staged_in:.2f} s)", flush=True)
        if c == 64:
            verdict = "met" if rate >= 25_000 else "NOT met"
            goal_line = (f"concurrency 64: {rate:,.0f} tasks/s (goal >= 25 000: {verdict})"
                         f"; CPU ceiling {ceiling:,.0f}/s; other work took {others:.0%} of a core meanwhile")
            if rate < 25_000:
                problems.append(f"concurrency 64 runs {rate:,.0f} tasks/s (goal 25 000; CPU ceiling "
                                f"{ceiling:,.0f}/s, other work {others:.0%} of a core)")

    bk.print_table(
        ["burst worker", "tasks/s", "to last start", "tail s", "server limit/s", "share", "CPU ceiling/s",
         "stream left"],
        rows,
        title=f"{n:,} no-op tasks drained by one burst worker",
    )
    print(
        "tasks/s: the whole run() call; to last start: up to the start of the last callback; tail: from there\n"
        "until run() returned. server limit: 1e6 / server us per task below; share: tasks/s / server limit.\n"
        "CPU ceiling: the rate the worker's and the server's CPU per task would allow on this machine with\n"
        "nothing else running (each on a core of its own, or both sharing all cores, whichever binds first)."
    )
    bk.print_table(
        ["burst worker", "server us/task", "server CPU us/task", "worker CPU us/task", "ctx sw/task",
         "server busy", "worker CPU", "others"],
        cost_rows,
        title="costs per task and CPU shares of the run",
    )
    print(
        "server us/task: INFO commandstats, each command counted once; server CPU: INFO cpu (user + sys);\n"
        "worker CPU and ctx sw (context switches): getrusage of this process, all threads; busy and CPU shares\n"
        "are of the wall time, 100% = one core; others: CPU the rest of the machine used meanwhile."
    )
    # Where the server's time goes, per task: the commands that cost most.
    names = sorted({k for d in breakdown.values() for k in d if k != "__calls__"},
                   key=lambda k: -max(d.get(k, 0) for d in breakdown.values()))
    brows = [[name] + [f"{breakdown[c].get(name, 0):.2f}" for c in levels] for name in names[:12]]
    brows.append(["commands per task (no EXEC)"] + [f"{breakdown[c]['__calls__']:.2f}" for c in levels])
    bk.print_table(["server us per task by command"] + [f"c={c}" for c in levels], brows,
                   title="INFO commandstats per task (EXEC and EVALSHA shown, but include their inner commands)")
    # The completion transaction is the only MULTI of the worker; SET also
    # comes from the rare heartbeat, which this leaves in.
    inner = ("xack", "xdel", "srem", "del", "set", "zadd", "publish")
    own = [breakdown[c].get("exec", 0) - sum(breakdown[c].get(k, 0) for k in inner) for c in levels]
    print("EXEC's own usec per task (EXEC less its inner commands): " + ", ".join(
        f"c={c}: {v:.2f}" for c, v in zip(levels, own)))
    if goal_line:
        print(goal_line)
    return problems


# --- latency ------------------------------------------------------------------------


async def bench_latency(url: str, stats: bk.ServerStats, n: int) -> list[str]:
    stats.flush()
    loop = asyncio.get_running_loop()
    waiting: dict[str, asyncio.Future] = {}

    async def mark(task_id, payload, tries, aborted):
        started = time.perf_counter()
        fut = waiting.pop(task_id, None)
        if fut is not None and not fut.done():
            fut.set_result(started)
        return OK

    enq = core_for(url)
    worker = core_for(url, concurrency=16, burst=False)
    running = asyncio.ensure_future(worker.run(mark))
    rng = random.Random(7)
    pickup: list[float] = []
    rtt: list[float] = []
    try:
        warm = 100
        for k in range(warm + n):
            tid = f"lat-{k}"
            fut = loop.create_future()
            waiting[tid] = fut
            t0 = time.perf_counter()
            if not await enq.enqueue(tid, PAYLOAD):
                raise RuntimeError(f"{tid} was not staged")
            t1 = time.perf_counter()
            started = await asyncio.wait_for(fut, 10)
            if k >= warm:
                pickup.append(started - t0)
                rtt.append(t1 - t0)
            await asyncio.sleep(rng.uniform(0, 0.002))
    finally:
        worker.stop()
        await running
    pickup.sort()
    rtt.sort()

    def ms(v: float) -> str:
        return f"{v * 1000:.3f}"

    rows = []
    for name, xs in (("enqueue -> callback start", pickup), ("enqueue round trip (baseline)", rtt)):
        rows.append([name, ms(bk.percentile(xs, 50)), ms(bk.percentile(xs, 90)), ms(bk.percentile(xs, 99)),
                     ms(xs[-1])])
    bk.print_table(["idle worker, concurrency 16", "p50 ms", "p90 ms", "p99 ms", "max ms"], rows,
                   title=f"latency over {n:,} tasks enqueued one at a time")
    p50, p99 = bk.percentile(pickup, 50), bk.percentile(pickup, 99)
    print(f"pickup p50 / enqueue p50: {p50 / bk.percentile(rtt, 50):.1f}x; "
          f"goal p50 < 1 ms: {'met' if p50 < 0.001 else 'NOT met'}, "
          f"p99 < 5 ms: {'met' if p99 < 0.005 else 'NOT met'}")
    problems = []
    if p50 >= 0.001:
        problems.append(f"pickup p50 {p50 * 1000:.2f} ms (goal < 1 ms)")
    if p99 >= 0.005:
        problems.append(f"pickup p99 {p99 * 1000:.2f} ms (goal < 5 ms)")
    return problems


# --- memory -------------------------------------------------------------------------


def slope(points: list[tuple[int, int]]) -> float:
    """Least-squares slope of (tasks, KiB) points, in bytes per task."""
    if len(points) < 2:
        return float("nan")
    mx = sum(x for x, _ in points) / len(points)
    my = sum(y for _, y in points) / len(points)
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return sxy / sxx * 1024 if sxx else float("nan")


class CoreFlow:
    """Tasks through the raw core: an enqueuing core and a worker core."""

    label = "one worker of the core"

    def __init__(self, url: str, on_task) -> None:
        async def count(task_id, payload, tries, aborted):
            on_task()
            return OK

        self._count = count
        self._enq = core_for(url)
        self._worker = core_for(url, concurrency=64, burst=False, result_ttl_ms=1000, idle_timeout_ms=5000)

    def start(self) -> asyncio.Future:
        return asyncio.ensure_future(self._worker.run(self._count))

    async def stage(self, start: int, count: int) -> None:
        await stage(self._enq, "mem", start, count)

    def stop(self) -> None:
        self._worker.stop()


class FrameworkFlow:
    """Tasks through the framework: a declared task and Queue.run_worker."""

    label = "one framework worker (Queue.run_worker)"

    def __init__(self, url: str, on_task) -> None:
        self._queue = tovik.Queue(QUEUE + "-fw", url=url, result_ttl=1.0)

        @self._queue.task(name="noop")
        async def noop(n: int) -> None:
            on_task()

        self._noop = noop

    def start(self) -> asyncio.Future:
        return asyncio.ensure_future(
            self._queue.run_worker(concurrency=64, handle_signals=False, poll_interval=0.05))

    async def stage(self, start: int, count: int) -> None:
        await self._queue.enqueue_many([self._noop.call(i) for i in range(start, start + count)])

    def stop(self) -> None:
        self._queue.stop_worker()


async def bench_memory(url: str, stats: bk.ServerStats, n: int, framework: bool = False) -> list[str]:
    stats.flush()
    batch, backlog = 10_000, 50_000
    done = 0

    def count() -> None:
        nonlocal done
        done += 1

    flow = (FrameworkFlow if framework else CoreFlow)(url, count)
    gc.collect()
    start_rss = bk.rss_kib()
    samples: list[tuple[int, int]] = []
    marks: list[list[str]] = []
    peak = start_rss
    redis_peak = 0
    t0 = time.perf_counter()

    async def sample() -> None:
        nonlocal peak, redis_peak
        next_mark = n // 10
        # A sample per step of tasks, not per tick: a list that grew with the
        # run's length would itself show as growth in the slope.
        step, next_sample = max(1, n // 200), 0
        while True:
            rss = bk.rss_kib()
            peak = max(peak, rss)
            if done >= next_sample:
                samples.append((done, rss))
                next_sample = done + step
            if done >= next_mark:
                used = stats.used_memory()
                redis_peak = max(redis_peak, used)
                marks.append([f"{done:,}", f"{rss / 1024:.1f}", f"{(rss - start_rss) / 1024:+.1f}",
                              f"{used / 2**20:.1f}", f"{time.perf_counter() - t0:.1f}"])
                next_mark += n // 10
            await asyncio.sleep(0.05)

    running = flow.start()
    sampler = asyncio.ensure_future(sample())
    enqueued = 0
    try:
        while enqueued < n:
            if enqueued - done < backlog:
                k = min(batch, n - enqueued)
                await flow.stage(enqueued, k)
                enqueued += k
            else:
                await asyncio.sleep(0.005)
        while done < n:
            await asyncio.sleep(0.01)
            if running.done():
                break
        wall = time.perf_counter() - t0
    finally:
        flow.stop()
        await running
        sampler.cancel()
        try:
            await sampler
        except asyncio.CancelledError:
            pass
    gc.collect()
    end_rss = bk.rss_kib()
    peak = max(peak, end_rss)
    steady = [(x, y) for x, y in samples if x >= n // 2]
    per_task = slope(steady)
    bk.print_table(["tasks done", "RSS MiB", "vs start", "redis MiB", "seconds"], marks,
                   title=f"RSS while {n:,} tasks flow through {flow.label} (concurrency 64)")
    print()
    print(f"RSS start {start_rss / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, end {end_rss / 1024:.1f} MiB; "
          f"growth over the second half: {per_task:.2f} bytes/task; "
          f"{done / wall:,.0f} tasks/s; redis used_memory peak {redis_peak / 2**20:.1f} MiB")
    problems = []
    if done != n:
        problems.append(f"memory run: {done} of {n} tasks done")
    if per_task > 1.0:
        note = " (a short run: warm-up may not be over; run without --quick)" if n < 1_000_000 else ""
        problems.append(f"RSS grows {per_task:.2f} bytes per task over the second half{note}")
    return problems


async def main_async(args, sections: set[str], url: str, port: int) -> list[str]:
    stats = bk.ServerStats(port)
    problems: list[str] = []
    try:
        if "throughput" in sections:
            levels = [int(x) for x in args.concurrency.split(",")]
            problems += await bench_throughput(url, stats, args.tasks, levels)
        if "latency" in sections:
            problems += await bench_latency(url, stats, args.latency_tasks)
        if "memory" in sections:
            n = args.memory_tasks or (200_000 if args.quick else 1_000_000)
            problems += await bench_memory(url, stats, n, args.framework)
    finally:
        stats.close()
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--throughput", action="store_true", help="burst drain of staged tasks per concurrency")
    ap.add_argument("--latency", action="store_true", help="enqueue to callback start on an idle worker")
    ap.add_argument("--memory", action="store_true", help="RSS while many tasks flow through one worker")
    ap.add_argument("--framework", action="store_true",
                    help="the memory section through Queue.run_worker instead of the raw core")
    ap.add_argument("--quick", action="store_true", help="200 000 tasks in the memory section instead of 1 000 000")
    ap.add_argument("--tasks", type=int, default=100_000)
    ap.add_argument("--concurrency", default="16,64,256")
    ap.add_argument("--latency-tasks", type=int, default=2000)
    ap.add_argument("--memory-tasks", type=int, default=0)
    args = ap.parse_args()
    sections = {s for s in ("throughput", "latency", "memory") if getattr(args, s)} or {
        "throughput", "latency", "memory"}

    print(f"tovik worker benchmark ({bk.machine_note()}, tovik from {os.path.dirname(tovik.__file__)})")
    server = bk.start_server()
    try:
        print(f"private redis-server on port {server.port}", flush=True)
        problems = asyncio.run(main_async(args, sections, server.url, server.port))
    finally:
        server.close()
    print()
    if problems:
        print("below goal:")
        for p in problems:
            print(f"  - {p}")
    else:
        print("every goal of the sections run was met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
