"""Workers and a producer under network faults: every process reaches Redis
through its own route of a fault-injecting relay (fault_proxy.py) while a
few thousand jobs run. Connections are reset at random moments (replies and
commands cut after a random byte included), traffic is held in bursts of
100 to 300 ms, one worker's route goes half-open for 20 s (every byte
swallowed, sockets left open), and Redis is killed for longer than the
workers' idle timeout and started again on its append-only file.

Every run of a task is recorded outside Redis (network_chaos_app.py), and
the relay keeps, per route, the intervals during which that process could
not reach Redis at all (the half-open window, the outage and the delay
bursts; a reset is not one, since a new connection goes through at once).
At the end the test counts, and expects none of:

- lost: a job that has no result and no trace left in Redis;
- stuck: a job without a result still queued, scheduled or running once
  everything else is quiet (every job has a result and every run ended);
- left behind: a finished job that still has an entry, a running mark, a
  delayed entry or a payload in Redis;
- wrong: a result that does not match what the task did (plain jobs return
  n * n, flaky ones raise once and then return -n, hanging ones end aborted
  with the reason they were aborted for),
  a dead-lettered job, or a success that no recorded run produced;
- repeated: a run that started while an earlier run of the same job was not
  over for good. A run following one that raised is the retry, and is fine.
  Any other second run is excused only when the first run's worker died,
  or was cut off (by the relay's account) for at least half its idle
  timeout in a stretch that reached into the first run and began before
  the second. A worker that renews its hold on its jobs at least twice per
  idle timeout may lose them to a cut that long, and to nothing shorter:
  resets and delays of at most 0.3 s must never cost a live worker its job;
- worker deaths: a worker process that ended before it was told to stop,
  or did not stop when told.

The figures are printed, so that they can be quoted, before anything is
asserted.
"""

import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from collections import Counter, defaultdict
from contextlib import ExitStack
from dataclasses import dataclass
from pathlib import Path

import pytest
import redis as redis_py

from tovik.testing import RedisServer

from fault_proxy import FaultProxy
from timing import scaled

APP = str(Path(__file__).with_name("network_chaos_app.py"))
P = "tovik:chaos"
IDLE_TIMEOUT_S = 2.0
LEASE_CUT_S = IDLE_TIMEOUT_S / 2
WORKERS = 4
KINDS = {"plain": 2400, "flaky": 500, "hang": 100}
BATCH = 25
ENQUEUE_S = 36.0
FAULTS_S = 42.0
HALF_OPEN_AT_S, HALF_OPEN_S = 6.0, 20.0
OUTAGE_AT_S, OUTAGE_S = 30.0, 2.5 * IDLE_TIMEOUT_S
# Hanging jobs give up after 25 s: a lost abort shows as a wrong state.
DRAIN_S = 25.0 + 30.0
SEED = 20261213


@dataclass
class Run:
    worker: str
    job: str
    run: str
    tries: int
    start: float
    end: float | None = None
    outcome: str | None = None


class Fleet:
    """The worker processes and the producer, each on its own route."""

    def __init__(self, tmp: Path, proxy: FaultProxy) -> None:
        self.tmp, self.proxy = tmp, proxy
        self.marks = tmp / "marks"
        self.marks.mkdir()
        self.workers: dict[str, subprocess.Popen] = {}
        self.producer: subprocess.Popen | None = None
        self.deaths: list[tuple[str, float, int | None]] = []
        self.spawned = 0

    def spawn_worker(self) -> str:
        name = f"w{self.spawned}"
        self.spawned += 1
        url = self.proxy.add_route(name)
        self.workers[name] = self._start("worker", url, name, str(self.marks))
        return name

    def start_producer(self, plan: dict) -> None:
        path = self.tmp / "plan.json"
        path.write_text(json.dumps(plan))
        self.producer = self._start("produce", self.proxy.add_route("producer"), "producer", str(path))

    def _start(self, mode: str, url: str, name: str, extra: str) -> subprocess.Popen:
        with open(self.tmp / f"{name}.log", "ab") as log:
            # The child asks to die with this process itself (see the app):
            # Python code between fork and exec in a process with threads
            # (the core's, the relay's) may find malloc's locks held and
            # crash, as it did under load.
            return subprocess.Popen([sys.executable, APP, mode, url, str(self.tmp / f"{name}.records"), extra],
                                    stdout=log, stderr=log,
                                    env={**os.environ, "IDLE_TIMEOUT_S": str(IDLE_TIMEOUT_S),
                                         "PARENT_PID": str(os.getpid())})

    def records(self, name: str) -> list[list[str]]:
        path = self.tmp / f"{name}.records"
        return [line.split() for line in path.read_text().splitlines()] if path.exists() else []

    def serving(self) -> bool:
        return all(any(rec[0] == "R" for rec in self.records(name)) for name in self.workers)

    def replace_dead(self) -> None:
        """A worker that ended on its own is a death; a new one takes its place."""
        for name, proc in list(self.workers.items()):
            if proc.poll() is not None:
                self.deaths.append((name, time.monotonic(), proc.returncode))
                del self.workers[name]
                self.spawn_worker()

    def stop(self, timeout: float) -> None:
        # A worker that has not begun to serve yet would die of the signal
        # instead of stopping on it.
        deadline = time.monotonic() + timeout
        while not self.serving() and time.monotonic() < deadline:
            time.sleep(0.05)
        for name, proc in self.workers.items():
            if proc.poll() is not None:
                self.deaths.append((name, time.monotonic(), proc.returncode))
            else:
                proc.send_signal(signal.SIGTERM)
        for name, proc in self.workers.items():
            try:
                code = proc.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                self.deaths.append((name, time.monotonic(), None))  # did not stop when told
                continue
            if code != 0 and not any(d[0] == name for d in self.deaths):
                self.deaths.append((name, time.monotonic(), code))

    def kill_all(self) -> None:
        for proc in [*self.workers.values(), *([self.producer] if self.producer else [])]:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def job_plan(rng: random.Random) -> dict:
    jobs = [[f"{kind}-{n}", kind, n, round(rng.uniform(0.3, 3.0), 3)]
            for kind, count in KINDS.items() for n in range(count)]
    rng.shuffle(jobs)
    batches = [jobs[i:i + BATCH] for i in range(0, len(jobs), BATCH)]
    step = ENQUEUE_S / len(batches)
    return {"batches": [[round(i * step, 3), batch] for i, batch in enumerate(batches)]}


