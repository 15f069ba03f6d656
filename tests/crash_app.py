"""The application of the crash tests, run as `tovik worker crash_app:queue
--processes 2`: tasks that take their worker process down with them. Its
idle timeout is far longer than any test, so a job that comes back was
handed back by the supervisor, never taken over after the timeout."""

from __future__ import annotations

import asyncio
import os
import signal
from pathlib import Path

import tovik


def build(url: str | None = None) -> tovik.Queue:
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
        """Hangs on its first run after writing its process id to `marker`;
        returns at once on any later run."""
        path = Path(marker)
        if not path.exists():
            path.write_text(str(os.getpid()))
            await asyncio.sleep(3600)
        return value * 2

    return queue


queue = build()
