#!/usr/bin/env python3
"""Tovik's Redis client beside redis-benchmark, against one private server.

    python bench/redis_client.py [--seconds 3] [--rounds 1] [--pin] [--no-build]
                                 [--exe OTHER_BUILD/redis_client_bench]

Builds bench/redis_client_bench.cpp in build/bench, starts a redis-server on a
free loopback port, runs redis-benchmark's SET test and then the client
benchmark on that same server, and prints every figure as a ratio to
`redis-benchmark -c 50 -P 16`. Absolute rates drift from run to run and from
machine to machine; the ratios taken within one run are what to compare.

redis-benchmark has no time limit, only a request count, so each of its cases
is first run briefly to learn its rate and then run for about --seconds.

The baseline is run before and after the client benchmark; both figures are
printed and their mean is the denominator, so a drift during the run shows.

Beside each rate stand the CPU microseconds the client and the server spent
per command. On a small machine shared with other work the rate follows
whoever else holds the cores; CPU time per command moves much less, and says
whether a low rate comes from the client's own cost or from waiting.

--pin puts redis-server on CPU 0 and every client (redis-benchmark and ours)
on CPU 1, so that no client takes the server's core; without it the scheduler
decides. Pinned, every request crosses CPUs, and wake-ups across CPUs are
dear on a virtual machine: expect every figure to drop.

--exe runs another build of the benchmark (say, of a patched client) against
the same kind of baseline, without building.
"""

from __future__ import annotations

import argparse
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

from tovik.testing import RedisServer  # noqa: E402

BUILD_DIR = ROOT / "build" / "bench"
BENCH_EXE = BUILD_DIR / "redis_client_bench"
RATE = re.compile(r"SET: ([0-9.]+) requests per second")
GOAL_CASE = "single-c256"
GOAL_RATIO = 0.60


def build() -> None:
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(BUILD_DIR), *generator,
         "-DCMAKE_BUILD_TYPE=Release", "-DTOVIK_BUILD_MODULE=OFF", "-DTOVIK_BUILD_BENCH=ON"],
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "redis_client_bench"],
                   check=True)


@dataclass
class Row:
    name: str
    rate: float  # commands/s
    client_us: float  # client CPU per command
    server_us: float  # server CPU per command


def process_cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; fields[0] here is field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds() -> float:
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def client_prefix(pin: bool) -> list[str]:
    return ["taskset", "-c", "1"] if pin else []


def redis_benchmark(port: int, clients: int, pipeline: int, requests: int, pin: bool) -> float:
    out = subprocess.run(
        [*client_prefix(pin), "redis-benchmark", "-h", "127.0.0.1", "-p", str(port),
         "-t", "set", "-n", str(requests), "-c", str(clients), "-P", str(pipeline), "-q"],
        check=True, capture_output=True, text=True).stdout
    # Progress lines are separated by carriage returns; the summary comes last.
    found = RATE.findall(out)
    if not found:
        raise RuntimeError(f"no rate in redis-benchmark output: {out!r}")
    return float(found[-1])


def timed_redis_benchmark(name: str, server: RedisServer, clients: int, pipeline: int,
                          seconds: float, pin: bool) -> Row:
    probe = redis_benchmark(server.port, clients, pipeline, max(20_000, clients * 100), pin)
    requests = max(int(probe * seconds), clients * 100)
    client0, server0 = children_cpu_seconds(), process_cpu_seconds(server.proc.pid)
    rate = redis_benchmark(server.port, clients, pipeline, requests, pin)
    client1, server1 = children_cpu_seconds(), process_cpu_seconds(server.proc.pid)
    # Start-up and connection set-up are counted too; over a few seconds of
    # traffic they are lost in the noise.
    return Row(name, rate, (client1 - client0) * 1e6 / requests,
               (server1 - server0) * 1e6 / requests)


def client_bench(server: RedisServer, seconds: float, pin: bool, exe: Path) -> list[Row]:
    out = subprocess.run(
        [*client_prefix(pin), str(exe), "127.0.0.1", str(server.port), str(seconds),
         "--server-pid", str(server.proc.pid)],
        check=True, capture_output=True, text=True, timeout=600).stdout
    rows = []
    for line in out.splitlines():
        name, rate, client_us, server_us = line.split()
        rows.append(Row(f"tovik {name}", float(rate), float(client_us), float(server_us)))
    return rows


