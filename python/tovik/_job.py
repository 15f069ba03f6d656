from __future__ import annotations

import asyncio
import time
from collections.abc import AsyncIterator, Callable
from datetime import datetime, timezone
from typing import TYPE_CHECKING, Any, Generic, TypeVar

from tovik._envelopes import Aborted, Dead, Done, Failed
from tovik._errors import JobNotFound, StatusUnreachable, TaskAborted, TaskFailed, TovikError
from tovik._job_info import JobInfo
from tovik._progress import Progress
from tovik._progress import decode as decode_progress
from tovik._status import Status
from tovik._sync import run_sync

if TYPE_CHECKING:
    from tovik._runtime import QueueRuntime

R = TypeVar("R")

_FIRST_SLICE_S = 0.5
_WAIT_SLICE_S = 5.0
# Polling for a state other than a final one: quick at first, for the
# test that waits for its job to start, gentle on Redis after that.
_FIRST_POLL_S = 0.01
_MAX_POLL_S = 0.25
# A wait for progress is renewed this often; a slice that ends in quiet
# costs one read.
_PROGRESS_SLICE_MS = 30_000
_UNFINISHED = {
    "running": Status.RUNNING,
    "scheduled": Status.SCHEDULED,
    "queued": Status.QUEUED,
    "not_found": Status.NOT_FOUND,
}


