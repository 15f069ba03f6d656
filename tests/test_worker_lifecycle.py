"""The life of a worker run: start-up, stop(), the drain, the return of
tasks fetched ahead, its log records, and the misuse of run itself.

Log records are read from workers run in child processes, because the log
output is installed once per process and goes to standard error."""

import asyncio
import json
import os
import re
import subprocess
import sys
import time

import pytest

import tovik
from timing import eventually
from tovik.testing import free_port

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
STREAM = f"{Q}:queues:default"
WORKER_TARGET = "_tovik_core::worker"

# A worker process. Each task sleeps for the number of seconds its payload
# spells; "stop_after" calls stop() as the n-th task starts.
CHILD = r"""
import asyncio, json, sys
import tovik

config, opts = json.loads(sys.argv[1]), json.loads(sys.argv[2])
tovik.init_logging(True)


async def main():
    core = tovik.core.TovikCore(config)
    started = 0

    async def work(task_id, payload, tries):
        nonlocal started
        started += 1
        print("run", task_id, tries, flush=True)
        if started == opts.get("stop_after"):
            core.stop()
        await asyncio.sleep(float(payload.decode() or "0"))
        return (0, b"done " + task_id.encode(), 0, "t")

    try:
        out = await core.run(lambda t, p, n, a: work(t, p, n), opts.get("info"))
        print("resolved", repr(out), flush=True)
    except Exception as e:
        print("raised", type(e).__name__, isinstance(e, tovik.BrokerError), flush=True)


asyncio.run(main())
"""

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) (\S+): (.*)$")


