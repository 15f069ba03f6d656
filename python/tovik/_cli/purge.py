"""`tovik purge`: drops the jobs that wait in the lanes."""

from __future__ import annotations

import click

from tovik._cli._ops_shared import confirm, emit_json, queue_options, run, split_app, table
from tovik._ops._purge import purge as purge_lanes
from tovik._ops._target import Target


@click.command()
@click.argument("args", nargs=-1, metavar="[APP]")
@click.option("--lane", default=None, help="Purge this lane only.")
@click.option("--yes", "-y", is_flag=True, help="Do not ask for confirmation.")
@queue_options
def purge(args: tuple[str, ...], lane: str | None, yes: bool, url: str | None, queue_name: str | None,
          lanes: str | None, timeout: float, as_json: bool) -> None:
    """Drop the jobs waiting in the queue's lanes (or --lane), delayed ones
    included. Running jobs, and jobs a worker has already taken, stay."""
    app, _ = split_app(args, [], url, queue_name)
    if not yes:
        confirm(f"Drop every waiting job of {'lane ' + repr(lane) if lane else 'all lanes'}?")

    async def body(target: Target) -> int:
        try:
            purged = await purge_lanes(target, lane)
        except ValueError as e:
            raise click.BadParameter(str(e), param_hint="--lane") from None
        if as_json:
            emit_json(purged)
        else:
            click.echo(table(["lane", "waiting", "scheduled"], [(p.lane, p.waiting, p.scheduled) for p in purged]))
        return 0

    run(app, url, queue_name, lanes, timeout, body)
