#!/usr/bin/env python3
"""Tovik beside other Redis-backed Python task frameworks, on one machine,
one Redis server, in one run.

    python bench/peers/run.py [--quick] [--only NAME ...] [--rounds N]
                              [--workloads NAME ...]
                              [--tovik-python PY] [--reinstall] [--no-write]

Each peer is installed from PyPI into its own virtual environment under
bench/peers/.venvs/NAME (made here, on first use, with python3 -m venv and
pip) and driven from a subprocess running in that environment; Tovik's part
runs with --tovik-python (by default this interpreter; the dev build under
python/ is put on PYTHONPATH when the interpreter cannot import tovik by
itself). Every worker runs as a process of its own.

Workloads, each for every framework, against one private redis-server on a
free loopback port, flushed before each:

  enqueue   N no-op tasks one call at a time (asyncio.gather in groups of
            100 for asyncio clients), then in batches of 1000 where the
            framework has a call for that
  process   N queued no-op tasks, one worker process at concurrency 64 (or
            the closest the framework has), from its first task's start to
            its last task's completion
  latency   single tasks on an idle worker: enqueue -> start and
            enqueue -> result in hand, p50 and p99
  sleep     tasks that sleep 10 ms, at concurrency 256: tasks/s

The workloads run one at a time across all frameworks (workload-major), so
that the figures compared in one column are taken close together.

The table is printed at the end and written, with the date, CPU count, and
every version, to bench/peers/RESULTS.md. Figures drift with whatever else
the machine is doing; the ratios within one run are what to read. The
machine's load average at the start and end is recorded beside them. On a
busy machine single rounds can disagree by 2x for the same framework:
--rounds 3 repeats every workload, interleaved, and reports medians with
their range (about 6 minutes a round here).
"""

from __future__ import annotations

import argparse
import datetime as dt
import json
import os
import platform
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DRIVERS = HERE / "drivers"
VENVS = HERE / ".venvs"
LOGS = HERE / ".logs"
sys.path.insert(0, str(DRIVERS))

from tovik.testing import RedisServer  # noqa: E402

import bench_common as bc  # noqa: E402

TOVIK = "tovik"
# The native core driven directly, under the framework layer: the difference
# between its row and Tovik's is what the layer costs.
TOVIK_CORE = "tovik-core"
# What each peer's environment gets. hiredis everywhere: redis-py's docs
# recommend it for speed, and it is picked up without any code change.
PEERS: dict[str, list[str]] = {
    "arq": ["arq", "hiredis"],
    # saq's "redis" extra pins the redis-py its worker works with (under 8,
    # jobs were left active with 8.x); its own metadata misses
    # typing_extensions.
    "saq": ["saq[redis,hiredis]", "typing_extensions"],
    "taskiq": ["taskiq", "taskiq-redis", "hiredis"],
    "rq": ["rq", "hiredis"],
    "dramatiq": ["dramatiq[redis]", "hiredis"],
    "celery": ["celery[redis]", "hiredis"],
    "huey": ["huey", "redis", "hiredis"],
}
FRAMEWORKS = [TOVIK, TOVIK_CORE, *PEERS]