def one_round(server: RedisServer, seconds: float, pin: bool, exe: Path) -> list[Row]:
    """The baseline first and last, everything else between; rows[0] and
    rows[1] are the baseline runs."""
    base = "redis-benchmark -c 50 -P 16"
    before = timed_redis_benchmark(f"{base} (before)", server, 50, 16, seconds, pin)
    rows = []
    for clients in (1, 16, 256):
        rows.append(timed_redis_benchmark(f"redis-benchmark -c {clients} -P 1", server,
                                          clients, 1, seconds, pin))
    rows += client_bench(server, seconds, pin, exe)
    after = timed_redis_benchmark(f"{base} (after)", server, 50, 16, seconds, pin)
    return [before, after, *rows]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=3.0, help="measured time per case")
    ap.add_argument("--rounds", type=int, default=1,
                    help="repeat everything; medians are printed")
    ap.add_argument("--pin", action="store_true", help="server on CPU 0, clients on CPU 1")
    ap.add_argument("--no-build", action="store_true", help="use the existing binary")
    ap.add_argument("--exe", type=Path, default=BENCH_EXE,
                    help="another build of redis_client_bench (implies --no-build)")
    args = ap.parse_args()

    if shutil.which("redis-benchmark") is None:
        print("redis-benchmark is not installed", file=sys.stderr)
        return 2
    if args.pin and (os.cpu_count() or 1) < 2:
        print("--pin needs two CPUs", file=sys.stderr)
        return 2
    if not args.no_build and args.exe == BENCH_EXE:
        build()

    load_before = os.getloadavg()[0]
    rounds: list[list[Row]] = []
    with RedisServer() as server:
        if args.pin:
            subprocess.run(["taskset", "-a", "-p", "-c", "0", str(server.proc.pid)],
                           check=True, stdout=subprocess.DEVNULL)
        for _ in range(args.rounds):
            rounds.append(one_round(server, args.seconds, args.pin, args.exe))
    load_after = os.getloadavg()[0]

    # Each round is divided by its own baseline, so that a machine that got
    # busier between rounds does not pass for a slower client.
    ratios: dict[str, list[float]] = {}
    figures: dict[str, list[Row]] = {}
    baselines = []
    for rows in rounds:
        baseline = (rows[0].rate + rows[1].rate) / 2
        baselines.append(baseline)
        for r in rows:
            ratios.setdefault(r.name, []).append(r.rate / baseline)
            figures.setdefault(r.name, []).append(r)

    med = statistics.median
    width = max(len(name) for name in figures)
    spread = args.rounds > 1
    print(f"\n{'case':<{width}}  {'commands/s':>12}  {'ratio':>6}"
          f"{'  ratio range':>14}" * spread +
          f"  {'client CPU us/cmd':>17}  {'server CPU us/cmd':>17}")
    for name, rows in figures.items():
        rs = ratios[name]
        print(f"{name:<{width}}  {med(r.rate for r in rows):>12,.0f}  {med(rs):>6.2f}"
              + f"  {min(rs):>5.2f} - {max(rs):<5.2f}" * spread
              + f"  {med(r.client_us for r in rows):>17.3f}"
              f"  {med(r.server_us for r in rows):>17.3f}")
    worst_drift = max(abs(r[0].rate - r[1].rate) / ((r[0].rate + r[1].rate) / 2) for r in rounds)
    print(f"\nratio = rate / mean of the two redis-benchmark -c 50 -P 16 runs of its round"
          f" (median baseline {med(baselines):,.0f}/s; before and after differ by up to"
          f" {worst_drift:.0%})")
    print(f"{args.rounds} round(s) of {args.seconds:g} s per case;"
          f" {'pinned' if args.pin else 'not pinned'}; {os.cpu_count()} CPUs;"
          f" load average {load_before:.1f} before, {load_after:.1f} after")

    goal = ratios.get(f"tovik {GOAL_CASE}")
    if goal is not None:
        verdict = "met" if med(goal) >= GOAL_RATIO else "NOT met"
        print(f"goal: {GOAL_CASE} >= {GOAL_RATIO:.0%} of the baseline: {med(goal):.1%}, {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
