from __future__ import annotations

import asyncio
from collections.abc import AsyncIterator, Awaitable
from contextlib import asynccontextmanager
from typing import Any, Protocol

from tovik._queue import Queue


async def run_burst(queue: Queue, *, concurrency: int = 8, timeout: float = 30.0, shutdown_timeout: float = 5.0) -> None:
    """Run a worker until no job is ready, then return; a test's way to
    process what it enqueued. Jobs delayed into the future (retries
    included) stay queued: use `running_worker` for those."""
    await asyncio.wait_for(
        queue.run_worker(
            concurrency=concurrency,
            burst=True,
            handle_signals=False,
            shutdown_timeout=shutdown_timeout,
            poll_interval=0.05,
        ),
        timeout,
    )


class BurstRunner(Protocol):
    """`run_burst`'s type, and so the ``tovik_worker`` fixture's: annotate a
    test's argument with it (``tovik_worker: BurstRunner``)."""

    def __call__(
        self, queue: Queue, *, concurrency: int = ..., timeout: float = ..., shutdown_timeout: float = ...
    ) -> Awaitable[None]: ...


@asynccontextmanager
async def running_worker(queue: Queue, *, stop_timeout: float = 30.0, **options: Any) -> AsyncIterator[None]:
    """A worker running in the background for the block, stopped (and
    waited for) on the way out."""
    options.setdefault("handle_signals", False)
    options.setdefault("poll_interval", 0.05)
    task = asyncio.create_task(queue.run_worker(**options))
    try:
        yield
    finally:
        # Wait until the worker is running, so that the stop is not lost.
        while queue.runtime.worker is None and not task.done():
            await asyncio.sleep(0.01)
        queue.stop_worker()
        await asyncio.wait_for(task, stop_timeout)