# How each one was driven, for the notes under the table.
DRIVEN = {
    TOVIK: "the framework as an application uses it: `@queue.task` async functions, `task.enqueue()` / "
           "`queue.enqueue_many(task.call() ...)` with JSON payloads, `Job.result()`; worker = `tovik worker "
           "tovik_driver:queue --concurrency 64 / 256 --log-level warning` (`--burst` for the drains); results "
           "are stored in every workload (the default)",
    TOVIK_CORE: "the native core alone: TovikCore API; worker = `main.py tovik-core worker` process running "
                "`core.run(callback)` (concurrency 64 / 256, poll_block_ms 100, burst for the drains); results "
                "are stored in every workload, one-byte payloads",
    "arq": "asyncio `ArqRedis.enqueue_job`; worker = `arq.worker.run_worker` in its own process, "
           "max_jobs 64 / 256, poll_delay 0.05 s (0.002 s for latency; the default 0.5 s caps it), "
           "log_results off, keep_result 0 except for latency",
    "saq": "asyncio `Queue.enqueue`; worker = `saq saq_driver.settings --workers 1`, concurrency 64 / 256; "
           "latency through `Queue.apply(poll_interval=0.001)`",
    "taskiq": "asyncio `task.kiq()` on `RedisStreamBroker`; worker = `taskiq worker --workers 1 "
              "--max-async-tasks 64 / 256`; `RedisAsyncResultBackend` only for latency, read with "
              "`wait_result(check_interval=0.001)`",
    "rq": "sync `Queue.enqueue`, batches with `Queue.enqueue_many` on a pipeline; worker = "
          "`rq worker --worker-class rq.worker.SimpleWorker` (no fork per job), which runs one job at "
          "a time: concurrency 1 is the closest one process has; result_ttl 0 except for latency, "
          "read with `Job.latest_result(timeout=...)`",
    "dramatiq": "sync `actor.send()`; worker = `dramatiq --processes 1 --threads 64 / 256`; Results "
                "middleware on `RedisBackend` only for latency, read with `get_result(block=True)`",
    "celery": "sync `task.delay()`, batches as `group(...).apply_async()`; worker = `celery worker "
              "--pool threads --concurrency 64 / 256 --without-gossip --without-mingle "
              "--without-heartbeat`; Redis result backend only for latency (`AsyncResult.get()`), "
              "task_ignore_result otherwise",
    "huey": "sync task call; worker = `huey_consumer -k thread -w 64 / 256` with blocking reads; "
            "results only for latency, with `notify_result=True` and `Result.get(blocking=True)`",
}

SIZES = {
    # workload: (full, quick)
    "enqueue": (20_000, 2_000),
    "process": (20_000, 2_000),
    "latency": (1_000, 200),
    "sleep": (5_000, 1_000),
}
# asyncio.sleep(0.010) lasts this long on a loop that rounds its timeouts
# up to whole milliseconds (measured inside the workers).
SLEEP_ACTUAL_MS = 10.4
CONCURRENCY = {"enqueue": 64, "process": 64, "latency": 64, "sleep": 256}
WORKLOADS = ["enqueue", "process", "latency", "sleep"]


def log(msg: str) -> None:
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- environments


def venv_python(name: str) -> Path:
    return VENVS / name / "bin" / "python"


