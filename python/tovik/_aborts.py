"""Which jobs run on this worker, and the listener that cancels those
that are aborted."""

from __future__ import annotations

import asyncio
import logging
import time
from typing import TYPE_CHECKING, Any

from tovik._core import BrokerError, TovikError

if TYPE_CHECKING:
    from tovik._runtime import QueueRuntime

ABORT = "aborted"
INTERRUPT = "interrupted"

_POLL_MS = 1000
_FIRST_PAUSE_S = 0.5
# Capped low: while the listener is down, aborts of running jobs wait.
_MAX_PAUSE_S = 5.0
_ANNOUNCED_KEPT_S = 60.0
# How often the markers of running jobs are read again besides after each
# (re)subscription: a sweep that failed while Redis was away is made up.
_SWEEP_S = 5.0
# How long an aborted job's reason is sought while Redis is away.
_MARKER_PATIENCE_S = 30.0

log = logging.getLogger("tovik.worker")


class RunningJob:
    """One run of a job on this worker, and why it was cancelled, if it was.

    Runs, not job ids, are what the worker tracks: a job taken over by
    another worker and back may run here twice at once for a moment."""

    __slots__ = ("job_id", "task", "reason")

    def __init__(self, job_id: str, task: asyncio.Task[Any] | None) -> None:
        self.job_id = job_id
        self.task = task
        self.reason: str | None = None

    def cancel(self, reason: str) -> None:
        if self.reason is None and self.task is not None:
            self.reason = reason
            self.task.cancel()


class AbortWatcher:
    """Cancels running jobs whose abort is announced.

    An announcement can arrive before its job has reached `running` (the
    core read the marker as absent, then the abort came): such ids are kept
    for a while and checked by the job when it starts.
    """

    def __init__(self, runtime: QueueRuntime, running: set[RunningJob]) -> None:
        self._runtime = runtime
        self._running = running
        self._announced: dict[str, float] = {}

    async def marker(self, job_id: str) -> bytes | None:
        """The abort marker's result bytes, or None when not aborted."""
        # A lost connection is ridden out: the job's outcome waits for it
        # anyway, and an abort stored without its reason tells the aborter
        # nothing of why.
        give_up = time.monotonic() + _MARKER_PATIENCE_S
        pause = 0.05
        while True:
            try:
                return await self._runtime.core.abort_result(job_id)
            except BrokerError as e:
                if time.monotonic() + pause > give_up:
                    log.warning("job %s: cannot read its abort marker: %s", job_id, e)
                    return None
                await asyncio.sleep(pause)
                pause = min(pause * 2, 1.0)
            except TovikError as e:
                # Without the marker the abort still happens, only its reason is lost.
                log.warning("job %s: cannot read its abort marker: %s", job_id, e)
                return None

    def announced_before_start(self, job_id: str) -> bool:
        """Whether an abort of `job_id` came before its run began; taken
        back by the call. Plain, not async: nearly every job has none, and
        so needs no awaiting to learn it."""
        return bool(self._announced) and self._announced.pop(job_id, None) is not None

    async def listen(self) -> None:
        core = self._runtime.core
        loop = asyncio.get_running_loop()
        pause = _FIRST_PAUSE_S
        swept_for = 0  # the subscription's confirmations when the markers were last read
        swept = loop.time()
        while True:
            try:
                # The first call subscribes; after a lost connection the core
                # renews the subscription by itself.
                job_id = await core.next_abort(_POLL_MS if swept_for else 0)
                if job_id is not None:
                    self._announce(job_id)
                pause = _FIRST_PAUSE_S
                # Aborts announced while no subscription was in place reached
                # no one: only their markers tell.
                confirmations = core.abort_confirmations
                if confirmations != swept_for or loop.time() - swept >= _SWEEP_S:
                    await self._sweep()
                    swept_for = confirmations
                    swept = loop.time()
            except TovikError as e:
                log.debug("abort listener: %s", e)
                await asyncio.sleep(pause)
                pause = min(pause * 2, _MAX_PAUSE_S)

    async def _sweep(self) -> None:
        """Cancels the running jobs whose abort marker is set. One read each,
        not retried: the next sweep comes soon enough."""
        core = self._runtime.core
        for job_id in {run.job_id for run in self._running if run.reason is None}:
            if await core.abort_result(job_id) is not None:
                self._announce(job_id)

    def _announce(self, job_id: str) -> None:
        runs = [run for run in self._running if run.job_id == job_id]
        if runs:
            log.info("job %s aborted while running: cancelling it", job_id)
            for run in runs:
                run.cancel(ABORT)
            return
        now = time.monotonic()
        announced = self._announced
        announced[job_id] = now
        if len(announced) > 1000:
            for old in [k for k, at in announced.items() if now - at > _ANNOUNCED_KEPT_S]:
                del announced[old]
