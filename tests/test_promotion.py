"""A backlog of delayed tasks larger than one promotion call moves over
several producer passes, and a burst run does not end before all of it ran."""

import pytest
import asyncio
import time

import tovik

pytestmark = pytest.mark.both_modes

Q = "tovik:q"


async def test_burst_run_promotes_a_backlog_larger_than_one_call(redis_url, r):
    n = 2500
    now = int(time.time() * 1000)
    pipe = r.pipeline(transaction=False)
    for i in range(n):
        pipe.set(f"{Q}:task:data:d{i}", b"p")
    pipe.zadd(f"{Q}:queues:delayed:default", {f"d{i}": now - n + i for i in range(n)})
    pipe.execute()

    ran = []

    async def task(task_id, payload, tries, aborted):
        ran.append(task_id)
        return (0, b"", 0, "t")

    core = tovik.core.TovikCore({"redis_url": redis_url, "queue_name": "q", "burst": True, "poll_block_ms": 50,
                                 "concurrency": 32})
    assert await asyncio.wait_for(core.run(task), 60) == ()
    assert sorted(ran) == sorted(f"d{i}" for i in range(n))
    assert r.zcard(f"{Q}:queues:delayed:default") == 0
