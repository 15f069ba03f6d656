"""The application that the operations commands' tests name as
`ops_app:queue`. `retired` is declared only on `old_queue`, the same queue
as an older release of the application saw it."""

from __future__ import annotations

import asyncio
from pathlib import Path

import tovik


def build(url: str | None = None, *, retired: bool = False) -> tovik.Queue:
    queue = tovik.Queue("ops", url=url, lanes=["high", "default"], default_lane="high")

    @queue.task(name="add")
    async def add(a: int, b: int) -> int:
        return a + b

    @queue.task(name="boom", lane="default")
    async def boom(x: int) -> int:
        raise ValueError(f"kaboom {x}")

    @queue.task(name="flaky", retries=1, backoff=0.05)
    async def flaky() -> str:
        if tovik.current_job().tries == 1:
            raise ConnectionError("first try fails")
        return "ok"

    @queue.task(name="needs_file")
    async def needs_file(path: str) -> str:
        """Dies until the file exists: the cause an operator fixes before
        replaying it."""
        return Path(path).read_text()

    @queue.task(name="slow")
    async def slow(seconds: float) -> str:
        await asyncio.sleep(seconds)
        return "slept"

    if retired:
        @queue.task(name="retired")
        async def retired_task() -> None:
            raise RuntimeError("retired for good")

    return queue


queue = build()
