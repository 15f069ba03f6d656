# No postponed annotations: tovik.JobContext's hints are resolved in the
# namespace of tovik, which does not import Mapping.
from collections.abc import Mapping
from contextvars import ContextVar
from typing import NamedTuple

from tovik._headers import NO_HEADERS


class JobContext(NamedTuple):
    """The job that the current code runs for."""

    id: str
    task: str
    #: 1 on the first run; an interrupted run (worker shut down) does not count
    tries: int
    lane: str
    #: given at the enqueue (`Task.options(headers=...)`, enqueue hooks); read-only
    headers: Mapping[str, str] = NO_HEADERS


_current: ContextVar[JobContext | None] = ContextVar("tovik_current_job", default=None)


def current_job() -> JobContext:
    """The running job, inside a task (and in tasks and threads it starts
    with the context copied). Raises RuntimeError anywhere else."""
    job = _current.get()
    if job is None:
        raise RuntimeError("current_job() is only available while a task runs")
    return job
