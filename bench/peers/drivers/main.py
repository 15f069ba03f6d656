"""One workload of one framework, run inside that framework's environment;
prints one JSON object on stdout.

    python drivers/main.py FRAMEWORK WORKLOAD --url redis://... [--n N]
        [--concurrency C] [--group G] [--chunk K] [--warmup W] [--gap-ms X]
        [--timeout S]

WORKLOAD is one of: versions, enqueue, process, latency, sleep, worker.
"worker" is what the workloads start as a separate process for frameworks
whose worker has no command of its own.

The driver module is imported by its own name (FRAMEWORK_driver), never run
as __main__, because the framework's worker imports it by that name too and
the tasks must be registered under the same names on both sides.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("framework")
    ap.add_argument("workload", choices=["versions", "enqueue", "process", "latency", "sleep", "worker"])
    ap.add_argument("--url", default=os.environ.get("BENCH_REDIS_URL", "redis://127.0.0.1:6379/0"))
    ap.add_argument("--n", type=int, default=20_000)
    ap.add_argument("--concurrency", type=int, default=64)
    ap.add_argument("--group", type=int, default=100, help="tasks per asyncio.gather in one-by-one enqueue")
    ap.add_argument("--chunk", type=int, default=1000, help="tasks per batch call")
    ap.add_argument("--warmup", type=int, default=20)
    ap.add_argument("--gap-ms", type=float, default=2.0, help="pause between latency probes")
    ap.add_argument("--timeout", type=float, default=600.0)
    args = ap.parse_args()

    # The task module reads these when imported, in this process and in the
    # worker process, which inherits them.
    if args.workload != "worker":
        os.environ["BENCH_REDIS_URL"] = args.url
        os.environ["BENCH_RESULTS"] = "1" if args.workload == "latency" else "0"
        os.environ["BENCH_CONCURRENCY"] = str(args.concurrency)
    sys.path.insert(0, str(HERE))
    import bench_common as bc

    if args.workload != "worker":
        # A runner that gives up on this driver sends SIGTERM; unwinding
        # lets the finally clauses stop the worker this driver started.
        signal.signal(signal.SIGTERM, _terminated)

    try:
        driver = importlib.import_module(f"{args.framework.replace('-', '_')}_driver")
        if args.workload == "worker":
            driver.worker_main()
            return 0
        if args.workload == "versions":
            bc.emit({"ok": True, "versions": driver.versions()})
            return 0
        if args.workload == "enqueue":
            out = enqueue(driver, args, bc)
        elif args.workload in ("process", "sleep"):
            out = drain(driver, args, bc, "noop" if args.workload == "process" else "sleep")
        else:
            out = latency(driver, args, bc)
        out["ok"] = True
        bc.emit(out)
        return 0
    except Exception as e:  # noqa: BLE001 - reported to the runner, which goes on
        bc.emit({"ok": False, "error": f"{type(e).__name__}: {e}"[:2000],
                 "trace": traceback.format_exc()[-3000:]})
        return 1


def _terminated(signum, frame):
    raise SystemExit(f"terminated by signal {signum}")


def enqueue(driver, args, bc) -> dict:
    bc.flushall(args.url)
    cpu0, redis0 = time.process_time(), bc.redis_cpu_seconds(args.url)
    single_s = driver.enqueue_single(args.n, args.group)
    cpu1, redis1 = time.process_time(), bc.redis_cpu_seconds(args.url)
    out = {"n": args.n, "single_s": single_s, "single_rate": args.n / single_s,
           "single_client_us": (cpu1 - cpu0) / args.n * 1e6,
           "single_redis_us": (redis1 - redis0) / args.n * 1e6,
           "single_how": getattr(driver, "SINGLE_HOW", "")}
    bc.flushall(args.url)
    cpu0, redis0 = time.process_time(), bc.redis_cpu_seconds(args.url)
    batch_s = driver.enqueue_batch(args.n, args.chunk)
    cpu1, redis1 = time.process_time(), bc.redis_cpu_seconds(args.url)
    if batch_s is not None:
        out.update({"batch_s": batch_s, "batch_rate": args.n / batch_s,
                    "batch_client_us": (cpu1 - cpu0) / args.n * 1e6,
                    "batch_redis_us": (redis1 - redis0) / args.n * 1e6,
                    "batch_how": getattr(driver, "BATCH_HOW", "")})
    bc.flushall(args.url)
    return out


def drain(driver, args, bc, kind: str) -> dict:
    bc.flushall(args.url)
    driver.prequeue(kind, args.n)
    marker = bc.LOG_DIR / f"{args.framework}-{kind}.done"
    bc.LOG_DIR.mkdir(exist_ok=True)
    marker.unlink(missing_ok=True)
    redis0 = bc.redis_cpu_seconds(args.url)
    worker = bc.WorkerProcess(f"{args.framework}-{kind}", driver.worker_argv(args.concurrency, kind), {
        "BENCH_TARGET": str(args.n), "BENCH_DONE_FILE": str(marker),
        "BENCH_CONCURRENCY": str(args.concurrency), "BENCH_BURST": "1",
    })
    try:
        done = bc.wait_for_marker(worker, marker, args.timeout)
        redis1 = bc.redis_cpu_seconds(args.url)
    finally:
        worker.stop()
        marker.unlink(missing_ok=True)
    span = done["last"] - done["first"]
    wall = done["last"] - worker.launched
    return {"n": args.n, "concurrency": args.concurrency,
            "worker_concurrency": getattr(driver, "WORKER_CONCURRENCY", lambda c: c)(args.concurrency),
            "span_s": span, "rate": args.n / span,
            "wall_s": wall, "wall_rate": args.n / wall, "startup_s": done["first"] - worker.launched,
            "worker_us": done["cpu_s"] / args.n * 1e6, "redis_us": (redis1 - redis0) / args.n * 1e6}


def latency(driver, args, bc) -> dict:
    bc.flushall(args.url)
    worker = bc.WorkerProcess(f"{args.framework}-latency", driver.worker_argv(args.concurrency, "latency"), {
        "BENCH_TARGET": "0", "BENCH_CONCURRENCY": str(args.concurrency), "BENCH_BURST": "0",
    })
    try:
        time.sleep(0.2)
        if not worker.alive():
            raise RuntimeError(f"worker exited with {worker.proc.returncode}:\n{worker.tail()}")
        samples = driver.latency(args.n, args.warmup, args.gap_ms / 1000.0)
    except Exception as e:
        raise RuntimeError(f"{e}\nworker log:\n{worker.tail()}") from e
    finally:
        worker.stop()
    out = bc.latency_figures(samples)
    out["how"] = getattr(driver, "RESULT_HOW", "")
    return out


if __name__ == "__main__":
    sys.exit(main())
