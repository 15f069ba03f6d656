"""Plain-function tasks on the worker's threads: their timeouts, and the
threads that cannot be stopped when the worker gives up on a call."""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable
from concurrent.futures import Future
from typing import Any

from tovik._threads import DaemonPool

log = logging.getLogger("tovik.worker")


class _GivenUp:
    __slots__ = ("future", "ended", "since")

    def __init__(self, future: Future[Any], ended: asyncio.Future[None]) -> None:
        self.future = future
        self.ended = ended
        self.since = time.monotonic()


class ThreadCalls:
    """Runs a job's plain function on the pool.

    The timeout counts from the moment a thread starts the call: waiting for
    a free thread is not running. A call given up on (timed out, aborted,
    interrupted) runs on in its thread, whose place the pool fills; a later
    try of the same job waits for it to end, so that one job never runs
    twice at once in this worker.
    """

    def __init__(self, pool: DaemonPool) -> None:
        self._pool = pool
        self._given_up: dict[str, _GivenUp] = {}

    @property
    def stuck(self) -> int:
        """Threads still running a call that was given up on."""
        return self._pool.stuck

    async def run(self, job_id: str, name: str, call: Callable[[], Any], timeout: float | None) -> Any:
        earlier = self._given_up.get(job_id)
        if earlier is not None:
            log.warning("job %s %s: its earlier try still runs on a stuck thread; this try waits for it to end",
                        job_id, name, extra={"job_id": job_id, "task": name})
            await asyncio.shield(earlier.ended)
        loop = asyncio.get_running_loop()
        if timeout is None:
            future = self._pool.submit(call)
            try:
                return await asyncio.wrap_future(future)
            except asyncio.CancelledError:
                self._give_up(loop, job_id, name, future)
                raise
        limit = timeout
        timer = asyncio.timeout(None)
        timing = [False]

        def start_clock() -> None:
            if timing[0]:
                timer.reschedule(loop.time() + limit)

        def timed() -> Any:
            try:
                loop.call_soon_threadsafe(start_clock)
            except RuntimeError:
                pass  # the loop is gone: nobody waits for this call any more
            return call()

        future = self._pool.submit(timed)
        try:
            async with timer:
                timing[0] = True
                try:
                    return await asyncio.wrap_future(future)
                finally:
                    timing[0] = False
        except (asyncio.CancelledError, TimeoutError):
            self._give_up(loop, job_id, name, future)
            raise

    def _give_up(self, loop: asyncio.AbstractEventLoop, job_id: str, name: str, future: Future[Any]) -> None:
        # Cancelled here, not by the awaiting wrapper a loop turn later: in
        # between, a thread could start a call that nobody waits for.
        if future.cancel() or not self._pool.abandon(future):
            return
        given_up = _GivenUp(future, loop.create_future())
        self._given_up[job_id] = given_up
        log.warning("job %s %s: its thread cannot be stopped and runs on (%d stuck threads)",
                    job_id, name, self._pool.stuck, extra={"job_id": job_id, "task": name})

        def ended_in_thread(_: Future[Any]) -> None:
            try:
                loop.call_soon_threadsafe(self._ended, job_id, name, given_up)
            except RuntimeError:
                pass  # the worker's loop has closed

        future.add_done_callback(ended_in_thread)

    def _ended(self, job_id: str, name: str, given_up: _GivenUp) -> None:
        if self._given_up.get(job_id) is given_up:
            del self._given_up[job_id]
        if not given_up.ended.done():
            given_up.ended.set_result(None)
        log.info("job %s %s: the thread given up on %.1f s ago has ended (%d stuck threads)",
                 job_id, name, time.monotonic() - given_up.since, self._pool.stuck,
                 extra={"job_id": job_id, "task": name})
