"""A worker under faults: killed outright, Redis restarted under it, and a
server error that ends its producer. Nothing may be lost, and the run
reports the failure after it has drained."""

import asyncio
import os
import signal
import socket
import time

import pytest
import redis as redis_py

import tovik
from test_worker_lifecycle import child_config, finish, records, spawn_worker
from timing import eventually

Q = "tovik:q"
STREAM = f"{Q}:queues:default"


class Recorder:
    def __init__(self, gate=None):
        self.runs, self.gate = {}, gate
        self.first_at = None

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id, tries)

    async def _run(self, task_id, tries):
        if self.first_at is None:
            self.first_at = time.monotonic()
        self.runs[task_id] = tries
        if self.gate is not None:
            await self.gate.wait()
        return (0, b"rescued " + task_id.encode(), 0, "t")


def shutdown_saving(port):
    """SHUTDOWN SAVE on a bare socket: the server closes it once the data is
    on disk (a client library would retry against the dead server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"SHUTDOWN SAVE\r\n")
        while s.recv(1024):
            pass


async def read_runs(proc, n):
    lines = []
    while len(lines) < n:
        line = await asyncio.wait_for(asyncio.to_thread(proc.stdout.readline), 10)
        assert line, "worker process ended early"
        lines.append(line.split()[1])
    return lines


async def test_tasks_of_a_killed_worker_are_finished_by_another(redis_url, r):
    ids = ["t0", "t1", "t2", "t3"]
    enqueuer = tovik.core.TovikCore(child_config(redis_url))
    for task_id in ids:
        await enqueuer.enqueue(task_id, b"30")

    proc = spawn_worker(child_config(redis_url, worker_id="doomed", concurrency=2, prefetch=4, idle_timeout_ms=500))
    try:
        assert sorted(await read_runs(proc, 2)) == ["t0", "t1"]
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=10)
    killed_at = time.monotonic()

    # Two running, two fetched ahead: all held by the dead worker, whose key
    # lingers until it expires.
    pel = r.xpending_range(STREAM, "workers", "-", "+", 10)
    assert sorted(p["consumer"] for p in pel) == [b"doomed"] * 4
    assert r.smembers(f"{Q}:index:running") == {b"t0", b"t1"}
    assert 0 < r.pttl(f"{Q}:health:doomed") <= 500
    claimable_at = killed_at + (500 - max(p["time_since_delivered"] for p in pel)) / 1000

    rescuer = tovik.core.TovikCore(child_config(redis_url, worker_id="rescuer", concurrency=4, idle_timeout_ms=500))
    tasks = Recorder()
    run = asyncio.ensure_future(rescuer.run(tasks))
    try:
        await eventually(lambda: len(tasks.runs) == 4 and r.scard(f"{Q}:index:running") == 0, timeout=5)
    finally:
        rescuer.stop()
    assert await asyncio.wait_for(run, 5) == ()

    # Nothing was taken before it went stale; the tries count the dead
    # worker's pickups.
    assert tasks.first_at >= claimable_at - 0.05
    assert tasks.runs == {"t0": 2, "t1": 2, "t2": 1, "t3": 1}
    for task_id in ids:
        assert r.get(f"{Q}:task:results:{task_id}") == b"rescued " + task_id.encode()
    assert r.xlen(STREAM) == 0
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.exists(f"{Q}:health:doomed") == 0


async def test_redis_restart_ends_the_run_with_broker_error_after_draining(own_redis):
    own_redis.start()
    r = redis_py.Redis(port=own_redis.port)
    ids = [f"t{i}" for i in range(6)]
    enqueuer = tovik.core.TovikCore(child_config(own_redis.url))
    for task_id in ids:
        await enqueuer.enqueue(task_id, b"0.3")

    # A worker told not to wait for Redis at all.
    proc = spawn_worker(child_config(own_redis.url, worker_id="phoenix", concurrency=1, prefetch=2,
                                     idle_timeout_ms=500, reconnect_timeout_ms=0))
    try:
        assert await read_runs(proc, 1) == ["t0"]
        # A restart that keeps the data, as a persistent deployment would;
        # Redis stays away until the worker has given up, so that each of its
        # writes below meets the outage however slowly the machine runs it.
        shutdown_saving(own_redis.port)
        own_redis.stop()
    finally:
        out, err = finish(proc)
    own_redis.start()

    # t0 could not be finished, t1 (fetched ahead) could not be picked up,
    # and the run failed only after that drain.
    assert out == ["raised BrokerError True"]
    recs = [(level, text) for level, _, text in records(err) if not text.startswith("tovik heartbeat failed: ")]
    expected = [
        ("INFO", "tovik worker started worker_id=phoenix concurrency=1 prefetch=2 burst=false"),
        ("ERROR", "tovik producer stopped: "),
        ("INFO", "tovik worker draining worker_id=phoenix in_flight=1"),
        ("ERROR", "tovik failed to finalize t0: "),
        ("ERROR", "tovik incr_retry failed for t1: "),
        ("WARN", "tovik could not clear its heartbeat: "),
        ("DEBUG", "tovik worker stopped worker_id=phoenix"),
    ]
    assert len(recs) == len(expected), recs
    for (level, text), (want_level, want_text) in zip(recs, expected):
        assert level == want_level and text.startswith(want_text), (level, text)
        if want_text.endswith(": "):
            assert len(text) > len(want_text)

    assert not any(r.exists(f"{Q}:task:results:{t}") for t in ids)
    # Whatever the dead run still held becomes claimable after the idle time.
    await eventually(
        lambda: all(p["time_since_delivered"] >= 550 for p in r.xpending_range(STREAM, "workers", "-", "+", 10)),
        timeout=3)

    fresh = tovik.core.TovikCore(child_config(own_redis.url, worker_id="fresh", burst=True, concurrency=2,
                                              idle_timeout_ms=500))
    tasks = Recorder()
    assert await asyncio.wait_for(fresh.run(tasks), 10) == ()

    # t0 runs again (its first pickup was counted); t1's failed pickup was not.
    assert tasks.runs == {"t0": 2, "t1": 1, "t2": 1, "t3": 1, "t4": 1, "t5": 1}
    for task_id in ids:
        assert r.exists(f"{Q}:task:results:{task_id}") == 1
    assert r.xlen(STREAM) == 0
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.scard(f"{Q}:index:running") == 0
    r.close()


async def test_server_error_ends_the_run_with_tovik_error_after_draining(redis_url, r):
    core = tovik.core.TovikCore(child_config(redis_url, worker_id="w", concurrency=1, prefetch=2))
    await core.enqueue("a", b"x")
    await core.enqueue("b", b"x")
    gate = asyncio.Event()
    tasks = Recorder(gate=gate)
    run = asyncio.ensure_future(core.run(tasks))
    await eventually(lambda: list(tasks.runs) == ["a"])

    # The full producer keeps promoting; a delayed set of the wrong type
    # makes that fail with an error reply, not a lost connection.
    r.set(f"{Q}:queues:delayed:default", "not a sorted set")
    await asyncio.sleep(0.2)
    assert not run.done()
    gate.set()
    with pytest.raises(tovik.TovikError) as info:
        await asyncio.wait_for(run, 5)
    assert not isinstance(info.value, tovik.BrokerError)
    assert "WRONGTYPE" in str(info.value)

    # The message already fetched ahead was still run.
    assert tasks.runs == {"a": 1, "b": 1}
    assert r.get(f"{Q}:task:results:b") == b"rescued b"
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.exists(f"{Q}:health:w") == 0
