"""Running a queue's worker in this process, as the command and each of its
worker processes do."""

from __future__ import annotations

import asyncio
import ctypes
import ctypes.util
import os
import signal
import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING

from tovik._app import load_queue
from tovik._logconfig import setup_logging

if TYPE_CHECKING:
    from tovik import Queue


@dataclass(frozen=True)
class WorkerOptions:
    """What `Queue.run_worker` gets from the command line; plain data, so
    that it crosses into spawned processes."""

    concurrency: int = 16
    burst: bool = False
    shutdown_timeout: float = 30.0
    info: str | None = None
    #: serve Prometheus metrics on this port (see tovik._prometheus)
    metrics_port: int | None = None
    metrics_host: str = "127.0.0.1"


def run_in_process(queue: Queue, options: WorkerOptions, worker_id: str | None = None) -> None:
    """Runs the worker until it stops: after a signal, or when a burst worker
    finds nothing left to do."""
    async def work() -> None:
        await queue.run_worker(
            concurrency=options.concurrency,
            burst=options.burst,
            shutdown_timeout=options.shutdown_timeout,
            info=options.info,
            worker_id=worker_id,
        )

    async def work_with_metrics(port: int) -> None:
        from tovik._prometheus import MetricsServer

        async with MetricsServer(queue, port, options.metrics_host):
            await work()

    asyncio.run(work() if options.metrics_port is None else work_with_metrics(options.metrics_port))


def _stop_before_start(signum: int, frame: object) -> None:
    # A stop that arrives while the application is still importing: nothing
    # has been fetched yet, so leaving at once loses nothing.
    raise SystemExit(0)


def _die_with_parent() -> None:
    """Asks Linux to send SIGTERM when the supervisor dies, even by SIGKILL,
    so that no worker process is left running unsupervised."""
    if not sys.platform.startswith("linux"):
        return
    libc_name = ctypes.util.find_library("c")
    if libc_name is None:
        return
    pr_set_pdeathsig = 1
    ctypes.CDLL(libc_name, use_errno=True).prctl(pr_set_pdeathsig, int(signal.SIGTERM), 0, 0, 0)


def child_main(app: str, options: WorkerOptions, log_level: str, parent_pid: int, worker_id: str | None = None) -> None:
    """Entry point of a worker process that a supervisor spawned. The
    supervisor names the worker, so that it knows whose jobs to hand back
    if the process dies."""
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, _stop_before_start)
    # A group of its own: a terminal's Ctrl-C reaches only the supervisor,
    # which passes it on once. Reaching the worker twice would mean "hurry".
    os.setpgid(0, 0)
    _die_with_parent()
    if os.getppid() != parent_pid:
        return
    setup_logging(log_level)
    run_in_process(load_queue(app), options, worker_id)
