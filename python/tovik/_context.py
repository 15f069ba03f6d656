from __future__ import annotations

from contextvars import ContextVar
from typing import NamedTuple


class JobContext(NamedTuple):
    """The job that the current code runs for."""

    id: str
    task: str
    #: 1 on the first run; an interrupted run (worker shut down) does not count
    tries: int
    lane: str


_current: ContextVar[JobContext | None] = ContextVar("tovik_current_job", default=None)


def current_job() -> JobContext:
    """The running job, inside a task (and in tasks and threads it starts
    with the context copied). Raises RuntimeError anywhere else."""
    job = _current.get()
    if job is None:
        raise RuntimeError("current_job() is only available while a task runs")
    return job
