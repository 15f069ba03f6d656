"""The application that the worker command's tests run. The command finds
it as `cli_app:queue` from the tests' directory; the tests build their own
handle on the same tasks with `build(url)`."""

from __future__ import annotations

import asyncio
import os
from pathlib import Path

import tovik


def build(url: str | None = None) -> tovik.Queue:
    # A short idle timeout: a killed worker's jobs are reclaimed in seconds.
    queue = tovik.Queue("cli", url=url, idle_timeout=1.0)

    @queue.task(name="add")
    async def add(a: int, b: int) -> int:
        return a + b

    # A run its worker process dies in counts as a try.
    @queue.task(name="slow", retries=1)
    async def slow(value: int, seconds: float) -> int:
        await asyncio.sleep(seconds)
        return value

    @queue.task(name="hang_once")
    async def hang_once(marker: str, value: int) -> int:
        """Hangs on its first run, after leaving a marker; returns at once on
        any later run."""
        path = Path(marker)
        if not path.exists():
            path.write_text(str(os.getpid()))
            await asyncio.sleep(3600)
        return value * 2

    return queue


queue = build()
not_a_queue = "a string"


failing_startup = tovik.Queue("cli-failing")


@failing_startup.on_startup
def connect() -> None:
    raise ConnectionRefusedError("the application's database is down")
