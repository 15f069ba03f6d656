"""The queue's own records of itself: the workers registry that each beat
writes and a stop clears, the lanes registry that a worker's start fills,
and the reads the operations tools make of them (lanes, whether the queue
was ever used, tasks finished per window)."""

import asyncio
import time
from functools import partial

import pytest

import tovik
from timing import eventually
from cores import core_for as core_for_queue

pytestmark = pytest.mark.both_modes

P = "tovik:q"


core_for = partial(core_for_queue, worker_id="w1", poll_block_ms=100, idle_timeout_ms=400)


async def idle(task_id, payload, tries, aborted):
    return (0, b"", 0, "t")


async def test_a_running_worker_is_registered_and_its_stop_clears_it(redis_url, r):
    # A worker that died long ago, left in the registry: the next beat of
    # any worker drops it.
    r.zadd(f"{P}:workers", {"dead": int(time.time() * 1000) - 3_600_000})
    core = core_for(redis_url, priorities=["high", "low"])
    run = asyncio.ensure_future(core.run(idle))
    try:
        await eventually(lambda: r.zscore(f"{P}:workers", "w1"), 5, "the registry entry")
        now = time.time() * 1000
        # Scored by when the heartbeat key expires.
        assert now < r.zscore(f"{P}:workers", "w1") <= now + 400
        assert r.zscore(f"{P}:workers", "dead") is None
        assert r.smembers(f"{P}:lanes") == {b"high", b"low"}
        facts = await core.overview()
        assert [w for w, _ttl in facts["heartbeats"]] == ["w1"]
        assert facts["workers"] == ["w1 running=0"]
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 10) == ()
    assert r.exists(f"{P}:health:w1", f"{P}:workers") == 0
    # The lanes stay known after the worker has gone.
    assert r.smembers(f"{P}:lanes") == {b"high", b"low"}


async def test_known_lanes_come_from_the_registry_before_the_keys(redis_url, r):
    core = core_for(redis_url)
    assert await core.known_lanes() == []
    # A queue no worker registered: its lanes are found by their keys, a
    # delayed set's lane included, and another queue's keys left out.
    r.xadd(f"{P}:queues:a", {"task_id": "t", "enqueue_time": "1"})
    r.zadd(f"{P}:queues:delayed:b", {"t2": 1})
    r.xadd("tovik:qq:queues:other", {"task_id": "t", "enqueue_time": "1"})
    assert await core.known_lanes() == ["a", "b"]
    r.sadd(f"{P}:lanes", "z", "high")
    assert await core.known_lanes() == ["high", "z"]


@pytest.mark.parametrize("key", [None, "workers", "lanes", "index:dead", "index:results", "cron:last",
                                 "queues:default", "queues:delayed:default"])
async def test_ever_used_looks_at_the_queues_own_keys(redis_url, r, key):
    r.set("tovik:other:lanes", "another queue's")
    if key is not None:
        r.set(f"{P}:{key}", "x")
    assert await core_for(redis_url).ever_used() is (key is not None)


@pytest.mark.parametrize("result_ttl_ms, shift_ms", [(60_000, 60_000), (-1, 100_000_000_000)])
async def test_finished_counts_per_window_oldest_first(redis_url, r, result_ttl_ms, shift_ms):
    now = int(time.time() * 1000)
    # Indexed by expiry: finishing time plus the time to live.
    finished_ago_s = {"a": 1, "b": 2, "c": 12, "d": 35, "old": 100}
    r.zadd(f"{P}:index:results", {k: now - s * 1000 + shift_ms for k, s in finished_ago_s.items()})
    counts = await core_for(redis_url).finished_counts(result_ttl_ms, 10_000, 4)
    assert counts == [1, 0, 1, 2]
    assert await core_for(redis_url).finished_counts(result_ttl_ms, 10_000, 0) == []


@pytest.mark.parametrize("args", [(60_000, 0, 3), (60_000, 1000, 10_001), (60_000, -1, 3)])
def test_finished_counts_refuses_windows_that_mean_nothing(args):
    core = tovik.core.TovikCore({"redis_url": "redis://127.0.0.1:1/0", "queue_name": "q"})
    with pytest.raises((ValueError, OverflowError, TypeError)):
        core.finished_counts(*args)


async def test_registry_of_the_wrong_type_fails_the_read(redis_url, r):
    r.set(f"{P}:lanes", "x")
    with pytest.raises(tovik.TovikError, match="WRONGTYPE"):
        await core_for(redis_url).known_lanes()