def spawn_worker(config, **opts):
    env = {k: v for k, v in os.environ.items() if k != "TOVIK_LOG"}
    env["NO_COLOR"] = "1"
    return subprocess.Popen(
        [sys.executable, "-c", CHILD, json.dumps(config), json.dumps(opts)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
    )


def records(stderr):
    """(level, target, text) of every log line; every line must be one."""
    out = []
    for line in stderr.splitlines():
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        out.append((m.group(1).strip(), m.group(2), m.group(3)))
    return out


def worker_texts(stderr):
    return [text for _, target, text in records(stderr) if target == WORKER_TARGET]


def finish(proc, timeout=20):
    out, err = proc.communicate(timeout=timeout)
    return out.splitlines(), err


def child_config(url, **extra):
    config = {"redis_url": url, "queue_name": "q", "worker_id": "lc", "poll_block_ms": 100, "idle_timeout_ms": 600}
    config.update(extra)
    return config


def core_for(url, **extra):
    return tovik.core.TovikCore(child_config(url, **extra))


def entries(r):
    """(entry id, task id, enqueue time) of the default lane, oldest first."""
    return [(eid, f[b"task_id"].decode(), f[b"enqueue_time"]) for eid, f in r.xrange(STREAM)]


def entry_order(eid):
    ms, seq = eid.decode().split("-")
    return int(ms), int(seq)


class Recorder:
    def __init__(self, gate=None, sleep=0.0):
        self.order, self.gate, self.sleep = [], gate, sleep
        self.running = self.peak = 0

    def __call__(self, task_id, payload, tries, aborted):
        return self._run(task_id)

    async def _run(self, task_id):
        self.order.append(task_id)
        self.running += 1
        self.peak = max(self.peak, self.running)
        if self.gate is not None:
            await self.gate.wait()
        await asyncio.sleep(self.sleep)
        self.running -= 1
        return (0, b"ok", 0, "t")


# --------------------------------------------------------------------- stop()


@pytest.mark.parametrize(
    "count, concurrency, prefetch",
    [(6, 2, 4), (1, 1, 1)],
    ids=["with-prefetched", "nothing-prefetched"],
)
async def test_stop_while_tasks_run(redis_url, r, count, concurrency, prefetch):
    ids = [f"t{i}" for i in range(count)]
    core = core_for(redis_url)
    for task_id in ids:
        await core.enqueue(task_id, b"0.4")
    before = {task_id: (eid, et) for eid, task_id, et in entries(r)}
    started = ids[:concurrency]
    returned = ids[concurrency:prefetch]
    untouched = ids[prefetch:]

    proc = spawn_worker(child_config(redis_url, concurrency=concurrency, prefetch=prefetch),
                        stop_after=concurrency)
    out, err = finish(proc)

    # Consumers run side by side, so the tasks in hand may start in any order.
    assert sorted(out[:-1]) == [f"run {t} 1" for t in started]
    assert out[-1] == "resolved ()"
    texts = worker_texts(err)
    expected = [
        f"tovik worker started worker_id=lc concurrency={concurrency} prefetch={prefetch} burst=false",
        f"tovik worker draining worker_id=lc in_flight={concurrency}",
    ]
    if returned:
        expected.append(f"tovik returned prefetched tasks to the queue released={len(returned)}")
    expected.append("tovik worker stopped worker_id=lc")
    assert texts == expected
    assert not any("could not return" in t for t in texts)
    levels = {text: level for level, _, text in records(err)}
    assert levels[expected[0]] == levels[expected[1]] == "INFO"
    assert levels[expected[-1]] == "DEBUG"

    # The running tasks were finished in Redis.
    for task_id in started:
        assert r.get(f"{Q}:task:results:{task_id}") == b"done " + task_id.encode()
        assert r.exists(f"{Q}:task:retry:{task_id}", f"{Q}:task:data:{task_id}") == 0
    # Tasks fetched ahead went to the tail with new entries, unchanged
    # otherwise; they were never picked up, so no try was counted.
    after = entries(r)
    assert [t for _, t, _ in after] == untouched + returned
    last_original = max(entry_order(eid) for eid, _ in before.values())
    for eid, task_id, et in after:
        assert et == before[task_id][1]
        if task_id in returned:
            assert entry_order(eid) > last_original
        else:
            assert eid == before[task_id][0]
    for task_id in returned:
        assert r.exists(f"{Q}:task:retry:{task_id}") == 0
        assert r.get(f"{Q}:task:data:{task_id}") == b"0.4"
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.scard(f"{Q}:index:running") == 0
    assert r.exists(f"{Q}:health:lc") == 0


async def test_burst_on_empty_queue_logs_start_and_stop_only(redis_url, r):
    proc = spawn_worker(child_config(redis_url, burst=True, concurrency=1))
    out, err = finish(proc)
    assert out == ["resolved ()"]
    assert worker_texts(err) == [
        "tovik worker started worker_id=lc concurrency=1 prefetch=2 burst=true",
        "tovik worker stopped worker_id=lc",
    ]


@pytest.mark.parametrize("how", ["stop", "burst"])
async def test_run_after_the_stop_signal_fired_ends_at_once(redis_url, r, how):
    core = core_for(redis_url, poll_block_ms=400, burst=how == "burst")
    tasks = Recorder()
    if how == "stop":
        assert core.stop() is None
        assert core.stop() is None
    else:
        assert await asyncio.wait_for(core.run(tasks), 5) == ()
        core.burst = False
    await core.enqueue("t1", b"x")

    started = time.monotonic()
    assert await asyncio.wait_for(core.run(tasks), 5) == ()
    # No blocking read was even started.
    assert time.monotonic() - started < 0.3
    assert tasks.order == []
    assert [t for _, t, _ in entries(r)] == ["t1"]
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.exists(f"{Q}:health:lc") == 0


async def test_stop_during_a_blocking_read_loses_nothing(redis_url, r):
    """The read in progress when stop() comes runs to its end. What it
    returns is normally given back to its stream; a consumer that takes it in
    the same instant as the stop runs it instead. Either way it is handled
    exactly once and nothing stays pending."""
    core = core_for(redis_url, poll_block_ms=800)
    tasks = Recorder()
    run = asyncio.ensure_future(core.run(tasks))

    def producer_blocked():
        return any(c.get("cmd") == "xreadgroup" and "b" in c["flags"] for c in r.client_list())

    await eventually(producer_blocked)
    core.stop()
    await core.enqueue("late", b"x")
    assert await asyncio.wait_for(run, 5) == ()

    assert r.xpending(STREAM, "workers")["pending"] == 0
    if tasks.order:
        assert tasks.order == ["late"]
        assert r.get(f"{Q}:task:results:late") == b"ok"
        assert r.xlen(STREAM) == 0
    else:
        assert [t for _, t, _ in entries(r)] == ["late"]
        assert r.exists(f"{Q}:task:retry:late", f"{Q}:task:results:late") == 0


async def test_stop_waits_for_a_callback_that_does_not_return(redis_url, r):
    """There is no time limit on a task: stop() lets it finish, however
    long it takes, and the run stays pending until then (heartbeat and all)."""
    core = core_for(redis_url)
    gate = asyncio.Event()
    tasks = Recorder(gate=gate)
    await core.enqueue("stuck", b"x")
    run = asyncio.ensure_future(core.run(tasks))
    await eventually(lambda: tasks.order == ["stuck"])
    core.stop()
    await asyncio.sleep(0.8)
    assert not run.done()
    assert r.exists(f"{Q}:health:lc") == 1
    assert r.sismember(f"{Q}:index:running", "stuck")

    gate.set()
    assert await asyncio.wait_for(run, 5) == ()
    assert r.get(f"{Q}:task:results:stuck") == b"ok"
    assert r.exists(f"{Q}:health:lc") == 0


async def test_cancelling_run_stops_that_run_only(redis_url, r):
    core = core_for(redis_url, concurrency=1, prefetch=3)
    for task_id in ("a", "b", "c"):
        await core.enqueue(task_id, b"x")
    gate = asyncio.Event()
    first = Recorder(gate=gate)
    run = asyncio.ensure_future(core.run(first))
    await eventually(lambda: first.order == ["a"])

    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run
    # The run goes on draining in the background: the task in hand finishes,
    # then the two fetched ahead go back and the heartbeat goes away.
    await asyncio.sleep(0.1)
    assert r.exists(f"{Q}:health:lc") == 1
    gate.set()
    await eventually(lambda: r.exists(f"{Q}:health:lc") == 0)
    await eventually(lambda: r.xpending(STREAM, "workers")["pending"] == 0)
    assert first.order == ["a"]
    assert r.get(f"{Q}:task:results:a") == b"ok"
    assert [t for _, t, _ in entries(r)] == ["b", "c"]

    # The object's stop signal was not fired: a later run works.
    core.burst = True
    second = Recorder()
    assert await asyncio.wait_for(core.run(second), 5) == ()
    assert second.order == ["b", "c"]


# ------------------------------------------------------------ start and misuse


def test_run_without_a_running_loop_raises_at_once(redis_url, r):
    core = core_for(redis_url)
    with pytest.raises(RuntimeError) as info:
        core.run(Recorder())
    assert not isinstance(info.value, tovik.TovikError)
    assert r.keys("*") == []


@pytest.mark.parametrize("info", [1, b"web-1", ["web-1"], 1.5])
async def test_info_must_be_a_string(redis_url, r, info):
    core = core_for(redis_url)
    with pytest.raises(TypeError, match="info"):
        core.run(Recorder(), info)
    with pytest.raises(TypeError, match="info"):
        core.run(Recorder(), info=info)
    assert r.keys("*") == []


async def test_unreachable_redis_fails_run_before_start():
    url = f"redis://127.0.0.1:{free_port()}/0"
    proc = spawn_worker(child_config(url))
    out, err = finish(proc)
    assert out == ["raised BrokerError True"]
    assert not any("tovik worker started" in t for t in worker_texts(err))


@pytest.mark.parametrize("concurrency, consumers", [(0, 1), (3, 3)])
async def test_number_of_consumers(redis_url, r, concurrency, consumers):
    core = core_for(redis_url, concurrency=concurrency, prefetch=3, burst=True)
    for task_id in ("a", "b", "c"):
        await core.enqueue(task_id, b"x")
    tasks = Recorder(sleep=0.15)
    assert await asyncio.wait_for(core.run(tasks), 5) == ()
    assert sorted(tasks.order) == ["a", "b", "c"]
    assert tasks.peak == consumers
    assert r.xlen(STREAM) == 0
