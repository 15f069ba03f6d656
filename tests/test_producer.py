"""How a worker takes tasks out of Redis: lane order and weights, lane
limits, the prefetch bound, promotion of due delayed tasks, takeover of
stale entries and the end of a burst run.

Lanes are configured as ["lo", "hi"]; the last configured lane is served
first, so "hi" is the preferred lane throughout."""

import asyncio
import time
from functools import partial

import pytest

from timing import eventually
from cores import core_for as core_for_queue

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
WORKER = "w1"


core_for = partial(core_for_queue, priorities=["lo", "hi"], worker_id=WORKER, poll_block_ms=100,
                   idle_timeout_ms=500, burst=True, concurrency=1)


def stream(lane):
    return f"{Q}:queues:{lane}"


def pending_by_lane(r, consumer=WORKER):
    out = {"hi": 0, "lo": 0}
    for lane in out:
        if not r.exists(stream(lane)):
            continue
        for c in r.xpending(stream(lane), "workers")["consumers"]:
            if c["name"].decode() == consumer:
                out[lane] = c["pending"]
    return out


def stream_task_ids(r, lane):
    return [f[b"task_id"].decode() for _, f in r.xrange(stream(lane))]


class Tasks:
    """The task callback. Records pickups in order; while `gate` is set to an
    unset event, every task waits for it."""

    def __init__(self, sleep=0.0, gate=None, on_start=None):
        self.order, self.tries, self.started_at = [], {}, {}
        self.sleep, self.gate, self.on_start = sleep, gate, on_start
        self.running = self.peak = 0

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id, tries)

    async def _run(self, task_id, tries):
        self.order.append(task_id)
        self.tries[task_id] = tries
        self.started_at[task_id] = time.monotonic()
        self.running += 1
        self.peak = max(self.peak, self.running)
        try:
            if self.on_start is not None:
                await self.on_start(task_id)
            if self.gate is not None:
                await self.gate.wait()
            if self.sleep:
                await asyncio.sleep(self.sleep)
        finally:
            self.running -= 1
        return (0, b"ok " + task_id.encode(), 0, "t")


async def enqueue_counts(core, counts):
    ids = []
    for lane, n in counts.items():
        for i in range(n):
            await core.enqueue(f"{lane}{i}", b"x", lane)
            ids.append(f"{lane}{i}")
    return ids


# ---------------------------------------------------------------- lane order


async def test_strict_order_serves_the_preferred_lane_first_every_cycle(redis_url, r):
    core = core_for(redis_url, prefetch=1)
    # The "lo" tasks are older; age does not matter across lanes.
    for i in range(3):
        await core.enqueue(f"lo{i}", b"x", "lo")
    for i in range(2):
        await core.enqueue(f"hi{i}", b"x", "hi")

    async def on_start(task_id):
        if task_id == "lo0":
            await core.enqueue("hi-late", b"x", "hi")

    tasks = Tasks(on_start=on_start)
    assert await asyncio.wait_for(core.run(tasks), 10) == ()

    # A task that arrives in the preferred lane while a lower one runs is
    # taken before the rest of the lower lane.
    assert tasks.order == ["hi0", "hi1", "lo0", "hi-late", "lo1", "lo2"]
    assert set(tasks.tries.values()) == {1}
    for task_id in tasks.order:
        assert r.get(f"{Q}:task:results:{task_id}") == b"ok " + task_id.encode()
    assert r.xlen(stream("hi")) == r.xlen(stream("lo")) == 0
    assert pending_by_lane(r) == {"hi": 0, "lo": 0}