def inject_faults(rng, proxy, server, fleet, began):
    """Runs the fault schedule until FAULTS_S; returns what it did beyond
    the relay's own counts."""
    routes = lambda: [name for name in fleet.workers] + ["producer"]  # noqa: E731
    next_reset = began + rng.uniform(0.2, 0.8)
    next_delay = began + rng.uniform(0.5, 2.0)
    half_open_route = None
    outage = None
    while (now := time.monotonic()) < began + FAULTS_S:
        fleet.replace_dead()
        if now >= next_reset:
            proxy.reset(rng.choice(["now", "reply", "reply", "request"]))
            next_reset = now + rng.uniform(0.2, 0.8)
        if now >= next_delay:
            proxy.delay(rng.uniform(0.1, 0.3), None if rng.random() < 0.3 else rng.choice(routes()))
            next_delay = now + rng.uniform(0.5, 2.0)
        if half_open_route is None and now >= began + HALF_OPEN_AT_S:
            half_open_route = rng.choice(sorted(fleet.workers))
            proxy.half_open(half_open_route, HALF_OPEN_S)
        if outage is None and now >= began + OUTAGE_AT_S:
            start = time.monotonic()
            server.kill()
            time.sleep(OUTAGE_S)
            server.start()
            outage = (start, time.monotonic())
            proxy.note_outage(*outage)
        time.sleep(0.02)
    return half_open_route, outage


def quiescent(r, job_ids, fleet) -> bool:
    """Every job has a result, no run is still going on (a run that lost
    its job must end too, to show what it does then) and Redis holds no
    work."""
    try:
        if r.exists(*(f"{P}:task:results:{job}" for job in job_ids)) != len(job_ids):
            return False
        if r.xlen(f"{P}:queues:default") or r.scard(f"{P}:index:running") \
                or r.zcard(f"{P}:queues:delayed:default"):
            return False
    except redis_py.RedisError:
        return False
    for name in fleet.workers:
        records = fleet.records(name)
        if sum(rec[0] == "S" for rec in records) != sum(rec[0] == "E" for rec in records):
            return False
    return True


def read_runs(fleet: Fleet, names) -> dict[str, list[Run]]:
    runs: dict[str, list[Run]] = defaultdict(list)
    for name in names:
        open_runs: dict[str, Run] = {}
        for rec in fleet.records(name):
            if rec[0] == "S":
                run = Run(name, rec[1], rec[2], int(rec[3]), float(rec[4]))
                open_runs[run.run] = run
                runs[run.job].append(run)
            elif rec[0] == "E":
                run = open_runs.pop(rec[2])
                run.outcome, run.end = rec[3], float(rec[4])
    for job_runs in runs.values():
        job_runs.sort(key=lambda run: run.start)
    return runs


def expected(job: str) -> dict:
    kind, n = job.rsplit("-", 1)
    return {"plain": {"status": "done", "value": int(n) ** 2},
            "flaky": {"status": "done", "value": -int(n)},
            "hang": {"status": "aborted", "reason": "chaos"}}[kind]


