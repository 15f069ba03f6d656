"""Running a burst worker on queue "q" in tests."""

import asyncio
import time
from functools import partial

from cores import core_for as core_for_queue


core_for = partial(core_for_queue, burst=True, poll_block_ms=100)


def now_ms():
    return time.time_ns() // 1_000_000


async def run_worker(core, callback):
    assert await asyncio.wait_for(core.run(callback), 30) == ()
