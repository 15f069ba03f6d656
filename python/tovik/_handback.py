"""Handing back the jobs of a worker process that died.

A supervisor sees one of its worker processes die the moment it happens.
Left alone, the jobs that process held would wait out the queue's idle
timeout before another worker took them over, and the dead worker would be
listed as live until its heartbeat expired. Its supervisor, which chose the
worker's id, hands them back at once instead (`TovikCore.release_worker`),
noting how the process ended for the job it was running.
"""

from __future__ import annotations

import asyncio
import logging
from typing import TYPE_CHECKING

from tovik._app import load_queue
from tovik._core import TovikCore

if TYPE_CHECKING:
    from tovik import Queue

log = logging.getLogger("tovik.supervisor")


class Handback:
    """Hands back a dead worker's jobs on the queue that `app` names. The
    application is imported only when a worker first dies: a supervisor
    whose workers never die never runs its code."""

    def __init__(self, app: str, timeout: float = 10.0) -> None:
        self.app = app
        self.timeout = timeout
        self._queue: Queue | None = None
        self._load_failed = False

    def __call__(self, worker_id: str, reason: str) -> tuple[int, int] | None:
        """`(jobs handed back, of which were running)`, or None when they
        could not be: they then wait for the idle timeout as before."""
        queue = self._load()
        if queue is None:
            return None
        # A fresh core for each death: it is rare, and a core's connection
        # from an earlier one may be long gone.
        core = TovikCore(queue.core_config())

        async def release() -> tuple[int, int]:
            return await asyncio.wait_for(core.release_worker(worker_id, reason), self.timeout)

        try:
            return asyncio.run(release())
        except Exception as e:
            log.warning("cannot hand back the jobs of worker %s (%s); they wait for the idle timeout", worker_id, e)
            return None

    def _load(self) -> Queue | None:
        if self._queue is None and not self._load_failed:
            try:
                self._queue = load_queue(self.app)
            except Exception as e:
                # Importing it again at every death would not mend it.
                self._load_failed = True
                log.warning("cannot load %s to hand back the jobs of dead workers: %s", self.app, e)
        return self._queue
