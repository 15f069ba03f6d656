#!/usr/bin/env python3
"""Instructions per no-op job, on the worker's side and on the server's.

    python bench/instructions.py [--jobs 2000] [--concurrency 64]
                                 [--native-jobs 20000] [--top 15]
                                 [--skip-worker] [--skip-server] [--keep DIR]

The workload is the framework's: a declared ``async def noop(n: int)`` task
with a JSON payload, run through ``Queue.run_worker`` as a burst worker in a
process of its own. The jobs are staged by this process before the worker
starts, so that the worker process does nothing but work them.

native        the workload once, nothing under valgrind, --native-jobs jobs:
              the worker process's CPU per job (getrusage in the worker),
              the server's CPU per job (INFO cpu, user + sys) and the
              commands per job (INFO commandstats, EXEC and EVALSHA left
              out: Redis counts the commands inside them by name as well).

worker        the worker process under ``valgrind --tool=callgrind``, once
              with N and once with 2N jobs; instructions per job are the
              difference divided by N, which takes start-up, imports and
              shut-down out. Split by the object the instructions ran in:
              the core (_core*.so), the interpreter (python3.x and
              libpython) and the shared libraries (libc, libstdc++: called
              from both, so not attributed to either).

server        redis-server under callgrind, the worker native: the server's
              counters are dumped after staging and again after the run, so
              that the second dump holds the run alone; again N and 2N.

Below each callgrind figure stand the functions whose own instructions per
job (2N less N, over N) are largest. --keep DIR leaves the callgrind files
there for callgrind_annotate. The core's functions have names only in a
build whose symbols were kept:

    pip install --no-deps --force-reinstall -C install.strip=false .
"""

from __future__ import annotations

import argparse
import asyncio
import glob
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

import benchkit as bk

QUEUE = "instr"


# --- the workload -------------------------------------------------------------------


def declare(url: str):
    import tovik

    queue = tovik.Queue(QUEUE, url=url)

    @queue.task(name="noop")
    async def noop(n: int) -> None:
        return None

    return queue, noop


async def stage(url: str, jobs: int) -> None:
    queue, noop = declare(url)
    for start in range(0, jobs, 10_000):
        await queue.enqueue_many([noop.call(i) for i in range(start, min(jobs, start + 10_000))])


async def work(url: str, concurrency: int) -> dict[str, float]:
    """The worker process's part: drains the queue, reports its CPU."""
    import logging

    logging.getLogger("tovik").setLevel(logging.WARNING)
    queue, _ = declare(url)
    u0 = resource.getrusage(resource.RUSAGE_SELF)
    t0 = time.perf_counter()
    await queue.run_worker(concurrency=concurrency, burst=True, handle_signals=False, poll_interval=0.05)
    wall = time.perf_counter() - t0
    u1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (u1.ru_utime - u0.ru_utime) + (u1.ru_stime - u0.ru_stime)
    return {"cpu": cpu, "wall": wall}


