"""`tovik dashboard APP`: the web dashboard of a queue."""

from __future__ import annotations

import ipaddress
import logging

import click

from tovik._app import AppError, load_queue

log = logging.getLogger("tovik.dashboard")


@click.command()
@click.argument("app", metavar="APP")
@click.option("--host", default="127.0.0.1", show_default=True, help="Address to bind.")
@click.option("--port", type=click.IntRange(0, 65535), default=8000, show_default=True)
@click.option("--token", envvar="TOVIK_DASHBOARD_TOKEN", show_envvar=True, default=None,
              help="Access token that every request must present (?token=... once in the browser).")
@click.option("--refresh", type=click.FloatRange(min=0.5), default=2.0, show_default=True,
              help="Seconds between live refreshes of lanes and workers.")
def dashboard(app: str, host: str, port: int, token: str | None, refresh: float) -> None:
    """Serve the web dashboard of APP (myapp.tasks:queue): lanes, workers,
    throughput, job lookup, dead jobs with replay and delete, cron schedules."""
    try:
        from tovik._dashboard import create_app
        import uvicorn
    except ImportError:
        raise click.UsageError("The dashboard needs starlette and uvicorn: pip install 'tovik[dashboard]'.") from None
    try:
        queue = load_queue(app)
    except AppError as e:
        raise click.BadParameter(str(e), param_hint="APP") from None
    from tovik._ops._target import target_of

    if token is None and not _loopback(host):
        click.echo(f"Warning: serving on {host} without --token, so anyone who reaches it can replay and delete jobs.",
                   err=True)
    click.echo(f"The dashboard of queue {queue.name!r} is on http://{host}:{port}/.", err=True)
    uvicorn.run(create_app(target_of(queue, timeout_s=3.0), token=token or None, refresh_s=refresh),
                host=host, port=port, log_level="warning")


def _loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False
