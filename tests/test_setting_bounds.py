"""Numbers from Python at the ends of their range: settings that size what
a run allocates are refused above a bound, times are cut to the longest the
core can use (100 years), and every such value works at run time: results
are stored, heartbeats written, retries and deadlines never wrap."""

import asyncio
import time
from functools import partial

import pytest

import tovik
from burst_worker import now_ms
from cores import core_for as core_for_queue

I64_MAX = 2**63 - 1
MAX_MS = 3_155_760_000_000  # 100 years
Q = "tovik:q"


@pytest.mark.parametrize(
    "config, message",
    [
        ({"concurrency": 100_001}, "concurrency must be at most 100000, got 100001"),
        ({"concurrency": 2**64 - 1}, "concurrency must be at most 100000, got 18446744073709551615"),
        ({"prefetch": 1_000_001}, "prefetch must be at most 1000000, got 1000001"),
        ({"prefetch": I64_MAX}, f"prefetch must be at most 1000000, got {I64_MAX}"),
        ({"concurrency": 1, "prefetch": I64_MAX, "priorities": ["a", "b"], "weights": {"a": I64_MAX, "b": 1}},
         f"prefetch must be at most 1000000, got {I64_MAX}"),
    ],
)
def test_sizes_beyond_their_bound_are_refused(config, message):
    with pytest.raises(ValueError) as info:
        tovik.core.TovikCore(config)
    assert info.type is ValueError and str(info.value) == message


@pytest.mark.parametrize("config, prefetch", [
    ({"concurrency": 100_000}, 200_000),
    ({"concurrency": 100_000, "priorities": ["a", "b"]}, 100_000),
    ({"concurrency": 100_000, "prefetch": 1_000_000}, 1_000_000),
])
def test_sizes_at_their_bound_are_held(config, prefetch):
    core = tovik.core.TovikCore(config)
    assert (core.concurrency, core.prefetch) == (config["concurrency"], prefetch)


@pytest.mark.parametrize("key", ["idle_timeout_ms", "poll_block_ms", "result_ttl_ms"])
@pytest.mark.parametrize("value, held", [(I64_MAX, MAX_MS), (MAX_MS + 1, MAX_MS), (MAX_MS, MAX_MS),
                                         (MAX_MS - 1, MAX_MS - 1)])
def test_times_beyond_100_years_are_cut(key, value, held):
    assert getattr(tovik.core.TovikCore({key: value}), key) == held


core_for = partial(core_for_queue, poll_block_ms=50, worker_id="w")


async def run_until(core, callback, done, timeout=10.0):
    running = asyncio.ensure_future(core.run(callback))
    deadline = time.monotonic() + timeout
    try:
        while not done():
            assert time.monotonic() < deadline, "condition not reached in time"
            assert not running.done(), running
            await asyncio.sleep(0.01)
    finally:
        core.stop()
        assert await asyncio.wait_for(running, 10) == ()


async def test_longest_result_ttl_and_idle_timeout_work_at_run_time(redis_url, r):
    core = core_for(redis_url, result_ttl_ms=I64_MAX, idle_timeout_ms=I64_MAX)
    seen_heartbeat = []

    async def work(task_id, payload, tries, aborted):
        seen_heartbeat.append(r.pttl(f"{Q}:health:w"))
        return (0, b"result", 0, "t")

    await core.enqueue("t", b"p")
    await run_until(core, work, lambda: r.exists(f"{Q}:task:results:t"))
    # The heartbeat key lived, with the cut lifetime.
    assert len(seen_heartbeat) == 1 and MAX_MS - 60_000 < seen_heartbeat[0] <= MAX_MS
    # Finished whole: result stored with its (cut) lifetime, nothing pending.
    assert r.get(f"{Q}:task:results:t") == b"result"
    assert MAX_MS - 60_000 < r.pttl(f"{Q}:task:results:t") <= MAX_MS
    assert now_ms() < r.zscore(f"{Q}:index:results", "t") <= now_ms() + MAX_MS
    assert r.xpending(f"{Q}:queues:default", "workers")["pending"] == 0
    assert not r.exists(f"{Q}:task:data:t")
    # An abort finishes a delayed task at once, storing its result too.
    assert await core.enqueue("t2", b"p", delay_ms=60_000) is True
    assert await core.abort("t2", b"aborted") is True
    assert r.get(f"{Q}:task:results:t2") == b"aborted"
    assert MAX_MS - 60_000 < r.pttl(f"{Q}:task:results:t2") <= MAX_MS


@pytest.mark.parametrize("delay_ms", [I64_MAX, I64_MAX - 10**6, MAX_MS + 1])
async def test_retry_after_a_huge_delay_is_due_in_the_far_future(redis_url, r, delay_ms):
    core = core_for(redis_url)

    async def work(task_id, payload, tries, aborted):
        return (2, b"", delay_ms, "t")

    await core.enqueue("t", b"p")
    before = now_ms()
    await run_until(core, work, lambda: r.zcard(f"{Q}:queues:delayed:default") == 1)
    due = r.zscore(f"{Q}:queues:delayed:default", "t")
    assert before + MAX_MS <= due <= now_ms() + MAX_MS
    assert await core.status("t") != "complete"


async def test_enqueue_with_the_longest_expiry_stages_the_task(redis_url, r):
    core = core_for(redis_url)
    assert await core.enqueue("t", b"p", expire_ms=I64_MAX) is True
    assert await core.enqueue_many([("u", b"p", None, 0, 0, I64_MAX, False)]) == [True]
    for task in ("t", "u"):
        assert MAX_MS - 60_000 < r.pttl(f"{Q}:task:data:{task}") <= MAX_MS
    assert r.xlen(f"{Q}:queues:default") == 2


async def test_largest_weights_with_the_largest_prefetch_share_and_stop(redis_url, r):
    core = core_for(redis_url, priorities=["a", "b"], weights={"a": I64_MAX, "b": 1}, prefetch=1_000_000,
                    concurrency=4)
    ran = []

    async def work(task_id, payload, tries, aborted):
        ran.append(task_id)
        return (0, b"", 0, "t")

    await core.enqueue_many([(f"{lane}{i}", b"p", lane, 0, 0, 0, False) for lane in "ab" for i in range(20)])
    await run_until(core, work, lambda: len(ran) == 40)
    assert sorted(ran) == sorted(f"{lane}{i}" for lane in "ab" for i in range(20))
