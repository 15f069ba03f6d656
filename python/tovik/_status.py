from __future__ import annotations

from enum import StrEnum


class Status(StrEnum):
    """Where a job is. A finished job's status says how it finished."""

    QUEUED = "queued"
    SCHEDULED = "scheduled"
    RUNNING = "running"
    DONE = "done"
    FAILED = "failed"
    DEAD = "dead"
    ABORTED = "aborted"
    NOT_FOUND = "not_found"

    @property
    def finished(self) -> bool:
        return self in _FINISHED


_FINISHED = frozenset({Status.DONE, Status.FAILED, Status.DEAD, Status.ABORTED})
