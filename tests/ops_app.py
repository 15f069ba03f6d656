"""The application that the operations commands' tests name as
`ops_app:queue`. `retired` is declared only when asked for, as an older
release of the application saw the queue. `ops_app:pickled` is the same
queue with the pickle serializer."""

from __future__ import annotations

import asyncio
from pathlib import Path

import tovik
from tripwire import Tripwire


def build(url: str | None = None, *, retired: bool = False, serializer: str = "json") -> tovik.Queue:
    queue = tovik.Queue("ops", url=url, lanes=["high", "default"], default_lane="high", serializer=serializer)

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

    @queue.task(name="tripwire")
    async def tripwire(path: str):  # noqa: ANN202 - a pickle queue returns any object
        return Tripwire(path)

    if retired:
        @queue.task(name="retired")
        async def retired_task() -> None:
            raise RuntimeError("retired for good")

    return queue


queue = build()
pickled = build(serializer="pickle")
