"""The applications that the worker command's tests run. The command finds
them as `cli_app:queue` and `cli_app:crash_queue` from the tests'
directory; the tests build their own handles on the same tasks with
`build(url)` and `build_crash(url)`."""

from __future__ import annotations

import asyncio
import os
import signal
from pathlib import Path

import tovik


async def _hang_once(marker: str, value: int) -> int:
    """Hangs on its first run after writing its process id to `marker`;
    returns at once on any later run."""
    path = Path(marker)
    if not path.exists():
        path.write_text(str(os.getpid()))
        await asyncio.sleep(3600)
    return value * 2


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
        return await _hang_once(marker, value)

    return queue


def build_crash(url: str | None = None) -> tovik.Queue:
    """Tasks that take their worker process down with them, run with
    `--processes 2`. The idle timeout is far longer than any test, so a job
    that comes back was handed back by the supervisor, never taken over
    after the timeout."""
    queue = tovik.Queue("crash", url=url, idle_timeout=600.0)

    @queue.task(name="crash", retries=2)
    async def crash(marker: str) -> None:
        """Kills its own process, as a segfault or the OOM killer would,
        after noting the try in `marker`."""
        with open(marker, "a") as f:
            f.write(f"{tovik.current_job().tries}\n")
        os.kill(os.getpid(), signal.SIGKILL)

    # A run its worker process dies in counts as a try.
    @queue.task(name="hang_once", retries=1)
    async def hang_once(marker: str, value: int) -> int:
        return await _hang_once(marker, value)

    return queue


queue = build()
crash_queue = build_crash()
not_a_queue = "a string"


failing_startup = tovik.Queue("cli-failing")


@failing_startup.on_startup
def connect() -> None:
    raise ConnectionRefusedError("the application's database is down")
