"""`tovik doctor`: checks Redis and the queue; exits 1 when something is wrong."""

from __future__ import annotations

import click

from tovik._cli._ops_shared import emit_json, queue_options, run, split_app
from tovik._ops._doctor import DoctorReport, Severity, diagnose, unreachable
from tovik._ops._target import RedisUnreachable, Target

_MARKS = {Severity.OK: "ok  ", Severity.WARNING: "warn", Severity.ERROR: "FAIL"}


@click.command()
@click.argument("args", nargs=-1, metavar="[APP]")
@queue_options
def doctor(args: tuple[str, ...], url: str | None, queue_name: str | None, lanes: str | None, timeout: float,
           as_json: bool) -> None:
    """Check Redis and the queue named by APP or by --url and --queue.

    Exits 0 when nothing is wrong (warnings included) and 1 on an error,
    Redis being unreachable and a queue never used (a misspelt name) among
    them: usable as a health check.
    """
    app, _ = split_app(args, [], url, queue_name)

    def show(report: DoctorReport) -> int:
        if as_json:
            emit_json({"queue": report.queue, "healthy": report.healthy, "findings": report.findings})
        else:
            click.echo(render(report))
        return 0 if report.healthy else 1

    async def body(target: Target) -> int:
        return show(await diagnose(target))

    def down(error: RedisUnreachable) -> int:
        return show(DoctorReport(queue_name or "", [unreachable(error)]))

    run(app, url, queue_name, lanes, timeout, body, unreachable=down)


def render(report: DoctorReport) -> str:
    lines = [f"Queue {report.queue}"]
    for finding in report.findings:
        lines.append(f"[{_MARKS[finding.severity]}] {finding.check}: {finding.message}")
        if finding.hint:
            lines.append(f"       -> {finding.hint}")
    return "\n".join(lines)
