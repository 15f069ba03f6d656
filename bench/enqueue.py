#!/usr/bin/env python3
"""Client-side operations of tovik._core against figures taken in the same run.

    python bench/enqueue.py [--batch] [--concurrent] [--reads]
                            [--rounds 3] [--batch-tasks 100000]
                            [--tasks 50000] [--callers 1000]

Without a section flag every section runs. A private redis-server is started
on a free loopback port and stopped at the end.

--batch       enqueue_many of --batch-tasks 64-byte tasks in one call, beside
              the server's own limit for the same stage-batch script calls:
              CONFIG RESETSTAT before, then the EVALSHA microseconds of INFO
              commandstats turned into tasks per second of server time.
              Goal: the client reaches at least 70% of that limit. Beside it
              runs a reference: the same EVALSHA calls encoded before timing
              and sent over a plain socket. The limit counts only the time
              inside EVALSHA, not the server's reading and parsing of the
              ~150 kB requests, so even that reference stays well below 100%.
              The share also follows the number of tasks per call: EVALSHA's
              time per task grows with the batch, so bigger calls raise the
              share at about the same rate (with the reference, 100, 1 000
              and 4 000 tasks per call gave roughly 50%, 60-75% and 82%).
--concurrent  enqueue from --callers coroutines, each enqueuing one task after
              another, --tasks in all, beside redis.asyncio sending the same
              EVALSHA of the one-task stage script (same 11 arguments) with
              the same number of concurrent callers. Goal: at least 3x.
--reads       result() and status() the same way, beside redis.asyncio doing
              a GET of the result key, and the MULTI of EXISTS / SISMEMBER /
              EXISTS. Every task read has a stored result, so status() is
              answered by that one transaction, as the baseline's is.

Each round runs the baseline and then Tovik on a flushed server; the tables
show the median of the rounds and each round's figure, so that drift shows.
Beside each rate stand the CPU microseconds per call of this process (all its
threads) and of redis-server: on a 2-core machine shared by client and server
the rate follows whoever holds the cores, and CPU per call says where the
time went.

redis.asyncio runs with its plain connection pool sized to the number of
callers (its default of 100 refuses the 101st concurrent caller), so each
caller holds a connection of its own; the pool is filled before timing. A
BlockingConnectionPool of 50 or 100 connections was tried and ran at the
same rate within a few percent. Tovik multiplexes its callers over its own
connections.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import time

import benchkit as bk

try:
    import tovik
except ImportError:  # a checkout without an installed package
    sys.path.insert(0, str(bk.ROOT / "python"))
    import tovik

import redis.asyncio as aioredis

QUEUE = "bench"
PREFIX = f"tovik:{QUEUE}"
LANE = "default"
STAGE_SCRIPT = bk.ROOT / "src" / "scripts" / "stage.lua"


class Keys:
    """The queue's key names, as the core builds them for queue_name QUEUE, so
    that the baseline touches the very same keys."""

    stream = f"{PREFIX}:queues:{LANE}"
    delayed = f"{PREFIX}:queues:delayed:{LANE}"
    results_index = f"{PREFIX}:index:results"
    running = f"{PREFIX}:index:running"

    @staticmethod
    def data(task_id: str) -> str:
        return f"{PREFIX}:task:data:{task_id}"

    @staticmethod
    def result(task_id: str) -> str:
        return f"{PREFIX}:task:results:{task_id}"


PAYLOAD = bytes(range(64))


# CPU the rest of the machine used during the last timed stage (1.0 = one core).
last_others = float("nan")


async def timed(stats: bk.ServerStats, coro_factory):
    """Runs one measured stage; returns (wall s, client CPU s, server CPU s, value)."""
    global last_others
    s0 = stats.cpu()
    c0 = bk.cpu_seconds()
    m0 = bk.machine_jiffies()
    t0 = time.perf_counter()
    value = await coro_factory()
    t1 = time.perf_counter()
    m1 = bk.machine_jiffies()
    c1 = bk.cpu_seconds()
    s1 = stats.cpu()
    wall = t1 - t0
    last_others = bk.machine_busy_cores(m0, m1) - (c1 - c0 + s1 - s0) / wall
    return wall, c1 - c0, s1 - s0, value


async def fan_out(op, n: int, callers: int):
    """`callers` coroutines, caller k doing ops k, k+callers, ... one after
    another; returns how many ops returned a true value."""
    ok = 0

    async def caller(k: int) -> None:
        nonlocal ok
        for i in range(k, n, callers):
            if await op(i):
                ok += 1

    await asyncio.gather(*(caller(k) for k in range(callers)))
    return ok


# --- enqueue_many -----------------------------------------------------------------

BATCH_SCRIPT = bk.ROOT / "src" / "scripts" / "stage_batch.lua"
# The core sends this many tasks per EVALSHA; the reference sends the same.
CHUNK = 1000


def resp(args) -> bytes:
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        elif isinstance(a, int):
            a = b"%d" % a
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


def read_int_array(f) -> int:
    """Reads one reply that must be an array of integers; returns their sum."""
    line = f.readline()
    if not line.startswith(b"*"):
        raise RuntimeError(f"unexpected reply {line[:200]!r}")
    return sum(int(f.readline()[1:]) for _ in range(int(line[1:])))


def raw_reference(port: int, sha: str, tag: str, n: int):
    """The stage-batch calls the core makes, encoded before timing and sent
    one after another over a plain socket: what a client that costs nothing
    gets out of this server, including the transfer and parsing that the
    EVALSHA microseconds leave out. Returns (wall s, staged)."""
    import socket

    now = bk.now_ms()
    calls = []
    for start in range(0, n, CHUNK):
        a = ["EVALSHA", sha, 0, now, Keys.results_index]
        for i in range(start, min(n, start + CHUNK)):
            tid = f"{tag}-{i}"
            a += [Keys.data(tid), Keys.stream, Keys.delayed, tid, PAYLOAD, 0, 0, Keys.result(tid), 0]
        calls.append(resp(a))
    with socket.create_connection(("127.0.0.1", port)) as sock, sock.makefile("rb") as f:
        t0 = time.perf_counter()
        staged = 0
        for c in calls:
            sock.sendall(c)
            staged += read_int_array(f)
        return time.perf_counter() - t0, staged


async def bench_batch(core, stats: bk.ServerStats, port: int, n: int, rounds: int) -> list[str]:
    # The first call of a fresh server loads the script; keep that out.
    stats.flush()
    await core.enqueue_many([(f"warm-{i}", PAYLOAD, None, 0, 0, 0, False) for i in range(2000)])
    sha = stats.r.script_load(BATCH_SCRIPT.read_text())
    rows = []
    shares: dict[str, list[float]] = {"tovik": [], "reference": []}
    rates: dict[str, list[float]] = {"tovik": [], "reference": []}

    def row(name: str, wall: float, usec: float, calls: float, busy: str, client: str, others: str) -> None:
        rate = n / wall
        limit = n / (usec / 1e6)
        shares[name.split()[0]].append(rate / limit)
        rates[name.split()[0]].append(rate)
        rows.append([name, bk.fmt_rate(rate), f"{calls:.0f}", f"{usec / calls:,.0f}", bk.fmt_rate(limit),
                     f"{rate / limit:.0%}", busy, client, others])

    def evalsha_usec() -> tuple[float, float]:
        cs = stats.commandstats()
        return (sum(cs.get(c, {}).get("usec", 0) for c in ("evalsha", "eval")),
                sum(cs.get(c, {}).get("calls", 0) for c in ("evalsha", "eval")))

    for rnd in range(rounds):
        stats.flush()
        stats.reset()
        m0, s0, c0 = bk.machine_jiffies(), stats.cpu(), bk.cpu_seconds()
        wall, staged = raw_reference(port, sha, f"r{rnd}", n)
        m1, s1, c1 = bk.machine_jiffies(), stats.cpu(), bk.cpu_seconds()
        if staged != n:
            raise RuntimeError(f"the reference staged {staged} of {n}")
        usec, calls = evalsha_usec()
        row(f"reference  round {rnd + 1}", wall, usec, calls, f"{(s1 - s0) / wall:.0%}", f"{(c1 - c0) / wall:.0%}",
            f"{bk.machine_busy_cores(m0, m1) - (s1 - s0 + c1 - c0) / wall:.0%}")

        stats.flush()
        items = [(f"b{rnd}-{i}", PAYLOAD, None, 0, 0, 0, False) for i in range(n)]
        stats.reset()
        wall, ccpu, scpu, staged = await timed(stats, lambda: core.enqueue_many(items))
        if sum(staged) != n:
            raise RuntimeError(f"enqueue_many staged {sum(staged)} of {n}")
        usec, calls = evalsha_usec()
        row(f"tovik      round {rnd + 1}", wall, usec, calls, f"{scpu / wall:.0%}", f"{ccpu / wall:.0%}",
            f"{last_others:.0%}")
        del items
    bk.print_table(
        ["enqueue_many", "tasks/s", "EVALSHA", "us/call", "server limit/s", "share", "server busy", "client CPU",
         "others"],
        rows,
        title=f"enqueue_many of {n:,} tasks x 64 B ({CHUNK:,} tasks per EVALSHA); "
              "reference = the same calls pre-encoded on a plain socket",
    )
    med = bk.median(shares["tovik"])
    ref = bk.median(shares["reference"])
    verdict = "met" if med >= 0.70 else "NOT met"
    print(f"median share of the server's own limit: tovik {med:.1%} (goal >= 70%: {verdict}), "
          f"pre-encoded reference {ref:.1%}")
    print(f"tovik rate / reference rate (median): "
          f"{bk.median(rates['tovik']) / bk.median(rates['reference']):.2f}")
    return [] if med >= 0.70 else [f"enqueue_many reaches {med:.1%} of the server's limit (goal 70%; "
                                   f"a pre-encoded client reaches {ref:.1%})"]


# --- concurrent callers -------------------------------------------------------------


class Measure:
    """The rounds of one operation for one client."""

    def __init__(self) -> None:
        self.rates: list[float] = []
        self.client_us: list[float] = []
        self.server_us: list[float] = []
        self.others: list[float] = []

    def add(self, n: int, wall: float, ccpu: float, scpu: float) -> None:
        self.others.append(last_others)
        self.rates.append(n / wall)
        self.client_us.append(ccpu / n * 1e6)
        self.server_us.append(scpu / n * 1e6)


async def warm_pool(r: aioredis.Redis, callers: int) -> None:
    # Two passes: the first opens the connections, the second reuses them.
    for _ in range(2):
        await asyncio.gather(*(r.ping() for _ in range(callers)))


async def bench_concurrent(core, r: aioredis.Redis, stats: bk.ServerStats, sections: set[str], n: int,
                           callers: int, rounds: int) -> list[str]:
    sha = await r.script_load(STAGE_SCRIPT.read_text())
    await warm_pool(r, callers)
    stats.flush()
    # Opens the core's connections and loads its script before timing.
    await fan_out(lambda i: core.enqueue(f"warm-{i}", PAYLOAD), callers * 2, callers)
    await fan_out(lambda i: core.status(f"warm-{i}"), callers * 2, callers)

    ids = [f"t-{i}" for i in range(n)]
    result_value = b"r" * 64
    m: dict[tuple[str, str], Measure] = {}

    def measure(op: str, client: str) -> Measure:
        return m.setdefault((op, client), Measure())

    def baseline_stage(i: int):
        tid = ids[i]
        return r.evalsha(sha, 0, Keys.data(tid), Keys.stream, Keys.delayed, tid, PAYLOAD, 0, 0, bk.now_ms(),
                         Keys.result(tid), Keys.results_index, 0)

    def tovik_stage(i: int):
        return core.enqueue(ids[i], PAYLOAD)

    def baseline_result(i: int):
        return r.get(Keys.result(ids[i]))

    def tovik_result(i: int):
        return core.result(ids[i])

    async def baseline_status(i: int):
        tid = ids[i]
        async with r.pipeline(transaction=True) as p:
            p.exists(Keys.result(tid))
            p.sismember(Keys.running, tid)
            p.exists(Keys.data(tid))
            got = await p.execute()
        return got[0] == 1

    async def tovik_status(i: int):
        return await core.status(ids[i]) == "complete"

    for rnd in range(rounds):
        if "concurrent" in sections:
            for client, op in (("redis-py", baseline_stage), ("tovik", tovik_stage)):
                stats.flush()
                wall, ccpu, scpu, ok = await timed(stats, lambda: fan_out(op, n, callers))
                if ok != n or stats.r.xlen(Keys.stream) != n:
                    raise RuntimeError(f"{client} enqueue staged {ok} of {n}")
                measure("enqueue", client).add(n, wall, ccpu, scpu)
        if "reads" in sections:
            stats.flush()
            pipe = stats.r.pipeline(transaction=False)
            for k, tid in enumerate(ids):
                pipe.set(Keys.result(tid), result_value)
                if k % 5000 == 4999:
                    pipe.execute()
            pipe.execute()
            for name, pair in (("result", (baseline_result, tovik_result)),
                               ("status", (baseline_status, tovik_status))):
                for client, op in zip(("redis-py", "tovik"), pair):
                    wall, ccpu, scpu, ok = await timed(stats, lambda: fan_out(op, n, callers))
                    if ok != n:
                        raise RuntimeError(f"{client} {name}: {ok} of {n} calls found the result")
                    measure(name, client).add(n, wall, ccpu, scpu)
        print(f"  round {rnd + 1} of {rounds} done", flush=True)

    rows = []
    problems = []
    for op in ("enqueue", "result", "status"):
        if (op, "tovik") not in m:
            continue
        base = bk.median(m[(op, "redis-py")].rates)
        for client in ("redis-py", "tovik"):
            x = m[(op, client)]
            rate = bk.median(x.rates)
            ratio = rate / base
            rows.append([
                f"{op:8} {client}", bk.fmt_rate(rate), " / ".join(f"{v / 1000:.1f}k" for v in x.rates),
                f"{bk.median(x.client_us):.1f}", f"{bk.median(x.server_us):.1f}", f"{bk.median(x.others):.0%}",
                "1.00x" if client == "redis-py" else f"{ratio:.2f}x",
            ])
        ratio = bk.median(m[(op, "tovik")].rates) / base
        if op == "enqueue" and ratio < 3.0:
            problems.append(f"enqueue with {callers} callers is {ratio:.2f}x redis.asyncio (goal 3x)")
    bk.print_table(
        ["operation", "calls/s", "each round", "client us/call", "server us/call", "others", "vs redis-py"],
        rows,
        title=f"{callers:,} concurrent callers, {n:,} calls per run (median of {rounds} rounds)",
    )
    print("client / server us per call: CPU of this process (all threads) and of redis-server; others: CPU the "
          "rest of the machine used meanwhile (100% = one core).")
    if ("enqueue", "tovik") in m:
        ratio = bk.median(m[("enqueue", "tovik")].rates) / bk.median(m[("enqueue", "redis-py")].rates)
        print(f"enqueue vs redis.asyncio EVALSHA: {ratio:.2f}x (goal >= 3x: {'met' if ratio >= 3 else 'NOT met'})")
    return problems


async def main_async(args, sections: set[str], url: str, port: int) -> list[str]:
    stats = bk.ServerStats(port)
    core = tovik.core.TovikCore({"redis_url": url, "queue_name": QUEUE})
    problems: list[str] = []
    try:
        if "batch" in sections:
            problems += await bench_batch(core, stats, port, args.batch_tasks, args.rounds)
        if sections & {"concurrent", "reads"}:
            r = aioredis.Redis(host="127.0.0.1", port=port, max_connections=args.callers)
            try:
                problems += await bench_concurrent(core, r, stats, sections, args.tasks, args.callers, args.rounds)
            finally:
                await r.aclose()
    finally:
        stats.close()
    return problems


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", action="store_true", help="enqueue_many against the server's own limit")
    ap.add_argument("--concurrent", action="store_true", help="enqueue from many callers against redis.asyncio")
    ap.add_argument("--reads", action="store_true", help="result and status from many callers against redis.asyncio")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batch-tasks", type=int, default=100_000)
    ap.add_argument("--tasks", type=int, default=50_000)
    ap.add_argument("--callers", type=int, default=1000)
    args = ap.parse_args()
    sections = {s for s in ("batch", "concurrent", "reads") if getattr(args, s)} or {"batch", "concurrent", "reads"}

    print(f"tovik enqueue benchmark ({bk.machine_note()}, tovik from {os.path.dirname(tovik.__file__)})")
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
