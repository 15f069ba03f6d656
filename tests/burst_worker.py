"""Running a burst worker on queue "q" in tests."""

import asyncio
import time

import tovik


def core_for(url, **extra):
    return tovik.core.TovikCore(
        {"redis_url": url, "queue_name": "q", "burst": True, "poll_block_ms": 100, **extra})


def now_ms():
    return time.time_ns() // 1_000_000


async def run_worker(core, callback):
    assert await asyncio.wait_for(core.run(callback), 30) == ()