def wrong_state(job: str, result: bytes, runs: list[Run]) -> str | None:
    try:
        ending = json.loads(result)
    except ValueError:
        return f"unreadable result {result[:80]!r}"
    want = expected(job)
    if any(ending.get(k) != v for k, v in want.items()):
        return f"ended {ending}"
    if want["status"] == "done" and not any(run.outcome == "ok" for run in runs):
        return f"done with no run that returned: {runs}"
    return None


def unexcused_repeats(runs: list[Run], cut_offs, deaths) -> tuple[list[tuple[Run, Run]], int]:
    """Second runs that nothing excuses, and how many were excused."""
    faults, excused = [], 0
    for first, then in zip(runs, runs[1:]):
        if first.outcome == "raised" and first.end is not None and first.end <= then.start:
            continue  # the retry of a run that raised
        died = any(name == first.worker and at <= then.start for name, at, _ in deaths)
        cut = any(b - a >= LEASE_CUT_S and a <= then.start and b >= first.start
                  for a, b in cut_offs[first.worker])
        if died or cut:
            excused += 1
        else:
            faults.append((first, then))
    return faults, excused


def stuck_traces(r, job_ids) -> dict[str, list[str]]:
    """Where each job still sits in Redis: its stream entries (with their
    consumer and deliveries when delivered), the running or delayed set, or
    its payload."""
    stream = f"{P}:queues:default"
    pending = {p["message_id"].decode(): f"{p['consumer'].decode()} x{p['times_delivered']}"
               for p in r.xpending_range(stream, "workers", "-", "+", 100_000)}
    entries = defaultdict(list)
    for entry, fields in r.xrange(stream):
        entry = entry.decode()
        entries[fields[b"task_id"].decode()].append(f"entry {entry} {pending.get(entry, 'waiting')}")
    running = {m.decode() for m in r.smembers(f"{P}:index:running")}
    delayed = {m.decode() for m in r.zrange(f"{P}:queues:delayed:default", 0, -1)}
    traces = {}
    for job in job_ids:
        where = list(entries.get(job, []))
        where += [name for name, ids in (("running", running), ("delayed", delayed)) if job in ids]
        if r.exists(f"{P}:task:data:{job}"):
            where.append("data")
        traces[job] = where
    return traces


@dataclass
class Tally:
    jobs: list[str]
    runs: dict[str, list[Run]]
    lost: list[str]
    stuck: dict[str, list[str]]
    leftover: dict[str, list[str]]
    wrong: dict[str, str]
    repeats: dict[str, list[tuple[Run, Run]]]
    excused: int
    never_enqueued: set[str]
    hung_calls: Counter
    aborts_refused: list[str]


def tally(r, fleet: Fleet, proxy: FaultProxy, job_ids: list[str]) -> Tally:
    names = [f"w{i}" for i in range(fleet.spawned)]
    runs = read_runs(fleet, names)
    cut_offs = {name: proxy.cut_offs(name) for name in names}
    with r.pipeline(transaction=False) as pipe:
        for job in job_ids:
            pipe.get(f"{P}:task:results:{job}")
        results = dict(zip(job_ids, pipe.execute()))
    traces = stuck_traces(r, job_ids)
    wrong = {job: why for job in job_ids if results[job] is not None
             and (why := wrong_state(job, results[job], runs[job]))}
    for job in r.zrange(f"{P}:index:dead", 0, -1):
        wrong.setdefault(job.decode(), "dead-lettered")
    repeats, excused = {}, 0
    for job in job_ids:
        faults, n = unexcused_repeats(runs[job], cut_offs, fleet.deaths)
        excused += n
        if faults:
            repeats[job] = faults
    produced = fleet.records("producer")
    return Tally(
        jobs=job_ids,
        runs=runs,
        lost=[job for job in job_ids if results[job] is None and not traces[job]],
        stuck={job: where for job, where in traces.items() if where and results[job] is None},
        # A finished job must leave nothing behind that a worker could take.
        leftover={job: where for job, where in traces.items() if where and results[job] is not None},
        wrong=wrong,
        repeats=repeats,
        excused=excused,
        never_enqueued=set(job_ids) - {rec[1] for rec in produced if rec[0] in ("Q", "Q?")},
        hung_calls=Counter(rec[1] for rec in produced if rec[0] == "H"),
        aborts_refused=[rec[1] for rec in produced if rec[0] == "A" and rec[2] != "True"],
    )


def logged_trouble(fleet: Fleet) -> Counter:
    """The workers' warnings and errors, by kind: where to look first."""
    kinds: Counter = Counter()
    for path in fleet.tmp.glob("w*.log"):
        for line in path.read_text(errors="replace").splitlines():
            found = re.search(r" (?:WARN|ERROR) \S+ (tovik [^:]*)", line) \
                or re.match(r"(job \S+: cannot read its abort marker|worker \S+ (?:lost|cannot reach) Redis)", line)
            if found:
                kinds[re.sub(r"\b[0-9a-f]{12}\b|\b[a-z]+-\d+\b|\d+", "N", found.group(1))] += 1
    return kinds


