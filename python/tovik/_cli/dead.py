"""`tovik dead list|show|replay|delete`: dead-lettered jobs."""

from __future__ import annotations

import click

from tovik._cli._ops_shared import Fail, confirm, emit_json, queue_options, run, shown, split_app, table, unpickle_option, when
from tovik._ops._dead import DeadJob, ReplayRefused, delete_all, delete_dead, list_dead, replay_all, replay_dead, show_dead
from tovik._ops._target import Target
from tovik._wording import plural, sentence


@click.group()
def dead() -> None:
    """Dead-lettered jobs: jobs that failed for good, kept to be replayed."""


@dead.command("list")
@click.argument("args", nargs=-1, metavar="[APP]")
@click.option("--limit", type=click.IntRange(min=1), default=50, show_default=True)
@queue_options
@unpickle_option
def list_(args: tuple[str, ...], limit: int, url: str | None, queue_name: str | None, lanes: str | None,
          timeout: float, as_json: bool, unsafe_unpickle: bool) -> None:
    """Dead jobs, newest first."""
    app, _ = split_app(args, [], url, queue_name)

    async def body(target: Target) -> int:
        jobs = await list_dead(target, limit)
        if as_json:
            emit_json(jobs)
        elif jobs:
            click.echo(table(["id", "task", "lane", "died", "error"],
                             [(j.id, j.task, j.lane, j.died, _error_line(j)) for j in jobs]))
        else:
            click.echo("No dead jobs.")
        return 0

    run(app, url, queue_name, lanes, timeout, body, unsafe_unpickle=unsafe_unpickle)


@dead.command()
@click.argument("args", nargs=-1, metavar="[APP] ID")
@queue_options
@unpickle_option
def show(args: tuple[str, ...], url: str | None, queue_name: str | None, lanes: str | None, timeout: float,
         as_json: bool, unsafe_unpickle: bool) -> None:
    """One dead job with its arguments, error and traceback."""
    app, (job_id,) = split_app(args, ["ID"], url, queue_name)

    async def body(target: Target) -> int:
        job = await show_dead(target, job_id)
        if job is None:
            raise Fail(f"No dead job has the id {job_id}.")
        if as_json:
            emit_json(job)
        else:
            click.echo(render(job))
        return 0

    run(app, url, queue_name, lanes, timeout, body, unsafe_unpickle=unsafe_unpickle)


@dead.command()
@click.argument("args", nargs=-1, metavar="[APP] [ID]")
@click.option("--all", "every", is_flag=True, help="Replay every dead job.")
@click.option("--lane", default=None, help="Put the jobs in this lane instead of the one they died in.")
@queue_options
def replay(args: tuple[str, ...], every: bool, lane: str | None, url: str | None, queue_name: str | None,
           lanes: str | None, timeout: float, as_json: bool) -> None:
    """Run dead jobs again (ID, or --all), their tries starting from zero.
    A job whose task the application no longer declares stays dead."""
    app, rest = split_app(args, ["ID"], url, queue_name, optional=1)
    if every == bool(rest):
        raise click.UsageError("Give a job ID or --all.")

    async def body(target: Target) -> int:
        try:
            if every:
                result = await replay_all(target, lane)
            elif await replay_dead(target, rest[0], lane):
                result = None
            else:
                raise Fail(f"No dead job has the id {rest[0]}.")
        except ValueError as e:
            raise click.BadParameter(str(e), param_hint="--lane") from None
        except ReplayRefused as e:
            raise Fail(str(e)) from None
        if result is None:
            if as_json:
                emit_json({"replayed": rest, "refused": {}})
            else:
                click.echo(f"Job {rest[0]} replayed.")
            return 0
        if as_json:
            emit_json(result)
        else:
            click.echo(f"{plural(len(result.replayed), 'job').capitalize()} replayed.")
            for reason in result.refused.values():
                click.echo(f"Refused: {sentence(reason)}", err=True)
        return 1 if result.refused else 0

    run(app, url, queue_name, lanes, timeout, body)


@dead.command()
@click.argument("args", nargs=-1, metavar="[APP] [ID]")
@click.option("--all", "every", is_flag=True, help="Delete every dead job.")
@click.option("--yes", "-y", is_flag=True, help="Do not ask for confirmation of --all.")
@queue_options
def delete(args: tuple[str, ...], every: bool, yes: bool, url: str | None, queue_name: str | None,
           lanes: str | None, timeout: float, as_json: bool) -> None:
    """Delete dead jobs (ID, or --all after a confirmation)."""
    app, rest = split_app(args, ["ID"], url, queue_name, optional=1)
    if every == bool(rest):
        raise click.UsageError("Give a job ID or --all.")
    if every and not yes:
        confirm("Delete every dead job of this queue?")

    async def body(target: Target) -> int:
        if every:
            deleted = await delete_all(target)
        elif await delete_dead(target, rest[0]):
            deleted = 1
        else:
            raise Fail(f"No dead job has the id {rest[0]}.")
        if as_json:
            emit_json({"deleted": deleted})
        else:
            click.echo(f"{plural(deleted, 'dead job')} deleted.")
        return 0

    run(app, url, queue_name, lanes, timeout, body)


def _error_line(job: DeadJob) -> str:
    outcome = job.outcome
    text = f"{outcome.error}: {outcome.message}" if outcome.error else outcome.status
    return text if len(text) <= 60 else text[:59] + "…"


def render(job: DeadJob) -> str:
    outcome = job.outcome
    lines = [f"Dead job {job.id}", f"  task:   {job.task or '?'}",
             f"  args:   {shown(job.args)}", f"  lane:   {job.lane}",
             f"  died:   {when(job.died)}", f"  tries:  {outcome.tries if outcome.tries is not None else '?'}",
             f"  error:  {outcome.error}: {outcome.message}"]
    if outcome.traceback:
        lines += ["", outcome.traceback.rstrip()]
    return "\n".join(lines)
