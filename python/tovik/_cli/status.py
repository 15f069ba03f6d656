"""`tovik status`: lanes, running jobs, workers, dead jobs, cron schedules and run limits."""

from __future__ import annotations

import click

from tovik._cli._ops_shared import emit_json, queue_options, run, split_app, table
from tovik._ops._limits import describe_limit
from tovik._ops._status import QueueStatus, read_status
from tovik._ops._target import Target


@click.command()
@click.argument("args", nargs=-1, metavar="[APP]")
@queue_options
def status(args: tuple[str, ...], url: str | None, queue_name: str | None, lanes: str | None, timeout: float,
           as_json: bool) -> None:
    """Show the queue named by APP (myapp.tasks:queue) or by --url and --queue."""
    app, _ = split_app(args, [], url, queue_name)

    async def body(target: Target) -> int:
        facts = await read_status(target)
        if as_json:
            emit_json(facts)
        else:
            click.echo(render(facts))
        return 0

    run(app, url, queue_name, lanes, timeout, body)


def render(facts: QueueStatus) -> str:
    parts = [f"Queue {facts.queue}", ""]
    if facts.lanes:
        parts.append(table(["lane", "length", "pending", "scheduled", "next due"],
                           [(lane.name, lane.length, lane.pending, lane.scheduled, lane.next_due)
                            for lane in facts.lanes]))
    else:
        parts.append("No lanes: this Redis holds no key of the queue. Is its name right?")
    parts += ["", f"Workers ({len(facts.workers)} live)"]
    if facts.workers:
        parts.append(table(["id", "info", "host", "pid", "held", "started", "last beat"],
                           [(w.id or "?", w.info, w.host, w.pid, w.held, w.started, w.last_beat)
                            for w in facts.workers]))
        for w in facts.workers:
            troubles = ([f"{w.stuck} stuck task thread{'s' if w.stuck != 1 else ''}"] if w.stuck else []) + \
                       ([f"background task down: {', '.join(w.down)}"] if w.down else [])
            if troubles:
                parts.append(f"  worker {w.id or '?'}: {'; '.join(troubles)}")
    parts += ["", f"Running ({facts.running_total})"]
    if facts.running:
        parts.append(table(["id", "task", "tries"], [(j.id, j.task, j.tries) for j in facts.running]))
        if facts.running_total > len(facts.running):
            parts.append(f"  ... and {facts.running_total - len(facts.running)} more (the lowest ids are shown)")
    parts += ["", f"Dead: {facts.dead}"]
    if facts.crons:
        parts += ["", "Cron schedules"]
        parts.append(table(["name", "schedule", "next run", "last run"],
                           [(c.name, (c.schedule or c.record) + (f" ({c.tz})" if c.tz else ""), c.next_run, c.last_run)
                            for c in facts.crons]))
    if facts.limits:
        parts += ["", "Limits"]
        parts.append(table(["kind", "task or key", "limit", "in use", "waiting"],
                           [(f.kind, f.name, describe_limit(f), f.used, f.waiting) for f in facts.limits]))
    return "\n".join(parts)