def report(t: Tally, fleet: Fleet, proxy: FaultProxy, began: float, drained_s: float, outage, half_open_route):
    at = lambda when: "-" if when is None else f"{when - began:+.2f}"  # noqa: E731
    runs_of = lambda job: [(run.worker, at(run.start), run.outcome) for run in t.runs[job]]  # noqa: E731
    print(f"\nnetwork chaos: {len(t.jobs)} jobs ({', '.join(f'{n} {k}' for k, n in KINDS.items())}), "
          f"{sum(len(rs) for rs in t.runs.values())} runs, faults for {FAULTS_S:.0f} s, "
          f"quiet after {drained_s:.0f} s")
    print(f"  faults: {dict(sorted(proxy.faults.items()))}, Redis down {outage[1] - outage[0]:.1f} s, "
          f"{half_open_route} half-open {HALF_OPEN_S:.0f} s")
    print(f"  lost {len(t.lost)}, repeated {len(t.repeats)} "
          f"({sum(len(f) for f in t.repeats.values())} runs; {t.excused} more excused by a cut-off), "
          f"stuck {len(t.stuck)}, left behind {len(t.leftover)}, wrong {len(t.wrong)}, "
          f"worker deaths {len(fleet.deaths)}")
    print(f"  producer: never enqueued {len(t.never_enqueued)}, calls that hung {dict(t.hung_calls)}, "
          f"aborts refused {t.aborts_refused}")
    for job in t.lost:
        print(f"  lost {job}: runs {runs_of(job)}")
    for title, traces in (("stuck", t.stuck), ("left behind", t.leftover)):
        for job, where in traces.items():
            print(f"  {title} {job} ({', '.join(where)}): runs {runs_of(job)}")
    for job, why in t.wrong.items():
        print(f"  wrong {job}: {why}; runs {runs_of(job)}")
    for job, pairs in t.repeats.items():
        for first, then in pairs:
            nearby = proxy.events(first.worker, first.start - IDLE_TIMEOUT_S, then.start)
            print(f"  repeated {job}: {first.worker} try {first.tries} {at(first.start)}..{at(first.end)} "
                  f"{first.outcome}, then {then.worker} try {then.tries} at {at(then.start)}; faults on "
                  f"{first.worker} from {IDLE_TIMEOUT_S:.0f} s before: {[(at(when), k) for when, k in nearby]}")
    print(f"  worker logs: {dict(logged_trouble(fleet).most_common())}")
    if fleet.deaths:
        print(f"  deaths: {[(name, at(when), code) for name, when, code in fleet.deaths]}")


@pytest.mark.timeout(290)
def test_jobs_survive_network_faults_once_each(tmp_path):
    rng = random.Random(SEED)
    plan = job_plan(rng)
    job_ids = [job for _, batch in plan["batches"] for job, *_ in batch]
    with ExitStack() as cleanup:
        # Undone in reverse: processes first, then the relay, then Redis.
        server = RedisServer(appendonly=True)
        cleanup.callback(server.close)
        server.start()
        r = redis_py.Redis(port=server.port, socket_timeout=10)
        cleanup.callback(r.close)
        proxy = FaultProxy(server.port, seed=SEED).start()
        cleanup.callback(proxy.close)
        fleet = Fleet(tmp_path, proxy)
        cleanup.callback(fleet.kill_all)
        for _ in range(WORKERS):
            fleet.spawn_worker()
        deadline = time.monotonic() + scaled(30)
        while not fleet.serving():
            assert time.monotonic() < deadline, "workers did not start"
            fleet.replace_dead()
            time.sleep(0.05)

        began = time.monotonic()
        fleet.start_producer(plan)
        half_open_route, outage = inject_faults(rng, proxy, server, fleet, began)

        deadline = time.monotonic() + scaled(DRAIN_S)
        while (fleet.producer.poll() is None or not quiescent(r, job_ids, fleet)) and time.monotonic() < deadline:
            fleet.replace_dead()
            time.sleep(0.5)
        drained_s = time.monotonic() - began
        fleet.stop(scaled(20))

        t = tally(r, fleet, proxy, job_ids)
        report(t, fleet, proxy, began, drained_s, outage, half_open_route)
        assert fleet.producer.poll() == 0 and not t.never_enqueued
        assert {"lost": len(t.lost), "repeated": len(t.repeats), "stuck": len(t.stuck),
                "left behind": len(t.leftover), "wrong": len(t.wrong), "worker deaths": len(fleet.deaths)} \
            == dict.fromkeys(["lost", "repeated", "stuck", "left behind", "wrong", "worker deaths"], 0)
