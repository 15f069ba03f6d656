"""`tovik dead`: dead-lettered jobs, listed, shown, replayed and deleted."""

from __future__ import annotations

from datetime import datetime
from typing import Any

import msgspec

from tovik._ops._outcome import Outcome, read_outcome
from tovik._ops._status import ms_to_time
from tovik._ops._target import Target
from tovik._ops._workflow import end_dependents


class DeadJob(msgspec.Struct):
    id: str
    task: str | None
    args: Any
    #: the lane it died in, where a replay puts it back
    lane: str
    died: datetime | None
    outcome: Outcome


class ReplayRefused(Exception):
    """The job cannot be replayed here; its record is kept."""


class ReplayResult(msgspec.Struct):
    replayed: list[str]
    #: job id to why it stayed dead
    refused: dict[str, str]


def _dead_job(target: Target, record: tuple[str, bytes, bytes, str, int]) -> DeadJob:
    job_id, payload, result, lane, died_ms = record
    task, args = target.decode_payload(payload)
    return DeadJob(job_id, task, args, lane, ms_to_time(died_ms), read_outcome(target, result))


async def list_dead(target: Target, limit: int = 50) -> list[DeadJob]:
    """Newest first."""
    records = await target.call(target.core.dead_list(limit))
    return [_dead_job(target, record) for record in records]


async def show_dead(target: Target, job_id: str) -> DeadJob | None:
    record = await target.call(target.core.dead_get(job_id))
    return None if record is None else _dead_job(target, record)


async def replay_dead(target: Target, job_id: str, lane: str | None = None) -> bool:
    """Puts the job back in its lane (or `lane`), its tries starting again.
    False when no dead job has this id; ReplayRefused when the application
    no longer declares its task or `lane` is not one of the queue's."""
    if lane is not None and lane not in target.lanes:
        raise ValueError(f"{lane!r} is not a lane of queue {target.name!r} {list(target.lanes)}")
    record = await target.call(target.core.dead_get(job_id))
    if record is None:
        return False
    _id, payload, _result, dead_lane, _died = record
    if target.queue is not None:
        task, _args = target.decode_payload(payload)
        if task is None:
            raise ReplayRefused(f"job {job_id}: its payload is unreadable to queue {target.name!r}; record kept")
        if task not in target.queue.tasks:
            raise ReplayRefused(
                f"job {job_id} runs task {task!r}, which queue {target.name!r} no longer declares; record kept"
            )
    return await target.call(target.core.dead_replay(job_id, payload, lane or dead_lane))


async def replay_all(target: Target, lane: str | None = None) -> ReplayResult:
    """Replays every dead job that can be; the others stay, with the reason."""
    result = ReplayResult([], {})
    count = await target.call(target.core.dead_count())
    for record in await target.call(target.core.dead_list(count)):
        try:
            if await replay_dead(target, record[0], lane):
                result.replayed.append(record[0])
        except ReplayRefused as e:
            result.refused[record[0]] = str(e)
    return result


async def delete_dead(target: Target, job_id: str) -> bool:
    record = await target.call(target.core.dead_get(job_id))
    deleted = await target.call(target.core.dead_delete(job_id))
    if deleted and record is not None:
        # A dead job of a workflow held what depends on it, for a replay
        # that can no longer come: those jobs end now.
        await end_dependents(target, job_id, record[1])
    return deleted


async def delete_all(target: Target) -> int:
    count = await target.call(target.core.dead_count())
    deleted = 0
    for record in await target.call(target.core.dead_list(count)):
        deleted += await delete_dead(target, record[0])
    return deleted
