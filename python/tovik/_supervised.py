"""Background work of a worker (the cron scheduler, the abort listener, the
metrics sampler), kept running: a task that died silently would be a
feature that stops working with nobody told."""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable, Coroutine
from typing import Any

log = logging.getLogger("tovik.worker")

FIRST_PAUSE_S = 0.5
MAX_PAUSE_S = 30.0


class Supervised:
    """Runs `factory()` on the loop and, when it raises, logs the error and
    runs it again after a pause that doubles up to `max_pause_s`. A return
    ends it: there is nothing left to do.

    It counts as down from a failure until the next run has lasted as long
    as the pause before it, so that a task that fails at once on every
    start reads as down, not as up between its failures.
    """

    def __init__(
        self,
        name: str,
        factory: Callable[[], Coroutine[Any, Any, None]],
        *,
        first_pause_s: float = FIRST_PAUSE_S,
        max_pause_s: float = MAX_PAUSE_S,
        logger: logging.Logger = log,
    ) -> None:
        self.name = name
        self._factory = factory
        self._first_pause_s = first_pause_s
        self._max_pause_s = max_pause_s
        self._log = logger
        self._task: asyncio.Task[None] | None = None
        #: failures since it started
        self.failures = 0
        # monotonic time from which it counts as up again; None while it waits to restart
        self._up_from: float | None = 0.0

    @property
    def up(self) -> bool:
        up_from = self._up_from
        return up_from is not None and time.monotonic() >= up_from

    def start(self) -> asyncio.Task[None]:
        self._task = asyncio.get_running_loop().create_task(self._keep_running(), name=f"tovik-{self.name}")
        return self._task

    async def stop(self) -> None:
        if self._task is not None:
            self._task.cancel()
            await asyncio.gather(self._task, return_exceptions=True)

    async def _keep_running(self) -> None:
        pause = self._first_pause_s
        last_error: tuple[type[BaseException], str] | None = None
        while True:
            began = time.monotonic()
            try:
                await self._factory()
                return
            except Exception as e:
                self.failures += 1
                self._up_from = None
                if time.monotonic() - began > self._max_pause_s:
                    pause, last_error = self._first_pause_s, None  # it ran well for a while
                error = (type(e), str(e))
                if error == last_error:
                    # The traceback was logged when this error first came.
                    self._log.error("background task %s failed again (%s: %s); restarting in %.1f s", self.name,
                                    type(e).__name__, e, pause)
                else:
                    self._log.error("background task %s failed; restarting in %.1f s", self.name, pause, exc_info=e)
                last_error = error
                del e
            await asyncio.sleep(pause)
            self._up_from = time.monotonic() + pause
            pause = min(pause * 2, self._max_pause_s)
