"""`tovik job ID` and `tovik abort ID`."""

from __future__ import annotations

import click

from tovik._cli._ops_shared import emit_json, queue_options, run, shown, split_app, unpickle_option, when
from tovik._ops._jobs import JobReport, abort_job, describe_job
from tovik._ops._target import Target
from tovik._ops._workflow import render_workflow


@click.command()
@click.argument("args", nargs=-1, metavar="[APP] ID")
@queue_options
@unpickle_option
def job(args: tuple[str, ...], url: str | None, queue_name: str | None, lanes: str | None, timeout: float,
        as_json: bool, unsafe_unpickle: bool) -> None:
    """Show one job: its status, tries, due time, and result or error.
    Exits 1 when no job has this id."""
    app, (job_id,) = split_app(args, ["ID"], url, queue_name)

    async def body(target: Target) -> int:
        report = await describe_job(target, job_id)
        if as_json:
            emit_json(report)
        elif report.found:
            click.echo(render(report))
        else:
            click.echo(f"No job has the id {job_id}: it was never enqueued, or its result has expired.", err=True)
        return 0 if report.found else 1

    run(app, url, queue_name, lanes, timeout, body, unsafe_unpickle=unsafe_unpickle)


def render(report: JobReport) -> str:
    lines = [f"Job {report.id}", f"  status:  {report.status}"]
    if report.task is not None:
        lines.append(f"  task:    {report.task}")
    if report.args is not None:
        lines.append(f"  args:    {shown(report.args)}")
    lines.append(f"  tries:   {report.tries}")
    if report.due is not None:
        lines.append(f"  due:     {when(report.due)}")
    if report.progress is not None:
        p = report.progress
        lines.append(f"  progress: {p.fraction:.0%}{' ' + p.message if p.message else ''} (at {when(p.updated_at)})")
    outcome = report.outcome
    if outcome is not None:
        if outcome.status == "done":
            lines.append(f"  value:   {shown(outcome.value)}")
        elif outcome.status == "aborted":
            lines.append(f"  reason:  {outcome.reason or '-'}")
        else:
            lines.append(f"  error:   {outcome.error}: {outcome.message}")
            if outcome.traceback:
                lines += ["", outcome.traceback.rstrip()]
    if report.dead_letter:
        lines.append("  (dead-lettered: tovik dead replay to run it again)")
    if report.workflow is not None:
        lines += render_workflow(report.workflow)
    return "\n".join(lines)


@click.command()
@click.argument("args", nargs=-1, metavar="[APP] ID")
@click.option("--reason", default="", help="Stored as the aborted job's reason.")
@queue_options
def abort(args: tuple[str, ...], reason: str, url: str | None, queue_name: str | None, lanes: str | None,
          timeout: float, as_json: bool) -> None:
    """Abort a job: a waiting one does not run, a running one is cancelled by
    its worker. Exits 1 when it has already finished or does not exist."""
    app, (job_id,) = split_app(args, ["ID"], url, queue_name)

    async def body(target: Target) -> int:
        accepted = await abort_job(target, job_id, reason)
        if as_json:
            emit_json({"id": job_id, "aborted": accepted})
        elif accepted:
            click.echo(f"Job {job_id} will be aborted.")
        else:
            click.echo(f"Job {job_id} has already finished or does not exist.", err=True)
        return 0 if accepted else 1

    run(app, url, queue_name, lanes, timeout, body)
