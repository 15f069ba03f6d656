"""Workers under chaos: worker processes killed at random and started again,
and Redis itself killed and restarted on its append-only file, while a few
hundred tasks are run. At the end every task has its one correct result,
nothing is left pending, running, delayed or dead, and a task ran more than
once only when one of its runs was cut by a kill."""

import asyncio
import json
import random
import subprocess
import sys
import time
from collections import defaultdict

import pytest
import redis as redis_py

import tovik
from tovik.testing import RedisServer

Q = "tovik:q"
STREAM = f"{Q}:queues:default"
TASKS = 300
CONCURRENCY = 4
# A run that ended this long before a kill may not have been stored yet.
SLACK_S = 1.0

# A worker process: each task sleeps 50 to 350 ms and returns a value made
# from its payload; every start and end is written with the system-wide
# monotonic clock, line by line, so that a SIGKILL loses none that happened.
WORKER = r"""
import asyncio, json, signal, sys, time
import tovik

config, events = json.loads(sys.argv[1]), open(sys.argv[2], "a", buffering=1)


async def work(task_id, payload):
    events.write(f"S {task_id} {time.monotonic()}\n")
    i = int(payload)
    await asyncio.sleep(0.05 + (i * 7919 % 300) / 1000)
    events.write(f"E {task_id} {time.monotonic()}\n")
    return (0, b"r%d" % (i * i), 0, "chaos")


async def main():
    core = tovik.core.TovikCore(config)
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, core.stop)
    events.write("R - 0\n")
    try:
        await core.run(lambda t, p, n, a: work(t, p))
    except tovik.TovikError:
        sys.exit(3)


asyncio.run(main())
"""


class Workers:
    def __init__(self, url, tmp_path):
        self.url, self.tmp_path = url, tmp_path
        self.procs, self.started = {}, 0

    def spawn(self):
        worker_id = f"w{self.started}"
        self.started += 1
        config = {"redis_url": self.url, "queue_name": "q", "worker_id": worker_id, "poll_block_ms": 100,
                  "idle_timeout_ms": 500, "concurrency": CONCURRENCY, "prefetch": CONCURRENCY}
        self.procs[worker_id] = subprocess.Popen(
            [sys.executable, "-c", WORKER, json.dumps(config), str(self.tmp_path / f"{worker_id}.log")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def replace_ended(self):
        for worker_id, proc in list(self.procs.items()):
            if proc.poll() is not None:
                del self.procs[worker_id]
                self.spawn()

    def kill(self, worker_id):
        proc = self.procs.pop(worker_id)
        proc.kill()
        at = time.monotonic()
        proc.wait()
        return at

    def stop_all(self):
        # A worker spawned just before the end may still be starting up; a
        # SIGTERM before its handler is in place would kill it outright.
        deadline = time.monotonic() + 20
        for worker_id, proc in self.procs.items():
            log = self.tmp_path / f"{worker_id}.log"
            while proc.poll() is None and time.monotonic() < deadline:
                if log.exists() and "R - 0\n" in log.read_text():
                    break
                time.sleep(0.05)
        for proc in self.procs.values():
            proc.terminate()
        for proc in self.procs.values():
            proc.wait(15)

    def runs(self):
        """task id → [(worker id, start, end or None)]"""
        runs = defaultdict(list)
        for log in sorted(self.tmp_path.glob("w*.log")):
            open_runs = {}
            for line in log.read_text().splitlines():
                kind, task_id, at = line.split()
                if kind == "R":
                    continue
                if kind == "S":
                    open_runs[task_id] = len(runs[task_id])
                    runs[task_id].append((log.stem, float(at), None))
                else:
                    i = open_runs.pop(task_id)
                    runs[task_id][i] = (*runs[task_id][i][:2], float(at))
        return runs


def count_results(r):
    try:
        return r.exists(*(f"{Q}:task:results:t{i}" for i in range(TASKS)))
    except redis_py.ConnectionError:
        return -1


def cut_by(run, kill):
    """Whether a kill may have cut this run short of its stored result."""
    worker_id, start, end = run
    victim, at = kill
    if victim is not None and victim != worker_id:
        return False
    return start <= at + SLACK_S and (end is None or end >= at - SLACK_S)


@pytest.mark.timeout(90)
def test_no_task_is_lost_or_run_twice_outside_a_kill(tmp_path):
    rng = random.Random(20261213)
    server = RedisServer(extra=["--appendonly", "yes", "--appendfsync", "always"]).start()
    r = redis_py.Redis(port=server.port, socket_timeout=5)
    workers = Workers(server.url, tmp_path)
    try:
        async def enqueue():
            core = tovik.core.TovikCore({"redis_url": server.url, "queue_name": "q"})
            items = [(f"t{i}", str(i).encode(), None, 0, 0, 0, False) for i in range(TASKS)]
            assert await core.enqueue_many(items) == [True] * TASKS

        asyncio.run(enqueue())
        for _ in range(3):
            workers.spawn()

        began = time.monotonic()
        kills, redis_killed = [], False
        next_kill = began + rng.uniform(0.8, 1.4)
        while count_results(r) != TASKS:
            now = time.monotonic()
            assert now - began < 45, f"{count_results(r)} of {TASKS} results after 45 s"
            workers.replace_ended()
            if now >= next_kill and len(kills) < 8 and workers.procs:
                victim = rng.choice(sorted(workers.procs))
                kills.append((victim, workers.kill(victim)))
                workers.spawn()
                next_kill = now + rng.uniform(0.5, 1.2)
            if not redis_killed and now - began >= 3.0:
                server.kill()
                kills.append((None, time.monotonic()))
                redis_killed = True
                time.sleep(0.5)
                server.start()
            time.sleep(0.05)
        workers.stop_all()
        assert {w: p.returncode for w, p in workers.procs.items() if p.returncode != 0} == {}

        assert redis_killed and len([k for k in kills if k[0] is not None]) >= 3
        for i in range(TASKS):
            assert r.get(f"{Q}:task:results:t{i}") == b"r%d" % (i * i)
        assert r.xlen(STREAM) == 0
        assert r.xpending(STREAM, "workers")["pending"] == 0
        assert r.scard(f"{Q}:index:running") == 0
        assert r.zcard(f"{Q}:index:dead") == 0
        assert r.zcard(f"{Q}:queues:delayed:default") == 0
        assert r.keys(f"{Q}:task:data:*") == []

        runs = workers.runs()
        assert sorted(runs) == sorted(f"t{i}" for i in range(TASKS))
        again = {t: rs for t, rs in runs.items() if len(rs) > 1}
        for task_id, rs in again.items():
            uncut = [run for run in rs if not any(cut_by(run, kill) for kill in kills)]
            assert len(uncut) <= 1, (task_id, rs, kills)
        # Each kill cuts at most what its victims were running: one worker's
        # concurrency, or every live worker's for Redis.
        bound = sum(CONCURRENCY if victim else CONCURRENCY * 3 for victim, _ in kills)
        assert sum(len(rs) - 1 for rs in again.values()) <= bound
        print(f"chaos: {len(kills)} kills, {len(again)} tasks ran more than once, "
              f"{sum(len(rs) - 1 for rs in again.values())} extra runs")
    finally:
        workers.stop_all()
        r.close()
        server.close()
