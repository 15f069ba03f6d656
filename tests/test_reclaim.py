"""Taking over the entries of dead workers, and only theirs: a live worker
keeps what it runs whatever the claimer's idle timeout or a late beat, and
stale entries far down a long pending list are still reached."""

import pytest
import asyncio
import os
import signal
import time

import tovik
from test_worker_lifecycle import child_config, finish, spawn_worker
from timing import eventually

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
STREAM = f"{Q}:queues:default"


def health(worker_id):
    return f"{Q}:health:{worker_id}"


class Recorder:
    """Records every run; tasks wait for the gate when there is one."""

    def __init__(self, gate=None):
        self.runs, self.gate = [], gate

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id, tries)

    async def _run(self, task_id, tries):
        self.runs.append((task_id, tries))
        if self.gate is not None:
            await self.gate.wait()
        return (0, b"by " + task_id.encode(), 0, "t")


def owners(r):
    return [p["consumer"] for p in r.xpending_range(STREAM, "workers", "-", "+", 1000)]


async def test_a_claimer_with_a_shorter_idle_timeout_leaves_a_live_task_alone(redis_url, r):
    """A rolling deploy: the old worker beats for an idle timeout of 3 s,
    the new one scans with 200 ms, ten times in every beat interval."""
    old = tovik.core.TovikCore(child_config(redis_url, worker_id="old", concurrency=1, prefetch=1,
                                            idle_timeout_ms=3000))
    new = tovik.core.TovikCore(child_config(redis_url, worker_id="new", concurrency=1, prefetch=1, idle_timeout_ms=200))
    await old.enqueue("long", b"x")
    mine, theirs = Recorder(asyncio.Event()), Recorder()
    run_old = asyncio.ensure_future(old.run(mine))
    await eventually(lambda: mine.runs == [("long", 1)])
    run_new = asyncio.ensure_future(new.run(theirs))
    try:
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            assert owners(r) == [b"old"]
            await asyncio.sleep(0.02)
    finally:
        mine.gate.set()
        await eventually(lambda: r.exists(f"{Q}:task:results:long"))
        old.stop()
        new.stop()
        assert await asyncio.wait_for(run_old, 5) == ()
        assert await asyncio.wait_for(run_new, 5) == ()
    assert theirs.runs == []
    assert r.get(f"{Q}:task:results:long") == b"by long"


async def test_a_late_beat_does_not_hand_a_running_task_to_another_worker(redis_url, r):
    """The owner is frozen for half its idle timeout just before a beat is
    due, as a stalled loop or a loaded host would hold it up; another worker
    with the same settings scans for stale entries all the while."""
    idle = 900
    await tovik.core.TovikCore(child_config(redis_url)).enqueue("long", b"2.5")
    proc = spawn_worker(child_config(redis_url, worker_id="owner", concurrency=1, prefetch=1, idle_timeout_ms=idle),
                        stop_after=1)
    other = tovik.core.TovikCore(child_config(redis_url, worker_id="other", concurrency=1, idle_timeout_ms=idle))
    theirs = Recorder()
    run_other = None
    try:
        assert proc.stdout.readline().split() == ["run", "long", "1"]
        run_other = asyncio.ensure_future(other.run(theirs))
        # A beat rewrites the key; the next one is due at most an idle
        # timeout later, and the freeze covers the moment it is due.
        last = r.pttl(health("owner"))
        while (ttl := r.pttl(health("owner"))) <= last:
            last = ttl
            await asyncio.sleep(0.002)
        await asyncio.sleep(0.8 * idle / 1000 - (idle - ttl) / 1000)
        os.kill(proc.pid, signal.SIGSTOP)
        try:
            await asyncio.sleep(0.5 * idle / 1000)
        finally:
            os.kill(proc.pid, signal.SIGCONT)
        out, _ = await asyncio.to_thread(finish, proc)
        assert out == ["resolved ()"]
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        other.stop()
        if run_other is not None:
            assert await asyncio.wait_for(run_other, 5) == ()
    assert theirs.runs == []
    assert r.get(f"{Q}:task:results:long") == b"done long"
    assert r.xpending(STREAM, "workers")["pending"] == 0


async def test_stale_entries_behind_many_held_ones_are_reclaimed(redis_url, r):
    """250 entries of a live worker, idle longer than the claimer's timeout,
    come first in the pending list; three of a dead worker come after them,
    further than one scan reaches."""
    core = tovik.core.TovikCore(child_config(redis_url, worker_id="rescuer", concurrency=2, prefetch=4,
                                             idle_timeout_ms=200))
    held = [f"h{i}" for i in range(250)]
    lost = ["d0", "d1", "d2"]
    await core.enqueue_many([(t, b"x", None, 0, 0, 0, False) for t in held + lost])
    r.xgroup_create(STREAM, "workers", id="0")
    r.xreadgroup("workers", "busy", {STREAM: ">"}, count=len(held))
    r.xreadgroup("workers", "gone", {STREAM: ">"}, count=len(lost))
    r.set(health("busy"), "busy running=250", px=60000)
    await asyncio.sleep(0.25)

    tasks = Recorder()
    run = asyncio.ensure_future(core.run(tasks))
    try:
        await eventually(lambda: all(r.exists(f"{Q}:task:results:{t}") for t in lost))
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()
    assert sorted(tasks.runs) == [(t, 1) for t in lost]
    assert owners(r) == [b"busy"] * len(held)
