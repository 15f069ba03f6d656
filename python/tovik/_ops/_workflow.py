"""Where a job stands in its workflow, for `tovik job` and the dashboard."""

from __future__ import annotations

import time

import msgspec

from tovik._envelopes import Aborted
from tovik._ops._target import Target
from tovik._workflow_record import Workflow, read_place, read_workflow


class StageReport(msgspec.Struct):
    #: the stage's jobs' task names and ids, in member order
    tasks: list[str]
    ids: list[str]
    group: bool
    #: members that ended done
    done: int
    #: whether its jobs went into their lanes
    started: bool


class WorkflowReport(msgspec.Struct):
    id: str
    #: the stage and member of the job asked about
    stage: int
    member: int
    stages: list[StageReport]
    #: the job whose failure or abort stopped the workflow, if one did
    stopped: str | None
    finished: bool


def step_of(target: Target, payload: bytes | None) -> tuple[str, int, int] | None:
    """The (workflow id, stage, member) a payload carries, if it is a
    workflow's job's in a format this target reads."""
    if payload is None:
        return None
    for serializer in target.serializers:
        if not serializer.typed:
            continue  # pickled payloads are only read when allowed; see Target
        try:
            return serializer.decode_payload_step(payload)[3]
        except Exception:
            continue
    return None


async def describe_workflow(target: Target, job_id: str, payload: bytes | None) -> WorkflowReport | None:
    step = step_of(target, payload)
    if step is None and payload is None:
        # Finished: the payload is gone, the place kept beside the record is not.
        step = await target.call(read_place(target.core, job_id))
    if step is None:
        return None
    flow = await target.call(read_workflow(target.core, step[0]))
    if flow is None:
        return None
    return report_of(flow, step[1], step[2])


def report_of(flow: Workflow, stage: int, member: int) -> WorkflowReport:
    stages = [
        StageReport([m.task for m in s.members], [m.job_id for m in s.members], s.group, s.done, s.started)
        for s in flow.stages
    ]
    return WorkflowReport(flow.id, stage, member, stages, flow.stopped, flow.finished)


def render_workflow(w: WorkflowReport) -> list[str]:
    """Lines of `tovik job`: each stage, the job's own marked."""
    lines = [f"  workflow: {w.id}" + (f" (stopped by job {w.stopped})" if w.stopped else "")
             + (" (over)" if w.finished else "")]
    for k, s in enumerate(w.stages):
        where = "previous" if k == w.stage - 1 else "next" if k == w.stage + 1 else "this" if k == w.stage else ""
        if s.group:
            what = f"group of {len(s.ids)} ({', '.join(sorted(set(s.tasks)))}): {s.done} done"
        else:
            what = f"{s.tasks[0]} {s.ids[0]}" + (": done" if s.done else "")
        state = "" if s.started else " (waiting)"
        lines.append(f"    {k + 1}. {what}{state}" + (f"   <- {where}" if where else ""))
    return lines


async def end_dependents(target: Target, job_id: str, payload: bytes) -> int:
    """Aborts the jobs of the stages after a dead job's, once its dead
    letter is gone, and stops the workflow there; how many were still
    waiting."""
    step = step_of(target, payload)
    if step is None:
        return 0
    flow = await target.call(read_workflow(target.core, step[0]))
    if flow is None:
        return 0
    reason = f"workflow {flow.id} stopped: job {job_id} was dead and its dead letter was deleted"
    serializer = target.serializers[0]
    ended = 0
    for stage in flow.stages[step[1] + 1:]:
        for member in stage.members:
            envelope = serializer.encode(Aborted(reason=reason, task=member.task))
            ended += await target.call(target.core.abort(member.job_id, envelope))
    # No replay can come now: the dead job's stage stops with it, so the
    # workflow is over and its records go as its results do. Its later
    # jobs are ended first, or this would start them.
    ttl = target.result_ttl_ms if target.result_ttl_ms is not None else target.core.result_ttl_ms
    now_ms = int(time.time() * 1000)
    await target.call(target.core.flow_halt(flow.id, [job_id, str(max(ttl, -1)), str(now_ms)]))
    return ended
