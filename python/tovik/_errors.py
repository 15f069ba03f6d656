"""Everything Tovik raises, and the one exception a task raises on purpose.

    Exception
     +-- RuntimeError
     |    +-- TovikError            the core failed an operation
     |         +-- BrokerError      Redis unreachable, refused or dropped the connection
     |         +-- TaskFailed       the job ended with an error (``dead`` says whether
     |         |                    it was dead-lettered and can be replayed)
     |         +-- TaskAborted      the job was aborted; ``reason`` is what abort() said
     |         +-- StatusUnreachable  Job.wait_for: the job finished in another status
     |         +-- WorkerDied       never raised here: the error recorded for a job whose
     |                              worker process died while running it, try after try
     +-- LookupError
     |    +-- JobNotFound           no such job, or its result has expired
     +-- Retry                      raised by a task to be run again later

Bad arguments (to a task's enqueue, to Queue(...)) raise the built-in
``TypeError`` and ``ValueError``; a job that has not finished in time raises
the built-in ``TimeoutError``.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import TYPE_CHECKING

from tovik._core import BrokerError, TovikError
from tovik._wording import plural

if TYPE_CHECKING:
    from tovik._status import Status

__all__ = ["BrokerError", "JobNotFound", "Retry", "StatusUnreachable", "TaskAborted", "TaskFailed", "TovikError", "WorkerDied"]


class TaskFailed(TovikError):
    """The job raised (or timed out) and has no retries left.

    The remote exception is not re-raised as itself: its class may not exist
    here, and unpickling foreign classes from Redis is unsafe. Its type name,
    message and traceback text are carried instead.
    """

    def __init__(self, job_id: str, error_type: str, message: str, traceback: str, tries: int, dead: bool) -> None:
        self.job_id = job_id
        self.error_type = error_type
        self.message = message
        self.traceback = traceback
        self.tries = tries
        self.dead = dead
        ending = "was dead-lettered" if dead else "failed"
        super().__init__(f"Job {job_id} {ending} after {plural(tries, 'try', 'tries')}: {error_type}: {message}")


class TaskAborted(TovikError):
    """The job was aborted, before or while it ran."""

    def __init__(self, job_id: str, reason: str) -> None:
        self.job_id = job_id
        self.reason = reason
        super().__init__(f"Job {job_id} was aborted" + (f": {reason}" if reason else "."))


class StatusUnreachable(TovikError):
    """`Job.wait_for` waited for a status that the job can no longer reach:
    it finished in `status` instead."""

    def __init__(self, job_id: str, status: Status, wanted: Iterable[Status]) -> None:
        self.job_id = job_id
        self.status = status
        self.wanted = frozenset(wanted)
        names = sorted(str(s) for s in self.wanted)
        either = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " or " + names[-1]
        super().__init__(f"Job {job_id} finished as {status}, so it will never be {either}.")


class WorkerDied(TovikError):
    """The process running the job died with it (a crash in native code, an
    out-of-memory kill) on its last allowed try.

    It is what the job's `TaskFailed` names as ``error_type``: the job is
    not run again, however it would have gone. ``cause`` says how the
    process ended ("killed by SIGKILL") when its supervisor saw it.
    """

    def __init__(self, cause: str = "") -> None:
        self.cause = cause
        text = "the worker died while running this job"
        super().__init__(text + (f" ({cause})" if cause else ""))


class JobNotFound(LookupError):
    """The job id is unknown: never enqueued, or its result has expired."""

    def __init__(self, job_id: str) -> None:
        self.job_id = job_id
        super().__init__(f"No job has the id {job_id}: it was never enqueued, or its result has expired.")


class Retry(Exception):
    """Raise inside a task to run it again.

    With ``delay`` (seconds) the job runs again after that time; without it,
    after the task's backoff. A retry counts against the task's ``retries``:
    once they are spent the job ends as if the task had raised.
    """

    def __init__(self, delay: float | None = None) -> None:
        if delay is not None and delay < 0:
            raise ValueError(f"Retry delay must not be negative, got {delay}")
        self.delay = delay
        super().__init__("retry requested" if delay is None else f"retry requested in {delay} s")