def ensure_venv(name: str, reinstall: bool) -> str | None:
    """Makes NAME's environment if it is missing or its package list changed;
    returns an error text, or None when it is ready."""
    wanted = "\n".join(PEERS[name])
    stamp = VENVS / name / ".bench-packages"
    py = venv_python(name)
    if not reinstall and py.exists() and stamp.exists() and stamp.read_text() == wanted:
        return None
    VENVS.mkdir(exist_ok=True)
    (VENVS / ".gitignore").write_text("*\n")
    log(f"[setup] {name}: python3 -m venv, pip install {' '.join(PEERS[name])}")
    steps = [
        [sys.executable, "-m", "venv", "--clear", str(VENVS / name)],
        [str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--upgrade", "pip"],
        [str(py), "-m", "pip", "install", "-q", "--disable-pip-version-check", *PEERS[name]],
    ]
    for cmd in steps:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            lines = [ln for ln in (r.stderr + r.stdout).splitlines() if "is ignored" not in ln]
            return f"install failed ({' '.join(cmd[2:5])}): " + " / ".join(lines[-4:])
    stamp.write_text(wanted)
    return None


def tovik_env(python: str) -> tuple[dict[str, str] | None, str]:
    """The environment in which `python` imports tovik: as it is, or with the
    dev build's directory on PYTHONPATH."""
    probe = [python, "-c", "import tovik; print(tovik.__file__)"]
    base = dict(os.environ)
    r = subprocess.run(probe, capture_output=True, text=True, env=base, cwd="/")
    if r.returncode == 0:
        return base, r.stdout.strip()
    dev = dict(base)
    dev["PYTHONPATH"] = os.pathsep.join(p for p in (str(ROOT / "python"), base.get("PYTHONPATH", "")) if p)
    r = subprocess.run(probe, capture_output=True, text=True, env=dev, cwd="/")
    if r.returncode == 0:
        return dev, r.stdout.strip()
    return None, (r.stderr.strip().splitlines() or ["cannot import tovik"])[-1]


# ---------------------------------------------------------------- drivers


def reap_leftover_workers() -> None:
    """Ends workers whose driver died before stopping them, by the id the
    driver wrote down, and only if that id still runs one of ours."""
    for pid_file in LOGS.glob("*.pid"):
        try:
            pid = int(pid_file.read_text())
            cmdline = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            if str(HERE) in cmdline or "_driver" in cmdline:
                os.killpg(pid, signal.SIGKILL)
                log(f"[cleanup] ended leftover worker {pid} ({pid_file.stem})")
        except (ValueError, OSError):
            pass
        pid_file.unlink(missing_ok=True)


def run_driver(python: str, env: dict[str, str], name: str, workload: str, url: str, args: list[str],
               timeout_s: float) -> dict:
    cmd = [python, str(DRIVERS / "main.py"), name, workload, "--url", url, *args]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            cwd=DRIVERS)
    try:
        out, err = proc.communicate(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        # SIGTERM first: the driver then stops the worker it started.
        proc.send_signal(signal.SIGTERM)
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        reap_leftover_workers()
        return {"ok": False, "error": f"timed out after {timeout_s:.0f}s"}
    reap_leftover_workers()
    for line in reversed(out.strip().splitlines()):
        if line.startswith("{"):
            try:
                return json.loads(line)
            except json.JSONDecodeError:
                break
    tail = " / ".join((err or out).strip().splitlines()[-3:])
    return {"ok": False, "error": f"driver exited with {proc.returncode}: {tail}"}


def combine(rounds: list[dict]) -> dict:
    """One result from several rounds: the median of each figure over the
    rounds that succeeded, with every round's value kept for the spread."""
    ok = [r for r in rounds if r.get("ok")]
    if not ok:
        return rounds[-1]
    out: dict = {"ok": True, "rounds": len(ok), "failed_rounds": len(rounds) - len(ok), "all": {}}
    for key, value in ok[0].items():
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            values = [r[key] for r in ok if isinstance(r.get(key), (int, float))]
            out[key] = statistics.median(values)
            out["all"][key] = values
        elif key not in out:
            out[key] = value
    return out


# ---------------------------------------------------------------- report


def fmt_rate(v: float | None) -> str:
    if v is None:
        return "—"
    return f"{v:,.0f}"


def fmt_ms(v: float | None) -> str:
    if v is None:
        return "—"
    return f"{v:.2f}" if v < 10 else f"{v:.1f}"


def fmt_ratio(r: float | None) -> str:
    if r is None:
        return ""
    return f"{r:.1f}×" if r < 100 else f"{r:,.0f}×"


# One column per figure: (header, workload, key, higher is better, formatter)
COLUMNS = [
    ("enqueue 1-by-1 /s", "enqueue", "single_rate", True, fmt_rate),
    ("enqueue batch /s", "enqueue", "batch_rate", True, fmt_rate),
    ("process /s", "process", "rate", True, fmt_rate),
    ("start p50 ms", "latency", "start_p50_ms", False, fmt_ms),
    ("start p99 ms", "latency", "start_p99_ms", False, fmt_ms),
    ("result p50 ms", "latency", "result_p50_ms", False, fmt_ms),
    ("result p99 ms", "latency", "result_p99_ms", False, fmt_ms),
    ("sleep 10 ms /s", "sleep", "rate", True, fmt_rate),
]


def figure(results: dict, fw: str, workload: str, key: str) -> float | None:
    r = results.get(fw, {}).get(workload)
    if not r or not r.get("ok"):
        return None
    v = r.get(key)
    return float(v) if v is not None else None


def tovik_ratio(results: dict, fw: str, workload: str, key: str, higher: bool) -> float | None:
    """How many times better Tovik's figure is than fw's: rate over rate, or
    latency under latency."""
    t, p = figure(results, TOVIK, workload, key), figure(results, fw, workload, key)
    if t is None or p is None or t <= 0 or p <= 0:
        return None
    return t / p if higher else p / t


def cell(results: dict, fw: str, col) -> str:
    header, workload, key, higher, f = col
    r = results.get(fw, {}).get(workload)
    if r is None:
        return "—"
    if not r.get("ok"):
        return "failed"
    v = figure(results, fw, workload, key)
    if v is None:
        return "—"
    text = f(v)
    if fw not in (TOVIK, TOVIK_CORE):
        ratio = tovik_ratio(results, fw, workload, key, higher)
        if ratio is not None:
            text += f" ({fmt_ratio(ratio)})"
    return text


def render_table(results: dict, frameworks: list[str], install_errors: dict[str, str]) -> list[str]:
    headers = ["framework", *[c[0] for c in COLUMNS]]
    rows = []
    for fw in frameworks:
        if fw in install_errors:
            rows.append([fw, *["not installed"] + [""] * (len(COLUMNS) - 1)])
            continue
        rows.append([fw, *[cell(results, fw, c) for c in COLUMNS]])
    lines = ["| " + " | ".join(headers) + " |", "|" + "|".join(["---"] + ["---:"] * len(COLUMNS)) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return lines


def render_plain(results: dict, frameworks: list[str], install_errors: dict[str, str]) -> str:
    headers = ["framework", *[c[0] for c in COLUMNS]]
    rows = [headers]
    for fw in frameworks:
        if fw in install_errors:
            rows.append([fw, "not installed"] + [""] * (len(COLUMNS) - 1))
        else:
            rows.append([fw, *[cell(results, fw, c) for c in COLUMNS]])
    widths = [max(len(r[i]) for r in rows) for i in range(len(headers))]
    out = []
    for i, r in enumerate(rows):
        out.append("  ".join(c.ljust(w) if j == 0 else c.rjust(w) for j, (c, w) in enumerate(zip(r, widths))))
        if i == 0:
            out.append("  ".join("-" * w for w in widths))
    return "\n".join(out)


def spread_table(results: dict, frameworks: list[str]) -> list[str]:
    lines = ["| framework | " + " | ".join(c[0] for c in COLUMNS) + " |",
             "|---|" + "|".join(["---:"] * len(COLUMNS)) + "|"]
    for fw in frameworks:
        vals = []
        for _, workload, key, _, f in COLUMNS:
            r = results.get(fw, {}).get(workload) or {}
            xs = r.get("all", {}).get(key) if r.get("ok") else None
            vals.append("—" if not xs else f"{f(min(xs))} – {f(max(xs))}")
        lines.append(f"| {fw} | " + " | ".join(vals) + " |")
    return lines


def cpu_table(results: dict, frameworks: list[str]) -> list[str]:
    cols = [
        ("client CPU µs/task, 1-by-1", "enqueue", "single_client_us"),
        ("Redis CPU µs/task, 1-by-1", "enqueue", "single_redis_us"),
        ("client CPU µs/task, batch", "enqueue", "batch_client_us"),
        ("Redis CPU µs/task, batch", "enqueue", "batch_redis_us"),
        ("worker CPU µs/task, process", "process", "worker_us"),
        ("Redis CPU µs/task, process", "process", "redis_us"),
        ("worker CPU µs/task, sleep", "sleep", "worker_us"),
        ("Redis CPU µs/task, sleep", "sleep", "redis_us"),
        ("worker start to first task, s", "process", "startup_s"),
    ]
    lines = ["| framework | " + " | ".join(c[0] for c in cols) + " |",
             "|---|" + "|".join(["---:"] * len(cols)) + "|"]
    for fw in frameworks:
        vals = []
        for _, w, k in cols:
            v = figure(results, fw, w, k)
            vals.append("—" if v is None else (f"{v:.2f}" if k == "startup_s" else f"{v:,.0f}"))
        lines.append(f"| {fw} | " + " | ".join(vals) + " |")
    return lines


# What the framework is held to beside its peers, in the same run.
RATIO_GOAL = 10.0
SLEEP_CEILING_SHARE = 0.90
P99_LIMIT_MS = {"start_p99_ms": 0.5, "result_p99_ms": 1.0}


def goals(results: dict, peers: list[str]) -> list[str]:
    out = []

    def best_peer(workload: str, keys: list[str]) -> tuple[str | None, str | None, float | None]:
        best = (None, None, None)
        for fw in peers:
            for k in keys:
                v = figure(results, fw, workload, k)
                if v is not None and (best[2] is None or v > best[2]):
                    best = (fw, k, v)
        return best

    def throughput_goal(label: str, workload: str, tkey: str, peer_keys: list[str]) -> None:
        t = figure(results, TOVIK, workload, tkey)
        fw, k, v = best_peer(workload, peer_keys)
        if t is None or v is None:
            out.append(f"- {label}: not measured")
            return
        ratio = t / v
        verdict = "met" if ratio >= RATIO_GOAL else "NOT met"
        how = "" if len(peer_keys) == 1 else f", {k.split('_')[0]}"
        out.append(f"- {label}: Tovik {t:,.0f}/s vs fastest peer {fw}{how} {v:,.0f}/s = "
                   f"**{ratio:.1f}×** (goal ≥ {RATIO_GOAL:.0f}×: {verdict})")

    throughput_goal("Processing throughput (no-op, concurrency 64)", "process", "rate", ["rate"])
    t = figure(results, TOVIK, "sleep", "rate")
    if t is not None:
        ceiling = CONCURRENCY["sleep"] / 0.010
        share = t / ceiling
        verdict = "met" if share >= SLEEP_CEILING_SHARE else "NOT met"
        fw, _, v = best_peer("sleep", ["rate"])
        beside = f"; {t / v:.1f}× the fastest peer ({fw})" if v else ""
        out.append(f"- 10 ms sleeps at concurrency 256: Tovik {t:,.0f}/s, **{share:.0%}** of the {ceiling:,.0f}/s "
                   f"that 256 slots of 10 ms allow (goal ≥ {SLEEP_CEILING_SHARE:.0%}: {verdict}){beside}")
        redis_us = figure(results, TOVIK, "sleep", "redis_us")
        if redis_us:
            # All tasks are queued before the worker starts, so the slots
            # start, sleep and turn over together; each turnover is the
            # server's work for 256 finishings and pickups, done one by one.
            turnover_ms = CONCURRENCY["sleep"] * redis_us / 1000
            bound = CONCURRENCY["sleep"] / ((SLEEP_ACTUAL_MS + turnover_ms) / 1000)
            out.append(f"  - the server spends {redis_us:.0f} µs on each task, so 256 slots turning over together "
                       f"cost {turnover_ms:.1f} ms of server time per round on top of the sleep "
                       f"(~{SLEEP_ACTUAL_MS} ms in asyncio): about {bound:,.0f}/s while the rounds stay in step")
    throughput_goal("Enqueue throughput, one call at a time", "enqueue", "single_rate", ["single_rate"])
    throughput_goal("Enqueue throughput, Tovik's batch vs the fastest peer by any call", "enqueue",
                    "batch_rate", ["single_rate", "batch_rate"])
    for key, label in (("start_p99_ms", "enqueue→start"), ("result_p99_ms", "enqueue→result")):
        t = figure(results, TOVIK, "latency", key)
        peer_vals = [(fw, figure(results, fw, "latency", key)) for fw in peers]
        peer_vals = [(fw, v) for fw, v in peer_vals if v is not None]
        if t is None or not peer_vals:
            out.append(f"- p99 {label} latency: not measured")
            continue
        lower = [(fw, v) for fw, v in peer_vals if v <= t]
        fw, v = min(peer_vals, key=lambda x: x[1])
        limit = P99_LIMIT_MS[key]
        misses = ([f"above {limit} ms"] if t > limit else []) + [f"{f} {x:.2f} ms" for f, x in lower]
        verdict = "met" if not misses else "NOT met (" + ", ".join(misses) + ")"
        out.append(f"- p99 {label} latency: Tovik {t:.2f} ms, lowest peer {fw} {v:.2f} ms "
                   f"(goal: ≤ {limit} ms and lower than every peer: {verdict})")
    return out


def layer_cost(results: dict) -> list[str]:
    """What the framework layer adds to each job over the native core, from
    the two rows of the same run."""
    out = []
    for label, workload, key, aim in (
        ("worker CPU per job, no-op processing", "process", "worker_us", 15.0),
        ("worker CPU per job, 10 ms sleep", "sleep", "worker_us", None),
        ("client CPU per one-by-one enqueue", "enqueue", "single_client_us", None),
        ("client CPU per batched enqueue", "enqueue", "batch_client_us", None),
    ):
        t, c = figure(results, TOVIK, workload, key), figure(results, TOVIK_CORE, workload, key)
        if t is None or c is None:
            out.append(f"- Layer cost, {label}: not measured")
            continue
        line = f"- Layer cost, {label}: framework {t:.1f} µs − core {c:.1f} µs = **{t - c:.1f} µs**"
        if aim is not None:
            line += f" (aim < {aim:.0f} µs: {'met' if t - c < aim else 'NOT met'})"
        out.append(line)
    return out


def errors_section(results: dict, frameworks: list[str], install_errors: dict[str, str]) -> list[str]:
    lines = []
    for fw in frameworks:
        if fw in install_errors:
            lines.append(f"- {fw}: {install_errors[fw]}")
        for w in WORKLOADS:
            r = results.get(fw, {}).get(w)
            if r is not None and not r.get("ok"):
                first = str(r.get("error", "")).strip().splitlines()[:1]
                lines.append(f"- {fw} / {w}: {first[0] if first else 'failed'}")
    return lines


def cpu_model() -> str:
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


# ---------------------------------------------------------------- main


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller task counts, for a smoke run")
    ap.add_argument("--only", nargs="+", metavar="NAME", choices=FRAMEWORKS,
                    help="run only these frameworks (tovik and tovik-core are always run, for the ratios)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="run every workload this many times, interleaved, and report medians")
    ap.add_argument("--workloads", nargs="+", metavar="NAME", choices=WORKLOADS, default=WORKLOADS,
                    help="run only these workloads (the others show as missing)")
    ap.add_argument("--tovik-python", default=sys.executable)
    ap.add_argument("--reinstall", action="store_true", help="remake the peers' environments")
    ap.add_argument("--no-write", action="store_true", help="print only; leave RESULTS.md alone")
    ap.add_argument("--out", type=Path, default=HERE / "RESULTS.md")
    args = ap.parse_args()

    selected = [TOVIK, TOVIK_CORE] + [fw for fw in PEERS if not args.only or fw in args.only]
    peers = [fw for fw in selected if fw not in (TOVIK, TOVIK_CORE)]
    size = {w: SIZES[w][1 if args.quick else 0] for w in WORKLOADS}
    started = time.monotonic()
    LOGS.mkdir(exist_ok=True)
    reap_leftover_workers()

    install_errors: dict[str, str] = {}
    pythons: dict[str, tuple[str, dict[str, str]]] = {}
    env, where = tovik_env(args.tovik_python)
    if env is None:
        install_errors[TOVIK] = install_errors[TOVIK_CORE] = f"{args.tovik_python} cannot import tovik: {where}"
    else:
        pythons[TOVIK] = pythons[TOVIK_CORE] = (args.tovik_python, env)
        log(f"[setup] tovik: {args.tovik_python} imports {where}")
    for fw in peers:
        err = ensure_venv(fw, args.reinstall)
        if err:
            install_errors[fw] = err
            log(f"[setup] {fw}: {err}")
        else:
            peer_env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
            pythons[fw] = (str(venv_python(fw)), peer_env)

    results: dict[str, dict[str, dict]] = {fw: {} for fw in selected}
    versions: dict[str, dict] = {}
    load_start = os.getloadavg()
    server = RedisServer().start()
    try:
        url = server.url
        redis_version = bc.redis_command(url, "INFO", "server").decode()
        redis_version = next((ln.split(":", 1)[1].strip() for ln in redis_version.splitlines()
                              if ln.startswith("redis_version:")), "?")
        log(f"[redis] {redis_version} on {url}")
        for fw, (py, env) in pythons.items():
            r = run_driver(py, env, fw, "versions", url, [], 120)
            versions[fw] = r.get("versions", {}) if r.get("ok") else {"error": r.get("error", "")}

        for workload in args.workloads:
            n = size[workload]
            samples: dict[str, list[dict]] = {fw: [] for fw in selected}
            for rnd in range(args.rounds):
                # Each round starts with a different framework, so that none
                # always runs first after a flush or last before the next.
                shift = rnd % len(selected)
                for fw in selected[shift:] + selected[:shift]:
                    if fw not in pythons:
                        continue
                    py, env = pythons[fw]
                    bc.flushall(url)
                    extra = ["--n", str(n), "--concurrency", str(CONCURRENCY[workload])]
                    # rq's one-job-at-a-time worker is the slow end: allow it ~5 ms a task.
                    marker_timeout = max(120.0, n * (0.03 if workload == "sleep" else 0.015))
                    extra += ["--timeout", str(marker_timeout)]
                    t0 = time.monotonic()
                    r = run_driver(py, env, fw, workload, url, extra, marker_timeout + 300)
                    samples[fw].append(r)
                    took = time.monotonic() - t0
                    tag = f"[{workload}{f' {rnd + 1}/{args.rounds}' if args.rounds > 1 else ''}] {fw}"
                    if r.get("ok"):
                        brief = {k: round(v, 2) for k, v in r.items()
                                 if isinstance(v, float) and (k.endswith("rate") or k.endswith("_ms"))}
                        log(f"{tag}: {brief} ({took:.0f}s)")
                    else:
                        log(f"{tag}: FAILED {str(r.get('error', ''))[:300]} ({took:.0f}s)")
            for fw, rs in samples.items():
                if rs:
                    results[fw][workload] = combine(rs)
        bc.flushall(url)
    finally:
        server.close()
        reap_leftover_workers()
    load_end = os.getloadavg()
    elapsed = time.monotonic() - started

    plain = render_plain(results, selected, install_errors)
    print()
    print("Tovik beside its peers (in brackets: how many times better Tovik's figure is)")
    print(plain)
    print()
    goal_lines = goals(results, peers) + layer_cost(results)
    print("\n".join(goal_lines))
    errs = errors_section(results, selected, install_errors)
    if errs:
        print("\nFailures:\n" + "\n".join(errs))

    if not args.no_write:
        now = dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        md = [
            "# Tovik beside peer task frameworks",
            "",
            f"Run {now}, `python bench/peers/run.py{' --quick' if args.quick else ''}"
            f"{f' --rounds {args.rounds}' if args.rounds > 1 else ''}"
            f"{(' --only ' + ' '.join(args.only)) if args.only else ''}` ({elapsed / 60:.1f} min).",
            "",
            f"- Machine: {os.cpu_count()} CPUs ({cpu_model()}), Python {platform.python_version()}, "
            f"{platform.system()} {platform.release()}",
            f"- Load average (1 min) at start {load_start[0]:.2f}, at end {load_end[0]:.2f}: "
            "anything else running on the machine moves every figure; the ratios within one run "
            "move much less.",
            f"- Redis {redis_version}: one private redis-server on a loopback port, no persistence, "
            "flushed before every workload, shared by all frameworks in this run.",
            f"- Task counts: enqueue {size['enqueue']:,}; process {size['process']:,} at concurrency 64; "
            f"latency {size['latency']:,} probes (after 20 unmeasured, 2 ms apart); "
            f"sleep {size['sleep']:,} tasks of 10 ms at concurrency 256.",
            "",
            "## Figures",
            "",
            "Rates are tasks per second; latencies are milliseconds. In brackets: Tovik's figure over "
            "the peer's for rates, the peer's over Tovik's for latencies, so above 1× Tovik is ahead "
            "and below 1× behind.",
            "",
            *render_table(results, selected, install_errors),
            *(["", f"Each figure is the median of {args.rounds} rounds, run one after another within "
               "each workload, each round starting with a different framework. Lowest and highest:",
               "", *spread_table(results, selected)] if args.rounds > 1 else []),
            "",
            "## Goals",
            "",
            *goal_lines,
            "",
            "## Cost per task",
            "",
            "CPU time per task, in microseconds: the enqueuing client's own process, the Redis "
            "server (from INFO cpu), and the worker process between its first task's start and its "
            "last task's end (process time of the process that ran the tasks, all threads).",
            "",
            *cpu_table(results, selected),
            "",
            "## Versions",
            "",
            "| framework | versions |",
            "|---|---|",
            *[f"| {fw} | " + ", ".join(f"{k} {v}" for k, v in versions.get(fw, {}).items()) + " |"
              for fw in selected if fw in versions],
            "",
            "## How each was driven",
            "",
            *[f"- **{fw}**: {DRIVEN[fw]}" for fw in selected],
            "",
            "Common to all: each driver runs in its framework's environment as a subprocess; every "
            "worker is a separate process started by the driver. One-by-one enqueue gathers groups "
            "of 100 calls for asyncio clients and loops for synchronous ones; batches are 1000 "
            "tasks. Drain rates run from the first task's start to the last task's completion "
            "(wall clock, read inside the worker), so interpreter start-up and imports are left "
            "out; the start-up time is in the cost table. Latency: the task returns its own start "
            "time; the client takes its clock before enqueueing and again once the framework's "
            "result call returns. Where a framework can skip storing results, it did so in every "
            "workload but latency; Tovik stored them throughout.",
        ]
        if errs:
            md += ["", "## Failures", "", *errs]
        args.out.write_text("\n".join(md) + "\n")
        print(f"\nwritten to {args.out}")
    log(f"[done] {elapsed / 60:.1f} min")
    return 0


if __name__ == "__main__":
    sys.exit(main())
