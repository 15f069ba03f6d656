"""`tovik job` and `tovik abort`: one job by its id."""

from __future__ import annotations

from datetime import datetime
from typing import Any

import msgspec

from tovik._envelopes import Aborted
from tovik._ops._outcome import Outcome, read_outcome
from tovik._ops._progress import ProgressFacts, read_progress
from tovik._ops._status import ms_to_time
from tovik._ops._target import Target
from tovik._ops._workflow import WorkflowReport, describe_workflow


class JobReport(msgspec.Struct, omit_defaults=True):
    id: str
    #: queued, scheduled, running, done, failed, dead, aborted or not_found
    status: str
    task: str | None
    args: Any
    #: runs started so far (a finished job reports the tries its result holds)
    tries: int
    #: when a delayed job (or a retry) is due
    due: datetime | None
    #: how a finished job ended: its value, or its error and traceback
    outcome: Outcome | None
    #: whether a dead-letter record is kept for it (see `tovik dead`)
    dead_letter: bool
    #: what its task reported last, while the record lasts (as long as the
    #: result); left out of JSON when none
    progress: ProgressFacts | None = None
    #: its place in its workflow, while the workflow's records last
    workflow: WorkflowReport | None = None

    @property
    def found(self) -> bool:
        return self.status != "not_found"


async def describe_job(target: Target, job_id: str) -> JobReport:
    # One read: a job that moves on between separate reads of its status,
    # result and payload would be shown half in one state, half in the next.
    record = await target.call(target.core.job_record(job_id))
    state, data, payload, tries, due_ms, dead = record
    outcome = None
    task, args = None, None
    if data is not None:
        outcome = read_outcome(target, data)
        state = outcome.status
        tries, due_ms = outcome.tries or 0, 0
        task = getattr(target.decode_ending(data), "task", "") or None
    else:
        task, args = target.decode_payload(payload)
    if dead is not None:
        dead_task, args = target.decode_payload(dead[1])
        task = dead_task or task
        if outcome is None:
            outcome = read_outcome(target, dead[2])
            state = "dead" if state == "not_found" else state
            tries = outcome.tries or tries
    progress = await read_progress(target, job_id)
    workflow = await describe_workflow(target, job_id, payload if dead is None else dead[1])
    return JobReport(job_id, state, task, args, tries, ms_to_time(due_ms or None), outcome, dead is not None,
                     progress, workflow)


async def abort_job(target: Target, job_id: str, reason: str = "") -> bool:
    """Whether the abort was taken: False when the job has finished or does
    not exist. A waiting job ends at once, a running one when its worker
    stops it."""
    # The name goes into the result a waiting job ends with, which nobody
    # else writes.
    payload, _tries, _due = await target.call(target.core.task_info(job_id))
    task, _args = target.decode_payload(payload)
    envelope = target.serializers[0].encode(Aborted(reason=reason, task=task or ""))
    return await target.call(target.core.abort(job_id, envelope))