@pytest.mark.parametrize(
    "weights, early_hi",
    [
        pytest.param(None, (16, 16), id="no-weights-strict"),
        pytest.param({"hi": 3, "lo": 1}, (11, 13), id="3-to-1"),
        pytest.param({"hi": 1, "lo": 3}, (3, 5), id="1-to-3"),
    ],
)
async def test_weights_interleave_pickups_in_proportion(redis_url, r, weights, early_hi):
    extra = {"weights": weights} if weights else {}
    core = core_for(redis_url, prefetch=4, **extra)
    await enqueue_counts(core, {"lo": 20, "hi": 20})
    tasks = Tasks()
    assert await asyncio.wait_for(core.run(tasks), 20) == ()

    assert len(tasks.order) == 40
    # After the first fetch slots come back one at a time; the share state
    # carried across cycles keeps the proportion over those single picks.
    lo_, hi_ = early_hi
    assert lo_ <= sum(1 for t in tasks.order[:16] if t.startswith("hi")) <= hi_
    # Within a lane, stream order is kept.
    assert [t for t in tasks.order if t.startswith("lo")] == [f"lo{i}" for i in range(20)]
    assert [t for t in tasks.order if t.startswith("hi")] == [f"hi{i}" for i in range(20)]
    assert r.xlen(stream("hi")) == r.xlen(stream("lo")) == 0


@pytest.mark.parametrize(
    "extra, counts, expected",
    [
        pytest.param({}, {"hi": 2, "lo": 10}, {"hi": 2, "lo": 2}, id="strict-rest-from-next-lane"),
        pytest.param({"weights": {"hi": 3, "lo": 1}}, {"hi": 10, "lo": 10}, {"hi": 3, "lo": 1}, id="weights-3-1"),
        pytest.param({"weights": {"hi": 1, "lo": 3}}, {"hi": 10, "lo": 10}, {"hi": 1, "lo": 3}, id="weights-1-3"),
        pytest.param({"weights": {"hi": 1, "lo": 1}}, {"hi": 1, "lo": 10}, {"hi": 1, "lo": 3},
                     id="short-lane-share-goes-to-hungry-lane"),
        pytest.param({"limits": {"hi": 1}}, {"hi": 3, "lo": 3}, {"hi": 1, "lo": 3}, id="limit-strict"),
        pytest.param({"limits": {"hi": 1}, "weights": {"hi": 3, "lo": 1}}, {"hi": 3, "lo": 3}, {"hi": 1, "lo": 3},
                     id="limit-weighted"),
        pytest.param({"limits": {"lo": 2}}, {"hi": 0, "lo": 5}, {"lo": 2}, id="limit-on-only-busy-lane"),
    ],
)
async def test_first_fetch_of_four_slots(redis_url, r, extra, counts, expected):
    core = core_for(redis_url, concurrency=4, prefetch=4, burst=False, **extra)
    ids = await enqueue_counts(core, counts)
    gate = asyncio.Event()
    tasks = Tasks(gate=gate)
    run = asyncio.ensure_future(core.run(tasks))
    try:
        want = sum(expected.values())
        await eventually(lambda: len(tasks.order) == want)
        # Further cycles find no free slot (or no lane room) and fetch nothing.
        await asyncio.sleep(0.2)
        assert {k: v for k, v in pending_by_lane(r).items() if v} == expected
        assert len(tasks.order) == want
        assert r.smembers(f"{Q}:index:running") == {t.encode() for t in tasks.order}
    finally:
        core.stop()
        gate.set()
    assert await asyncio.wait_for(run, 5) == ()
    assert {k: v for k, v in pending_by_lane(r).items() if v} == {}
    left = set(stream_task_ids(r, "hi") + stream_task_ids(r, "lo"))
    assert left == set(ids) - set(tasks.order)


