"""`tovik worker APP`: runs the workers of the queue that APP names."""

from __future__ import annotations

import logging
import sys

import click

from tovik._app import AppError, load_queue
from tovik._logconfig import LEVELS, setup_logging
from tovik._runner import WorkerOptions, run_in_process
from tovik._supervisor import run_processes
from tovik._wording import sentence

log = logging.getLogger("tovik.cli")


@click.command(short_help="Run workers for a queue.")
@click.argument("app", metavar="APP")
@click.option("-c", "--concurrency", type=click.IntRange(min=1), default=16, show_default=True, metavar="N",
              help="Jobs run at the same time by each worker process.")
@click.option("-p", "--processes", type=click.IntRange(min=1), default=None, metavar="N",
              help="Run N supervised worker processes, restarted when one dies. "
                   "Without it, one worker runs in this process.")
@click.option("--burst", is_flag=True, help="Stop once the queue has nothing ready to run.")
@click.option("--shutdown-timeout", type=click.FloatRange(min=0), default=30.0, show_default=True, metavar="SECONDS",
              help="Seconds that running jobs get to finish after SIGINT/SIGTERM before they "
                   "are cancelled and put back for another worker.")
@click.option("--metrics-port", type=click.IntRange(1, 65535), default=None,
              help="Serve Prometheus metrics on this port (http://HOST:PORT/metrics); with --processes N, "
                   "process i serves on PORT+i-1. Needs tovik[prometheus].")
@click.option("--metrics-host", default="127.0.0.1", show_default=True,
              help="Address the metrics port binds to; 0.0.0.0 for every interface (for a scraper on another host).")
@click.option("-l", "--log-level", type=click.Choice(LEVELS, case_sensitive=False), default="info",
              show_default=True)
def worker(app: str, concurrency: int, processes: int | None, burst: bool, shutdown_timeout: float,
           metrics_port: int | None, metrics_host: str, log_level: str) -> None:
    """Run workers for APP, a tovik.Queue named as module.path:attribute
    (for example myapp.tasks:queue), imported from the current directory.

    The first SIGINT or SIGTERM stops fetching jobs and lets running ones
    finish; a second one, or the end of --shutdown-timeout, puts them back on
    the queue. The command then exits with status 0.
    """
    setup_logging(log_level)
    try:
        # Also loaded by a supervisor that will not use it: a typo in APP is
        # then one clear error instead of N worker processes dying in a loop.
        queue = load_queue(app)
    except AppError as exc:
        raise click.BadParameter(sentence(str(exc)), param_hint="APP") from None
    try:
        queue.url
    except ValueError as exc:
        raise click.UsageError(str(exc)) from None
    if metrics_port is not None:
        try:
            import prometheus_client  # noqa: F401
        except ImportError:
            raise click.UsageError("--metrics-port needs prometheus_client: pip install 'tovik[prometheus]'.") from None
    options = WorkerOptions(concurrency=concurrency, burst=burst, shutdown_timeout=shutdown_timeout,
                            info=f"tovik worker {app}", metrics_port=metrics_port, metrics_host=metrics_host)
    if processes is not None:
        sys.exit(run_processes(app, processes, options, log_level.lower()))
    log.info("worker for %s: concurrency %d%s", app, concurrency, ", burst" if burst else "")
    try:
        run_in_process(queue, options)
    except Exception:
        log.exception("the worker for %s stopped on an error", app)
        sys.exit(1)
