"""Progress of jobs as `tovik job` and the dashboard show it."""

from __future__ import annotations

import asyncio
from collections.abc import Sequence
from datetime import datetime
from typing import TYPE_CHECKING

import msgspec

from tovik._progress import decode

if TYPE_CHECKING:
    from tovik._ops._status import RunningJob
    from tovik._ops._target import Target


class ProgressFacts(msgspec.Struct):
    #: 0.0 to 1.0
    fraction: float
    message: str
    #: when the task reported it
    updated_at: datetime


async def read_progress(target: Target, job_id: str) -> ProgressFacts | None:
    """The job's latest progress; None when it has none, or one that this
    version cannot read (a view never fails for it)."""
    record, _ended = await target.call(target.core.progress(job_id))
    if record is None:
        return None
    try:
        fraction, message, updated_at = decode(record)
    except (ValueError, TypeError, KeyError):
        return None
    return ProgressFacts(fraction, message, updated_at)


async def fill_progress(target: Target, running: Sequence[RunningJob]) -> None:
    """Sets the progress of each running job; the reads go out together."""
    found = await asyncio.gather(*(read_progress(target, job.id) for job in running))
    for job, progress in zip(running, found):
        job.progress = progress
