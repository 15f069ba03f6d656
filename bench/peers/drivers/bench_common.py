"""What every framework's driver shares: the workloads' timing, the worker
process's life, and the marker the tasks leave when the last one is done.

Imported both by the driver (in the client process) and, through the
framework's task module, by the framework's worker process. It depends on
nothing outside the standard library, since each framework has its own
virtual environment.
"""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path
from urllib.parse import urlparse

HERE = Path(__file__).resolve().parent
LOG_DIR = HERE.parent / ".logs"

REDIS_URL = os.environ.get("BENCH_REDIS_URL", "redis://127.0.0.1:6379/0")
# Peers that can go without storing results are spared that work in the
# workloads that never read a result; only the latency workload needs them.
RESULTS = os.environ.get("BENCH_RESULTS", "0") == "1"
CONCURRENCY = int(os.environ.get("BENCH_CONCURRENCY", "64"))
SLEEP_S = 0.010


class Tracker:
    """Counts completed task bodies inside the worker process and, at the
    target count, writes the wall-clock times of the first start and the last
    completion. Wall-clock time, because the driver that reads it is another
    process."""

    def __init__(self) -> None:
        self.target = int(os.environ.get("BENCH_TARGET", "0"))
        self.path = os.environ.get("BENCH_DONE_FILE", "")
        self.lock = threading.Lock()
        self.count = 0
        self.first: float | None = None
        self.first_cpu = 0.0

    def begin(self) -> None:
        if self.first is None:
            self.first_cpu = time.process_time()
            self.first = time.time()

    def end(self) -> None:
        with self.lock:
            self.count += 1
            count = self.count
        if count == self.target and self.path:
            last = time.time()
            cpu = time.process_time() - self.first_cpu
            tmp = self.path + ".tmp"
            with open(tmp, "w") as f:
                json.dump({"first": self.first, "last": last, "count": count, "cpu_s": cpu}, f)
            os.replace(tmp, self.path)


tracker = Tracker()


def noop_body() -> None:
    tracker.begin()
    tracker.end()


# ---------------------------------------------------------------- Redis


def _resp(*args: str | bytes) -> bytes:
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        b = a.encode() if isinstance(a, str) else a
        out.append(b"$%d\r\n%s\r\n" % (len(b), b))
    return b"".join(out)


def redis_command(url: str, *args: str) -> bytes:
    """One command on a fresh connection; the reply's first line. The driver
    for Tovik has no Redis client library in its environment, so everything
    that only flushes or asks for a version speaks RESP itself."""
    u = urlparse(url)
    with socket.create_connection((u.hostname or "127.0.0.1", u.port or 6379), timeout=30) as s:
        s.sendall(_resp(*args))
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        if data.startswith(b"$"):
            size = int(data[1:data.index(b"\r\n")])
            need = data.index(b"\r\n") + 2 + size + 2
            while len(data) < need:
                data += s.recv(65536)
            return data[data.index(b"\r\n") + 2:need - 2]
        return data.split(b"\r\n", 1)[0]


def redis_cpu_seconds(url: str = REDIS_URL) -> float:
    info = redis_command(url, "INFO", "cpu").decode()
    fields = dict(line.split(":", 1) for line in info.splitlines() if ":" in line)
    return float(fields["used_cpu_sys"]) + float(fields["used_cpu_user"])


def flushall(url: str = REDIS_URL) -> None:
    reply = redis_command(url, "FLUSHALL")
    if not reply.startswith(b"+OK"):
        raise RuntimeError(f"FLUSHALL failed: {reply!r}")


# ---------------------------------------------------------------- worker


class WorkerProcess:
    """A framework's worker, started through its own command in a session of
    its own, so that stopping it also stops any children it forked."""

    def __init__(self, name: str, argv: list[str], env: dict[str, str]):
        LOG_DIR.mkdir(exist_ok=True)
        self.log_path = LOG_DIR / f"{name}.log"
        self.log = open(self.log_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env)
        full_env["PYTHONPATH"] = os.pathsep.join(
            p for p in (str(HERE), full_env.get("PYTHONPATH", "")) if p)
        self.launched = time.time()
        self.proc = subprocess.Popen(argv, cwd=HERE, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        # Left behind only if this process dies before stop(): the runner
        # then ends the worker by this id.
        self.pid_path = LOG_DIR / f"{name}.pid"
        self.pid_path.write_text(str(self.proc.pid))

    def alive(self) -> bool:
        return self.proc.poll() is None

    def tail(self, lines: int = 15) -> str:
        self.log.flush()
        try:
            text = self.log_path.read_text(errors="replace")
        except OSError:
            return ""
        return "\n".join(text.splitlines()[-lines:])

    def stop(self, grace_s: float = 8.0) -> None:
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(grace_s)
            except subprocess.TimeoutExpired:
                pass
        # Children a graceful exit left behind still belong to the group.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            pass
        self.log.close()
        self.pid_path.unlink(missing_ok=True)


def wait_for_marker(worker: WorkerProcess, path: Path, timeout_s: float) -> dict:
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        if path.exists():
            return json.loads(path.read_text())
        if not worker.alive() and not path.exists():
            raise RuntimeError(f"worker exited with {worker.proc.returncode} before finishing:\n{worker.tail()}")
        time.sleep(0.005)
    raise RuntimeError(f"worker did not finish within {timeout_s:.0f}s:\n{worker.tail()}")


# ---------------------------------------------------------------- figures


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return float("nan")
    rank = max(0, min(len(ordered) - 1, int(round(q * len(ordered) + 0.5)) - 1))
    return ordered[rank]


def latency_figures(samples: list[tuple[float, float, float]]) -> dict:
    """samples: (enqueued_at, started_at, result_seen_at), wall-clock seconds."""
    start = [(s - e) * 1000 for e, s, _ in samples]
    result = [(r - e) * 1000 for e, _, r in samples]
    return {
        "count": len(samples),
        "start_p50_ms": percentile(start, 0.50), "start_p99_ms": percentile(start, 0.99),
        "result_p50_ms": percentile(result, 0.50), "result_p99_ms": percentile(result, 0.99),
        "result_max_ms": max(result) if result else float("nan"),
    }


def emit(obj: dict) -> None:
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
