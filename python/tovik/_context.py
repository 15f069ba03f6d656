# Annotations are evaluated, not kept as text: the class is shown as
# tovik.JobContext, whose namespace lacks the names they use.
from collections.abc import Mapping
from contextvars import ContextVar
from typing import NamedTuple

from tovik._headers import NO_HEADERS
from tovik._progress import ProgressWriter, checked


class JobContext(NamedTuple):
    """The job that the current code runs for."""

    id: str
    task: str
    #: 1 on the first run; an interrupted run (worker shut down) does not count
    tries: int
    lane: str
    #: given at the enqueue (`Task.options(headers=...)`, enqueue hooks); read-only
    headers: Mapping[str, str] = NO_HEADERS
    #: where `set_progress` reports go; None outside a worker
    progress_writer: ProgressWriter | None = None

    def set_progress(self, fraction: float, message: str = "") -> None:
        """Reports how far the job has come: `fraction` from 0 to 1 and a
        short message. Returns at once, from async tasks and from threads
        alike; reports in quick succession are coalesced, the latest one
        always written. Raises TypeError or ValueError for bad arguments."""
        writer = self.progress_writer
        if writer is None:
            checked(fraction, message)
            return
        writer.report(self.id, fraction, message)


_current: ContextVar[JobContext | None] = ContextVar("tovik_current_job", default=None)


def current_job() -> JobContext:
    """The running job, inside a task (and in tasks and threads it starts
    with the context copied). Raises RuntimeError anywhere else."""
    job = _current.get()
    if job is None:
        raise RuntimeError("current_job() is only available while a task runs")
    return job