def run_worker_process(url: str, concurrency: int, prefix: list[str] = ()) -> dict[str, float]:
    cmd = [*prefix, sys.executable, __file__, "--child", url, "--concurrency", str(concurrency)]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in reversed(out.stdout.splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError(f"the worker process printed no figures: {out.stderr[-2000:]}")


def queue_left(stats: bk.ServerStats) -> int:
    return int(stats.r.xlen(f"tovik:{QUEUE}:queues:default"))


# --- callgrind output ---------------------------------------------------------------

_NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


class Profile:
    """Self cost (Ir) of one callgrind output file, by function and by the
    object file each function lives in."""

    def __init__(self, path: str):
        self.by_fn: dict[tuple[str, str], int] = defaultdict(int)
        self.total = 0
        names: dict[str, dict[str, str]] = {"ob": {}, "fn": {}}

        def resolve(kind: str, value: str) -> str:
            m = _NAME.match(value)
            if not m:
                return value
            if m.group(2) is not None:
                names[kind][m.group(1)] = m.group(2)
                return m.group(2)
            return names[kind].get(m.group(1), value)

        ob = fn = ""
        skip_next = False
        with open(path, errors="replace") as f:
            for line in f:
                c = line[0] if line else ""
                if c.isdigit() or c in "+-*":
                    if skip_next:
                        # The inclusive cost of a call: the callee's, not ours.
                        skip_next = False
                        continue
                    parts = line.split()
                    if len(parts) > 1:
                        self.by_fn[(ob, fn)] += int(parts[1])
                    continue
                if line.startswith("ob="):
                    ob = resolve("ob", line[3:].rstrip("\n"))
                elif line.startswith("fn="):
                    fn = resolve("fn", line[3:].rstrip("\n"))
                elif line.startswith("cob="):
                    resolve("ob", line[4:].rstrip("\n"))
                elif line.startswith("cfn="):
                    resolve("fn", line[4:].rstrip("\n"))
                elif line.startswith("calls="):
                    skip_next = True
                elif line.startswith(("totals:", "summary:")):
                    self.total = int(line.split()[1])
        if not self.total:
            self.total = sum(self.by_fn.values())

    def by_object(self) -> dict[str, int]:
        out: dict[str, int] = defaultdict(int)
        for (ob, _), v in self.by_fn.items():
            out[ob] += v
        return out


def group_of(ob: str) -> str:
    name = os.path.basename(ob)
    # msgspec's extension is a _core module too: only Tovik's is the core.
    if name.startswith("_core") and os.path.basename(os.path.dirname(ob)) == "tovik":
        return "core (_core)"
    if name.startswith("python") or name.startswith("libpython") or ".cpython-" in name:
        return "Python (interpreter and its modules)"
    return "shared libraries (libc, libstdc++, ...)"


def short(fn: str) -> str:
    for long, brief in (("std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"),
                        ("std::basic_string_view<char, std::char_traits<char> >", "std::string_view"),
                        ("[abi:cxx11]", "")):
        fn = fn.replace(long, brief)
    return fn if len(fn) <= 80 else fn[:77] + "..."


def object_name(ob: str) -> str:
    name = os.path.basename(ob)
    if name.startswith("_core"):
        return os.path.basename(os.path.dirname(ob)) + "." + name.split(".")[0]
    return name


def per_job(small: dict, big: dict, n: int) -> dict:
    keys = set(small) | set(big)
    return {k: (big.get(k, 0) - small.get(k, 0)) / n for k in keys}


def print_profile_diff(title: str, small: Profile, big: Profile, n: int, top: int, grouped: bool) -> float:
    total = (big.total - small.total) / n
    print(f"\n{title}: {total:,.0f} instructions per job")
    if grouped:
        groups_s: dict[str, int] = defaultdict(int)
        groups_b: dict[str, int] = defaultdict(int)
        for ob, v in small.by_object().items():
            groups_s[group_of(ob)] += v
        for ob, v in big.by_object().items():
            groups_b[group_of(ob)] += v
        rows = sorted(per_job(groups_s, groups_b, n).items(), key=lambda kv: -kv[1])
        bk.print_table(["by object", "instr/job", "share"],
                       [[k, f"{v:,.0f}", f"{v / total:.0%}"] for k, v in rows])
    fns = sorted(per_job(small.by_fn, big.by_fn, n).items(), key=lambda kv: -kv[1])[:top]
    bk.print_table(["function (object)", "instr/job", "share"],
                   [[f"{short(fn)} ({object_name(ob)})", f"{v:,.0f}", f"{v / total:.0%}"] for (ob, fn), v in fns])
    return total


def callgrind_prefix(out_file: str) -> list[str]:
    return ["valgrind", "--tool=callgrind", "--quiet", f"--callgrind-out-file={out_file}"]


# --- the three passes ---------------------------------------------------------------


async def native_pass(args: argparse.Namespace) -> None:
    server = bk.start_server()
    stats = bk.ServerStats(server.port)
    try:
        await stage(server.url, args.native_jobs)
        stats.reset()
        s0 = stats.cpu()
        figures = run_worker_process(server.url, args.concurrency)
        s1 = stats.cpu()
        cs = stats.commandstats()
        left = queue_left(stats)
    finally:
        stats.close()
        server.stop()
    n = args.native_jobs
    calls = {k: v["calls"] for k, v in cs.items() if k not in ("exec", "evalsha", "eval")}
    print(f"\nnative: {n:,} jobs at concurrency {args.concurrency} in {figures['wall']:.2f} s "
          f"({n / figures['wall']:,.0f} jobs/s); {left} entries left in the stream")
    print(f"  worker process CPU: {figures['cpu'] / n * 1e6:.1f} us/job")
    print(f"  server CPU (INFO cpu): {(s1 - s0) / n * 1e6:.1f} us/job")
    print(f"  commands per job (EXEC and EVALSHA not counted): {sum(calls.values()) / n:.2f}")
    print(f"  round trips of scripts and transactions per job: "
          f"{sum(cs.get(k, {}).get('calls', 0) for k in ('exec', 'evalsha', 'eval')) / n:.2f}")
    rows = sorted(calls.items(), key=lambda kv: -kv[1])
    bk.print_table(["command", "calls/job", "usec/job"],
                   [[k, f"{v / n:.2f}", f"{cs[k]['usec'] / n:.2f}"] for k, v in rows if v / n >= 0.01])


async def worker_pass(args: argparse.Namespace, keep: str) -> None:
    profiles = []
    for n in (args.jobs, 2 * args.jobs):
        server = bk.start_server()
        stats = bk.ServerStats(server.port)
        try:
            await stage(server.url, n)
            out = os.path.join(keep, f"worker.{n}.out")
            run_worker_process(server.url, args.concurrency, callgrind_prefix(out))
            left = queue_left(stats)
            if left:
                print(f"  warning: {left} entries left after {n} jobs")
        finally:
            stats.close()
            server.stop()
        profiles.append(Profile(out))
    print_profile_diff("worker process under callgrind", profiles[0], profiles[1], args.jobs, args.top, True)


def dump(pid: int, out_base: str, seen: set[str]) -> str:
    """Dumps the counters of callgrind in process pid (which zeroes them)
    and returns the new file once it is complete."""
    subprocess.run(["callgrind_control", "--dump", str(pid)], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        for path in sorted(glob.glob(out_base + "*")):
            if path in seen:
                continue
            with open(path, errors="replace") as f:
                if any(line.startswith("totals:") for line in f):
                    seen.add(path)
                    return path
        time.sleep(0.2)
    raise RuntimeError("callgrind wrote no dump")


async def server_pass(args: argparse.Namespace, keep: str) -> None:
    out_base = os.path.join(keep, "redis.out")
    from tovik.testing import free_port

    exe = shutil.which("redis-server")
    port = free_port()
    proc = subprocess.Popen(
        [*callgrind_prefix(out_base), exe, "--port", str(port), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no", "--daemonize", "no", "--protected-mode", "no"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import redis

    r = redis.Redis(host="127.0.0.1", port=port)
    deadline = time.monotonic() + 60
    while True:
        try:
            r.ping()
            break
        except redis.ConnectionError:
            if time.monotonic() > deadline or proc.poll() is not None:
                proc.kill()
                raise RuntimeError("redis-server under callgrind did not start")
            time.sleep(0.2)
    url = f"redis://127.0.0.1:{port}/0"
    seen: set[str] = set()
    profiles = []
    try:
        for n in (args.jobs, 2 * args.jobs):
            r.flushall()
            await stage(url, n)
            dump(proc.pid, out_base, seen)
            run_worker_process(url, args.concurrency)
            profiles.append(Profile(dump(proc.pid, out_base, seen)))
            left = r.xlen(f"tovik:{QUEUE}:queues:default")
            if left:
                print(f"  warning: {left} entries left after {n} jobs")
    finally:
        r.close()
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    print_profile_diff("redis-server under callgrind", profiles[0], profiles[1], args.jobs, args.top, False)


async def main(args: argparse.Namespace) -> None:
    print(f"{bk.machine_note()}; N = {args.jobs} and 2N under callgrind, concurrency {args.concurrency}")
    keep = args.keep or tempfile.mkdtemp(prefix="tovik-instr-")
    os.makedirs(keep, exist_ok=True)
    try:
        await native_pass(args)
        if not args.skip_worker:
            await worker_pass(args, keep)
        if not args.skip_server:
            await server_pass(args, keep)
    finally:
        if not args.keep:
            shutil.rmtree(keep, ignore_errors=True)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=2000)
    parser.add_argument("--native-jobs", type=int, default=20000)
    parser.add_argument("--concurrency", type=int, default=64)
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("--skip-worker", action="store_true")
    parser.add_argument("--skip-server", action="store_true")
    parser.add_argument("--keep", help="leave the callgrind files in this directory")
    parser.add_argument("--child", metavar="URL", help=argparse.SUPPRESS)
    a = parser.parse_args()
    if a.child:
        print(json.dumps(asyncio.run(work(a.child, a.concurrency))))
    else:
        asyncio.run(main(a))