class Job(Generic[R]):
    """A handle on one job, by id. Holds no state of its own: every method
    asks Redis."""

    __slots__ = ("id", "task", "enqueued", "_runtime", "_decode")

    def __init__(
        self,
        runtime: QueueRuntime,
        job_id: str,
        task: str | None,
        enqueued: bool,
        decode: Callable[[bytes], Any] | None = None,
    ) -> None:
        self.id = job_id
        #: the task's name; None for a handle made from an id alone
        self.task = task
        #: False when a job with this id already existed, so nothing was enqueued
        self.enqueued = enqueued
        self._runtime = runtime
        self._decode = decode

    def __repr__(self) -> str:
        return f"<Job {self.id} task={self.task!r} enqueued={self.enqueued}>"

    def __eq__(self, other: object) -> bool:
        # Another handle's runtime is read here: equality is between two
        # instances of this class, and the runtime is not public.
        return isinstance(other, Job) and other.id == self.id and other._runtime is self._runtime

    def __hash__(self) -> int:
        return hash(self.id)

    async def status(self) -> Status:
        core = self._runtime.core
        state = await core.status(self.id)
        if state != "complete":
            return _UNFINISHED.get(state, Status.NOT_FOUND)
        data = await core.result(self.id)
        if data is None:  # expired between the two reads
            return Status.NOT_FOUND
        return self._runtime.ending_status(data)

    async def result(self, timeout: float | None = None) -> R:
        """The task's return value, once it has finished.

        Raises TaskFailed or TaskAborted for a job that did not finish well,
        TimeoutError when it has not finished within `timeout` seconds
        (None: wait as long as it takes) and JobNotFound for an id that Redis
        does not know (never enqueued, or the result expired).
        """
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must not be negative, got {timeout}")
        core = self._runtime.core
        deadline = None if timeout is None else time.monotonic() + timeout
        slice_s = _FIRST_SLICE_S
        while True:
            wait_s = slice_s if deadline is None else min(slice_s, max(0.0, deadline - time.monotonic()))
            slice_s = min(slice_s * 2, _WAIT_SLICE_S)
            data = await core.await_result(self.id, int(wait_s * 1000))
            if data is not None:
                return self._unwrap(data)
            # Waiting in slices notices a job that is gone instead of waiting
            # forever for it.
            if await core.status(self.id) == "not_found":
                raise JobNotFound(self.id)
            if deadline is not None and time.monotonic() >= deadline:
                raise TimeoutError(f"Job {self.id} has not finished within {timeout} s.")

    async def wait_for(self, *statuses: Status | str, timeout: float | None = None) -> Status:
        """Wait until the job is in one of `statuses` and return the one it
        is in: ``await job.wait_for(Status.RUNNING, timeout=5)``.

        Raises StatusUnreachable when the job finishes in another status
        (a finished job stays as it is), JobNotFound when Redis does not know
        the id (never enqueued, or its result expired) unless NOT_FOUND is
        one of `statuses`, and TimeoutError after `timeout` seconds (None:
        wait as long as it takes). Waiting for finished statuses only uses
        the result channel; other statuses are polled.
        """
        if not statuses:
            raise TypeError("wait_for needs at least one status to wait for")
        wanted = frozenset(Status(s) for s in statuses)
        if timeout is not None and timeout < 0:
            raise ValueError(f"timeout must not be negative, got {timeout}")
        core = self._runtime.core
        deadline = None if timeout is None else time.monotonic() + timeout
        final_only = all(s.finished for s in wanted)
        poll_s = _FIRST_POLL_S
        while True:
            status = await self.status()
            if status in wanted:
                return status
            if status is Status.NOT_FOUND:
                raise JobNotFound(self.id)
            if status.finished:
                raise StatusUnreachable(self.id, status, wanted)
            left = _WAIT_SLICE_S if deadline is None else deadline - time.monotonic()
            if left <= 0:
                names = " or ".join(sorted(str(s) for s in wanted))
                raise TimeoutError(f"Job {self.id} is still {status}, not {names}, after {timeout} s.")
            if final_only:
                await core.await_result(self.id, max(1, int(min(left, _WAIT_SLICE_S) * 1000)))
            else:
                await asyncio.sleep(min(poll_s, left))
                poll_s = min(poll_s * 2, _MAX_POLL_S)

    def result_sync(self, timeout: float | None = None) -> R:
        """`result` for code without a running event loop."""
        return run_sync(self.result(timeout))

    def status_sync(self) -> Status:
        return run_sync(self.status())

    async def info(self) -> JobInfo:
        """What Redis knows of the job. `tries` counts the runs started: for
        a finished job, the runs it took, as its stored result says."""
        runtime = self._runtime
        # One read: a job moving on between separate reads of its status,
        # result and payload would be described half in one state, half in
        # the next.
        state, data, payload, tries, scheduled_at_ms, _dead = await runtime.core.job_record(self.id)
        if data is not None:
            ending = runtime.read_ending(data, None)
            status = runtime.ending_status(data)
            task = getattr(ending, "task", "") or self.task
            return JobInfo(self.id, status, task, getattr(ending, "tries", 0), None, None)
        name, args = runtime.describe_payload(payload)
        scheduled = datetime.fromtimestamp(scheduled_at_ms / 1000, timezone.utc) if scheduled_at_ms > 0 else None
        return JobInfo(self.id, _UNFINISHED.get(state, Status.NOT_FOUND), name or self.task, tries, scheduled, args)

    async def progress(self) -> Progress | None:
        """The progress the job's task reported last, or None when it
        reported none (or its record expired with its result)."""
        record, _ended = await self._runtime.core.progress(self.id)
        return None if record is None else self._progress(record)

    async def updates(self) -> AsyncIterator[Progress]:
        """Each progress update of the job, as its task reports it: the
        current one first, if any, then every new one, until the job ends
        (at once for a job that has ended or that Redis does not know).
        All waits of a process share one pub/sub connection. A consumer
        slower than the updates gets the newest of those it missed."""
        core = self._runtime.core
        last: bytes | None = None
        while True:
            records, ended = await core.await_progress(self.id, last, _PROGRESS_SLICE_MS)
            for record in records:
                if record != last:
                    last = record
                    yield self._progress(record)
            if ended:
                return

    def _progress(self, record: bytes) -> Progress:
        try:
            return decode_progress(record)
        except (ValueError, TypeError, KeyError) as e:
            raise TovikError(f"job {self.id} has a progress record this version cannot read: {e}") from e

    async def abort(self, reason: str = "") -> bool:
        """Ask for the job to end as aborted: a waiting job is not run, a
        running one is cancelled by its worker. False when it has already
        finished or does not exist."""
        runtime = self._runtime
        task = self.task
        if task is None:
            # A waiting job ends with the result written here: it should
            # name its task as the worker's results do.
            payload, _tries, _due = await runtime.core.task_info(self.id)
            task = runtime.describe_payload(payload)[0]
        envelope = runtime.serializer.encode(Aborted(reason=reason, task=task or ""))
        return await runtime.core.abort(self.id, envelope)

    def _unwrap(self, data: bytes) -> R:
        ending = self._runtime.read_ending(data, self._decode)
        if isinstance(ending, Done):
            value: R = ending.value
            return value
        if isinstance(ending, Aborted):
            raise TaskAborted(self.id, ending.reason)
        if isinstance(ending, (Failed, Dead)):
            raise TaskFailed(
                self.id, ending.error, ending.message, ending.traceback, ending.tries, isinstance(ending, Dead)
            )
        raise TovikError(f"job {self.id} has a result this queue cannot read")