async def test_lane_at_its_limit_is_skipped_while_other_lanes_are_served(redis_url, r):
    core = core_for(redis_url, concurrency=4, prefetch=4, burst=False, limits={"hi": 1})
    gates = {name: asyncio.Event() for name in ("hi1", "hi2", "lo1")}

    async def on_start(task_id):
        await gates[task_id].wait()

    tasks = Tasks(on_start=on_start)
    run = asyncio.ensure_future(core.run(tasks))
    try:
        # With nothing to read the producer sits in its blocking read; a lane
        # at its limit must be left out of that read too.
        await core.enqueue("hi1", b"x", "hi")
        await eventually(lambda: tasks.order == ["hi1"])
        await core.enqueue("hi2", b"x", "hi")
        await asyncio.sleep(0.3)
        assert tasks.order == ["hi1"]
        assert pending_by_lane(r) == {"hi": 1, "lo": 0}

        await core.enqueue("lo1", b"x", "lo")
        await eventually(lambda: tasks.order == ["hi1", "lo1"])
        assert pending_by_lane(r) == {"hi": 1, "lo": 1}

        gates["hi1"].set()
        await eventually(lambda: tasks.order == ["hi1", "lo1", "hi2"])
        assert tasks.peak == 2
    finally:
        core.stop()
        for g in gates.values():
            g.set()
    assert await asyncio.wait_for(run, 5) == ()
    assert r.xlen(stream("hi")) == r.xlen(stream("lo")) == 0


# ------------------------------------------------------------------ prefetch


@pytest.mark.parametrize("concurrency, prefetch", [(1, 3), (2, 1), (3, 3)])
async def test_pending_entries_never_exceed_prefetch(redis_url, r, concurrency, prefetch):
    core = core_for(redis_url, concurrency=concurrency, prefetch=prefetch)
    await enqueue_counts(core, {"hi": 9})
    samples = []

    async def on_start(task_id):
        samples.append(sum(pending_by_lane(r).values()))

    tasks = Tasks(sleep=0.04, on_start=on_start)
    assert await asyncio.wait_for(core.run(tasks), 10) == ()

    assert len(tasks.order) == 9
    assert max(samples) <= prefetch
    # The worker does fetch ahead up to the bound when there is work.
    assert samples[0] == prefetch
    assert tasks.peak == min(concurrency, prefetch)
    assert pending_by_lane(r) == {"hi": 0, "lo": 0}


# ----------------------------------------------------------------- promotion


async def test_due_delayed_tasks_are_promoted_and_run(redis_url, r):
    core = core_for(redis_url, burst=False)
    # A task whose due time is long past, as a crashed enqueuer may leave it.
    r.set(f"{Q}:task:data:old", b"x")
    r.zadd(f"{Q}:queues:delayed:lo", {"old": 1000})
    enqueued = time.monotonic()
    await core.enqueue("soon", b"x", "hi", delay_ms=300)
    assert r.zscore(f"{Q}:queues:delayed:hi", "soon") is not None
    assert r.xlen(stream("hi")) == 0

    tasks = Tasks()
    run = asyncio.ensure_future(core.run(tasks))
    try:
        await eventually(lambda: tasks.order == ["old", "soon"])
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()
    assert tasks.started_at["soon"] - enqueued >= 0.28
    assert r.zcard(f"{Q}:queues:delayed:hi") == r.zcard(f"{Q}:queues:delayed:lo") == 0
    assert r.get(f"{Q}:task:results:old") == b"ok old"


async def test_a_full_worker_still_promotes_without_fetching(redis_url, r):
    core = core_for(redis_url, burst=False, prefetch=1)
    gate = asyncio.Event()
    tasks = Tasks(gate=gate)
    await core.enqueue("busy", b"x", "hi")
    run = asyncio.ensure_future(core.run(tasks))
    try:
        await eventually(lambda: tasks.order == ["busy"])
        r.set(f"{Q}:task:data:due", b"x")
        r.zadd(f"{Q}:queues:delayed:lo", {"due": 1234})
        await eventually(lambda: r.xlen(stream("lo")) == 1, timeout=1.0)
        # The entry keeps the due time as its enqueue time.
        (_, fields), = r.xrange(stream("lo"))
        assert fields == {b"task_id": b"due", b"enqueue_time": b"1234"}
        assert r.zcard(f"{Q}:queues:delayed:lo") == 0
        await asyncio.sleep(0.1)
        assert pending_by_lane(r) == {"hi": 1, "lo": 0}
        gate.set()
        await eventually(lambda: tasks.order == ["busy", "due"])
    finally:
        gate.set()
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()


# -------------------------------------------------------------------- reclaim


