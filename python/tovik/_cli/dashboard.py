"""`tovik dashboard APP`: the web dashboard of a queue."""

from __future__ import annotations

import logging
import secrets
from urllib.parse import quote

import click

from tovik._app import AppError, load_queue

log = logging.getLogger("tovik.dashboard")


@click.command()
@click.argument("app", metavar="APP")
@click.option("--host", default="127.0.0.1", show_default=True,
              help="Address to listen on. On any other than loopback an access token is required.")
@click.option("--port", type=click.IntRange(0, 65535), default=8000, show_default=True)
@click.option("--token", envvar="TOVIK_DASHBOARD_TOKEN", show_envvar=True, default=None,
              help="Access token that every request must present. Made up and printed at start when the "
                   "dashboard listens on more than loopback and none is given.")
@click.option("--allow-host", "allow_hosts", multiple=True, metavar="NAME",
              help="Another host name the dashboard may be reached by (repeatable): the name of this machine, "
                   "of a proxy in front of it. Requests naming other hosts are refused.")
@click.option("--refresh", type=click.FloatRange(min=0.5), default=2.0, show_default=True,
              help="Seconds between live refreshes of lanes and workers.")
@click.option("--unsafe-unpickle", is_flag=True,
              help="Unpickle the arguments and results of a queue that uses pickle. Whoever can write to its "
                   "Redis then runs code in the dashboard; without it they show as their size and first bytes.")
def dashboard(app: str, host: str, port: int, token: str | None, allow_hosts: tuple[str, ...], refresh: float,
              unsafe_unpickle: bool) -> None:
    """Serve the web dashboard of APP (myapp.tasks:queue): lanes, workers,
    throughput, job lookup and abort, dead jobs with replay and delete, cron
    schedules."""
    try:
        from tovik._dashboard import create_app
        from tovik._dashboard._security import WILDCARDS, is_loopback
        import uvicorn
    except ImportError:
        raise click.UsageError("The dashboard needs starlette and uvicorn: pip install 'tovik[dashboard]'.") from None
    try:
        queue = load_queue(app)
    except AppError as e:
        raise click.BadParameter(str(e), param_hint="APP") from None
    from tovik._ops._target import target_of

    # Every interface includes loopback, the address a browser here can use.
    shown_host = "127.0.0.1" if host.strip("[]") in WILDCARDS else f"[{host}]" if ":" in host else host
    address = f"http://{shown_host}:{port}/"
    if not token and not is_loopback(host):
        token = secrets.token_urlsafe(24)
        click.echo(f"Access token (give --token or TOVIK_DASHBOARD_TOKEN to choose it): {token}", err=True)
        address += f"?token={quote(token, safe='')}"
    click.echo(f"The dashboard of queue {queue.name!r} is on {address}", err=True)
    application = create_app(target_of(queue, timeout_s=3.0, unsafe_unpickle=unsafe_unpickle), token=token or None,
                             listen=host, allow_hosts=allow_hosts, refresh_s=refresh)
    uvicorn.run(application, host=host, port=port, log_level="warning")
