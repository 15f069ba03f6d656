"""The dashboard's HTML, written out by hand: every value goes through
`esc`, every job id in an address through `job_href`, and the only scripts
are the live refresh and the confirmations of destructive buttons."""

from __future__ import annotations

import json
from collections.abc import Sequence
from datetime import datetime, timezone
from html import escape
from typing import Any
from urllib.parse import quote

from tovik._ops._dead import DeadJob
from tovik._ops._limits import describe_limit
from tovik._ops._jobs import JobReport
from tovik._ops._pickled import Pickled
from tovik._ops._progress import ProgressFacts
from tovik._ops._status import CronFacts, QueueStatus
from tovik._ops._workflow import WorkflowReport
from tovik._wording import plural

STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:0;color:#222;background:#f6f7f9}
header{background:#1f2a44;color:#fff;padding:10px 20px;display:flex;gap:20px;align-items:center}
header h1{font-size:18px;margin:0} header form{margin-left:auto}
main{padding:16px 20px;display:grid;gap:16px;grid-template-columns:repeat(auto-fit,minmax(420px,1fr))}
section{background:#fff;border:1px solid #dde;border-radius:6px;padding:10px 14px}
h2{font-size:15px;margin:4px 0 8px} table{border-collapse:collapse;width:100%}
th,td{text-align:left;padding:3px 8px;border-bottom:1px solid #eee;vertical-align:top}
th{font-weight:600;color:#555} td.n{text-align:right;font-variant-numeric:tabular-nums}
.outage{background:#fde8e8;color:#8a1c1c;border:1px solid #f5b5b5;padding:8px 12px;border-radius:6px}
.flash{background:#e8f4fd;border:1px solid #b5d8f5;padding:8px 12px;border-radius:6px;margin:12px 20px 0}
.flash.error{background:#fde8e8;border-color:#f5b5b5}
pre{white-space:pre-wrap;font-size:12px;background:#f3f3f3;padding:6px;margin:4px 0}
button{cursor:pointer} .muted{color:#888} form.inline{display:inline}
section{overflow-x:auto;min-width:0} td{overflow-wrap:break-word} td.actions{white-space:nowrap}
#workers td,td code{overflow-wrap:anywhere}
svg text{font-size:10px;fill:#666}
"""

REFRESH = """
<script>
(function(){
  const live = document.getElementById("live");
  async function refresh(){
    try {
      const r = await fetch("live", {credentials: "same-origin", cache: "no-store"});
      live.innerHTML = r.ok ? await r.text() : '<p class="outage">The dashboard answered ' + r.status + '.</p>';
    } catch (e) {
      live.innerHTML = '<p class="outage">The dashboard server cannot be reached.</p>';
    }
  }
  setInterval(refresh, %d);
})();
</script>
"""

#: asks before a form with data-confirm is sent; the live part's forms too
CONFIRM = """
<script>
document.addEventListener("submit", function(e){
  const question = e.target.dataset.confirm;
  if (question && !window.confirm(question)) e.preventDefault();
}, true);
</script>
"""

#: states in which a job can still be aborted
ABORTABLE = ("queued", "scheduled", "running")


def esc(value: Any) -> str:
    if value is None:
        return '<span class="muted">-</span>'
    if isinstance(value, datetime):
        return escape(value.astimezone(timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"))
    return escape(str(value))


def job_href(job_id: str) -> str:
    """The job page's address, relative to the dashboard's root."""
    return f"job?id={quote(job_id, safe='')}"


def job_link(job_id: str) -> str:
    return f'<a href="{escape(job_href(job_id))}">{escape(job_id)}</a>'


def shown(value: Any) -> str:
    """Arguments or a value as code: JSON, or what a pickled one is."""
    text = str(value) if isinstance(value, Pickled) else json.dumps(value, default=repr)
    return f"<code>{escape(text)}</code>"


def action_form(path: str, job_id: str, csrf: str, label: str, name: str, confirm: str = "") -> str:
    """A button that POSTs the job's id (a form field, never part of the
    address) with the session's CSRF value."""
    ask = f' data-confirm="{escape(confirm)}"' if confirm else ""
    return (f'<form class="inline" method="post" action="{path}"{ask}>'
            f'<input type="hidden" name="csrf" value="{escape(csrf)}">'
            f'<input type="hidden" name="id" value="{escape(job_id)}">'
            f'<button name="{name}" data-job="{escape(job_id)}">{label}</button></form>')


def page(title: str, body: str, *, flash: str = "", error: bool = False, refresh_ms: int = 0) -> str:
    banner = f'<div class="flash{" error" if error else ""}" id="flash">{escape(flash)}</div>' if flash else ""
    script = CONFIRM + (REFRESH % refresh_ms if refresh_ms else "")
    return (f'<!doctype html><html lang="en"><head><meta charset="utf-8"><title>{escape(title)}</title>'
            f'<meta name="viewport" content="width=device-width"><style>{STYLE}</style></head><body>'
            f'<header><h1><a href="." style="color:#fff;text-decoration:none">{escape(title)}</a></h1>'
            f'<form action="job" method="get"><input name="id" placeholder="job id" size="28" required>'
            f' <button>Look up</button></form></header>{banner}{body}{script}</body></html>')


def outage(message: str) -> str:
    return f'<p class="outage" id="outage">Redis is unreachable: {escape(message)}. Retrying.</p>'


def table(headers: Sequence[str], rows: Sequence[Sequence[str]], table_id: str, empty: str) -> str:
    if not rows:
        return f'<p class="muted" id="{table_id}-empty">{escape(empty)}</p>'
    head = "".join(f"<th>{escape(h)}</th>" for h in headers)
    body = "".join("<tr>" + "".join(f"<td>{cell}</td>" for cell in row) + "</tr>" for row in rows)
    return f'<table id="{table_id}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def live(status: QueueStatus, finished: list[int] | None, window_s: float, csrf: str) -> str:
    lanes = table(["Lane", "Length", "Pending", "Scheduled", "Next due"],
                  [(esc(lane.name), esc(lane.length), esc(lane.pending), esc(lane.scheduled), esc(lane.next_due))
                   for lane in status.lanes], "lanes", "no lanes")
    workers = table(["Worker", "Info", "Host", "Pid", "Held", "Last beat"],
                    [(esc(w.id or "?"), esc(w.info), esc(w.host), esc(w.pid), esc(w.held), _beat(w.last_beat))
                     for w in status.workers], "workers", "No live worker.")
    running = table(["Job", "Task", "Tries", "Progress", ""],
                    [(job_link(j.id), esc(j.task), esc(j.tries), progress_bar(j.progress), _abort(j.id, csrf))
                     for j in status.running],
                    "running", "Nothing running.")
    return (f'<section><h2>Lanes</h2>{lanes}</section>'
            f'<section><h2>Workers ({len(status.workers)} live)</h2>{workers}</section>'
            f'<section><h2>Throughput</h2>{chart(finished, window_s)}</section>'
            f'<section><h2>Running ({status.running_total})</h2>{running}'
            f'<p>Dead jobs: <b id="dead-count">{status.dead}</b></p></section>'
            f'{limits_section(status)}')


def limits_section(status: QueueStatus) -> str:
    """Each run limit in use: its use now and the jobs waiting on it; nothing
    for a queue without limits."""
    if not status.limits:
        return ""
    rows = [(esc(f.kind), esc(f.name), esc(describe_limit(f)), esc(f.used), esc(f.waiting)) for f in status.limits]
    return (f'<section><h2>Limits</h2>'
            f'{table(["Kind", "Task or key", "Limit", "In use", "Waiting"], rows, "limits", "")}</section>')


def progress_bar(progress: ProgressFacts | None) -> str:
    if progress is None:
        return ""
    percent = f"{progress.fraction:.0%}"
    title = f"{percent} {progress.message}".strip()
    return (f'<progress max="1" value="{progress.fraction:.4f}" title="{escape(title)}">{percent}</progress> '
            f'{percent} <span class="muted">{esc(progress.message)}</span>')


def _beat(moment: datetime | None) -> str:
    """The time of day only: the date is today's for a live worker, and the
    full time is in the tooltip."""
    if moment is None:
        return esc(None)
    return f'<span title="{esc(moment)}">{escape(moment.astimezone(timezone.utc).strftime("%H:%M:%S"))}</span>'


def _abort(job_id: str, csrf: str) -> str:
    return action_form("job/abort", job_id, csrf, "Abort", "abort",
                       f"Abort job {job_id}? A waiting job will not run; a running one is cancelled.")


def chart(finished: list[int] | None, window_s: float) -> str:
    if finished is None:
        return '<p class="muted">Results are not kept (result_ttl=0), so finishes cannot be counted.</p>'
    # The plot sits right of the count axis and above the time axis.
    left, bottom, plot_w, plot_h = 34, 16, 330, 80
    width, height = left + plot_w + 6, plot_h + bottom + 6
    top = max(finished) or 1
    bar = plot_w / len(finished)
    bars = "".join(
        f'<rect x="{left + i * bar:.1f}" y="{6 + plot_h - n / top * plot_h:.1f}" width="{bar - 1:.1f}" '
        f'height="{n / top * plot_h:.1f}" fill="#3b6fd8"><title>{plural(n, "job")}</title></rect>'
        for i, n in enumerate(finished))
    span_s = len(finished) * window_s
    ticks = "".join(
        f'<text x="{left + plot_w * (1 - f):.1f}" y="{height - 2}" text-anchor="{anchor}">'
        f'{"-" + _span(span_s * f) if f else "now"}</text>'
        for f, anchor in ((1, "start"), (0.5, "middle"), (0, "end")))
    axes = (f'<text x="{left - 4}" y="14" text-anchor="end">{top}</text>'
            f'<text x="{left - 4}" y="{6 + plot_h}" text-anchor="end">0</text>'
            f'<line x1="{left}" y1="6" x2="{left}" y2="{6 + plot_h}" stroke="#999"/>'
            f'<line x1="{left}" y1="{6 + plot_h}" x2="{left + plot_w}" y2="{6 + plot_h}" stroke="#999"/>')
    rate = sum(finished[-6:]) / (min(6, len(finished)) * window_s) if finished else 0
    return (f'<svg id="throughput" width="{width}" height="{height}" viewBox="0 0 {width} {height}" '
            f'role="img" aria-label="jobs finished per {window_s:g} s">'
            f'<rect x="{left}" y="6" width="{plot_w}" height="{plot_h}" fill="#f3f5fa"/>{bars}{axes}{ticks}</svg>'
            f'<p class="muted">Jobs finished per {window_s:g} s (up to {top}) over the last {_span(span_s)}; '
            f'{rate:.2f} jobs/s over the last minute.</p>')


def _span(seconds: float) -> str:
    return f"{seconds / 60:g} min" if seconds >= 60 else f"{seconds:g} s"


def dead_section(jobs: list[DeadJob], total: int, csrf: str) -> str:
    rows = []
    for job in jobs:
        o = job.outcome
        detail = f"<b>{esc(o.error)}</b>: {esc(o.message)}"
        if o.traceback:
            detail += f"<details><summary>traceback</summary><pre>{escape(o.traceback)}</pre></details>"
        actions = (action_form("dead/replay", job.id, csrf, "Replay", "replay") + " "
                   + action_form("dead/delete", job.id, csrf, "Delete", "delete",
                                 f"Delete dead job {job.id} for good? It cannot be replayed afterwards."))
        rows.append((job_link(job.id), esc(job.task), shown(job.args), esc(job.lane), esc(job.died),
                     detail, f'<span class="actions">{actions}</span>'))
    newest = f" (newest {len(jobs)} of {total})" if total > len(jobs) else ""
    body = table(["Job", "Task", "Args", "Lane", "Died", "Error", ""], rows, "dead", "No dead jobs.")
    return f'<section style="grid-column:1/-1"><h2>Dead jobs{newest}</h2>{body}</section>'


def cron_section(status: QueueStatus) -> str:
    rows = [(esc(c.name), esc(_schedule(c)), esc(c.next_run), esc(c.last_run)) for c in status.crons]
    return (f'<section><h2>Cron schedules</h2>'
            f'{table(["Name", "Schedule", "Next run", "Last run"], rows, "crons", "No cron schedules.")}</section>')


def _schedule(cron: CronFacts) -> str:
    text = cron.schedule or cron.record
    return f"{text} ({cron.tz})" if cron.tz else text


def job_page(report: JobReport, csrf: str) -> str:
    status = f'<b id="job-status">{esc(report.status)}</b>'
    if report.status in ABORTABLE:
        status += " " + _abort(report.id, csrf)
    rows = [("Status", status), ("Task", esc(report.task)), ("Arguments", shown(report.args)),
            ("Tries", esc(report.tries)), ("Due", esc(report.due))]
    o = report.outcome
    if o is not None:
        if o.status == "done":
            rows.append(("Value", shown(o.value)))
        elif o.status == "aborted":
            rows.append(("Reason", esc(o.reason)))
        else:
            rows.append(("Error", f"<b>{esc(o.error)}</b>: {esc(o.message)}"))
            if o.traceback:
                rows.append(("Traceback", f"<pre>{escape(o.traceback)}</pre>"))
    if report.progress is not None:
        rows.append(("Progress", progress_bar(report.progress)))
    if report.dead_letter:
        rows.append(("Dead letter", "kept: replay it from the dead jobs list"))
    if report.workflow is not None:
        rows.append(("Workflow", workflow_list(report.workflow, report.id)))
    body = "".join(f"<tr><th>{escape(k)}</th><td>{v}</td></tr>" for k, v in rows)
    return f'<main><section><h2>Job {escape(report.id)}</h2><table id="job">{body}</table></section></main>'


def workflow_list(w: WorkflowReport, job_id: str) -> str:
    """A workflow as an ordered list of its stages, each job linked, this
    one in bold, with how many of a group's members are done."""
    items = []
    for k, stage in enumerate(w.stages):
        jobs = ", ".join(f"<b>{escape(j)}</b>" if j == job_id else job_link(j) for j in stage.ids)
        names = escape(", ".join(sorted(set(stage.tasks))))
        count = f" ({stage.done} of {len(stage.ids)} done)" if stage.group else " (done)" if stage.done else ""
        waiting = "" if stage.started else ' <span class="muted">waiting</span>'
        items.append(f"<li>{names}{escape(count)}{waiting}: {jobs}</li>")
    stopped = f"<p>stopped by {job_link(w.stopped)}</p>" if w.stopped else ""
    return f'<ol id="workflow">{"".join(items)}</ol>{stopped}'


def token_form(*, wrong: bool = False) -> str:
    problem = '<p class="outage">That is not the token.</p>' if wrong else ""
    return (f'<main><section><h2>Access token required</h2>{problem}'
            '<p>The token was printed when the dashboard started (or set with --token).</p>'
            '<form method="post" action="login">'
            '<input name="token" type="password" size="40" required autofocus> <button>Open</button>'
            '</form></section></main>')