def ghost_reads(r, lane, count):
    """Deliver entries to a consumer that then dies without acknowledging."""
    r.xgroup_create(stream(lane), "workers", id="0", mkstream=True)
    got = r.xreadgroup("workers", "ghost", {stream(lane): ">"}, count=count)
    return [eid for eid, _ in got[0][1]]


@pytest.mark.parametrize("stale", [True, False], ids=["stale", "still-fresh"])
async def test_entry_left_by_a_dead_consumer(redis_url, r, stale):
    core = core_for(redis_url, idle_timeout_ms=300, prefetch=1)
    await core.enqueue("orphan", b"x", "hi")
    r.set(f"{Q}:task:retry:orphan", 1)  # the dead worker's own pickup
    (orphan_entry,) = ghost_reads(r, "hi", 1)
    await core.enqueue("new1", b"x", "hi")
    await core.enqueue("new2", b"x", "hi")
    if stale:
        await asyncio.sleep(0.35)

    tasks = Tasks()
    assert await asyncio.wait_for(core.run(tasks), 10) == ()

    if stale:
        # Taken over on the first cycle, before the newer entries of its lane.
        assert tasks.order == ["orphan", "new1", "new2"]
        assert tasks.tries["orphan"] == 2
        assert r.get(f"{Q}:task:results:orphan") == b"ok orphan"
        assert r.xpending(stream("hi"), "workers")["pending"] == 0
        assert r.xlen(stream("hi")) == 0
    else:
        assert tasks.order == ["new1", "new2"]
        (entry,) = r.xpending_range(stream("hi"), "workers", "-", "+", 10)
        assert (entry["message_id"], entry["consumer"], entry["times_delivered"]) == (orphan_entry, b"ghost", 1)
        assert r.get(f"{Q}:task:retry:orphan") == b"1"


async def test_a_busy_worker_still_takes_over_an_entry_that_goes_stale(redis_url, r):
    core = core_for(redis_url, idle_timeout_ms=300, prefetch=1)
    await core.enqueue("orphan", b"x", "hi")
    ghost_reads(r, "hi", 1)
    await enqueue_counts(core, {"hi": 40})  # ids hi0..hi39, about 20 ms each
    tasks = Tasks(sleep=0.02)
    assert await asyncio.wait_for(core.run(tasks), 15) == ()

    assert sorted(tasks.order) == sorted(["orphan"] + [f"hi{i}" for i in range(40)])
    # The orphan went stale while the worker was busy with newer entries; the
    # worker's periodic scan found it well before it ran out of them.
    assert 0 < tasks.order.index("orphan") < 35
    assert r.xpending(stream("hi"), "workers")["pending"] == 0


# ---------------------------------------------------------------------- burst


@pytest.mark.parametrize("poll_block_ms", [150, 400])
async def test_burst_on_empty_queue_ends_after_one_blocking_read(redis_url, r, poll_block_ms):
    core = core_for(redis_url, poll_block_ms=poll_block_ms)
    tasks = Tasks()
    started = time.monotonic()
    assert await asyncio.wait_for(core.run(tasks), 5) == ()
    elapsed = time.monotonic() - started

    assert poll_block_ms / 1000 <= elapsed < poll_block_ms / 1000 + 0.5
    assert tasks.order == []
    assert r.exists(f"{Q}:health:{WORKER}") == 0
    # The groups were made even though nothing was read.
    assert [g["name"] for g in r.xinfo_groups(stream("hi"))] == [b"workers"]


async def test_burst_waits_for_running_tasks_and_work_they_add(redis_url, r):
    core = core_for(redis_url, prefetch=1)

    async def on_start(task_id):
        if task_id == "first":
            await core.enqueue("second", b"x", "lo")

    tasks = Tasks(sleep=0.4, on_start=on_start)
    await core.enqueue("first", b"x", "lo")
    started = time.monotonic()
    assert await asyncio.wait_for(core.run(tasks), 10) == ()

    assert tasks.order == ["first", "second"]
    assert time.monotonic() - started >= 0.8
    assert r.get(f"{Q}:task:results:second") == b"ok second"
    assert r.xlen(stream("lo")) == 0
