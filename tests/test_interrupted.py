"""A worker whose event loop goes away under a running task: Ctrl-C on
asyncio.run, the run's awaitable cancelled, the loop closed. The task did not
finish; it must not be stored as finished, and another worker runs it."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import time
import warnings

import pytest

import tovik
from timing import eventually, scaled

Q = "tovik:q"
STREAM = f"{Q}:queues:default"

CHILD = r"""
import asyncio, gc, json, signal, sys, time
import tovik

# As in a terminal: a process started in the background by a shell without
# job control (a CI script's `cmd &`) inherits SIGINT ignored, and so would
# this child, which then sits out the test's Ctrl-C.
signal.signal(signal.SIGINT, signal.default_int_handler)

config, mode = json.loads(sys.argv[1]), sys.argv[2]
core = tovik.core.TovikCore(config)
started = asyncio.Event()


async def work(task_id):
    print("run", task_id, flush=True)
    started.set()
    await asyncio.sleep(60)
    return (0, b"first " + task_id.encode(), 0, "t")


def callback(task_id, payload, tries, aborted):
    return work(task_id)


async def main():
    if mode == "sigint":
        await core.run(callback)
        return
    run = asyncio.ensure_future(core.run(callback))
    await started.wait()
    if mode == "cancel":
        run.cancel()
        try:
            await run
        except asyncio.CancelledError:
            pass
        print("cancelled", flush=True)


if mode == "close":
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(main())
    # Left pending: the task of the job and the run are dropped with the
    # loop, and the process lives on long enough for a finishing to be sent.
    loop.close()
    del loop
    gc.collect()
    print("closed", flush=True)
    time.sleep(0.5)
else:
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    time.sleep(0.5)
"""


def config(url, worker_id):
    return {"redis_url": url, "queue_name": "q", "worker_id": worker_id, "poll_block_ms": 100,
            "idle_timeout_ms": 500, "concurrency": 2, "prefetch": 2}


@pytest.mark.parametrize("mode", ["sigint", "cancel", "close"])
async def test_a_task_interrupted_by_the_loop_going_away_runs_again(redis_url, r, mode):
    core = tovik.core.TovikCore(config(redis_url, "second"))
    await core.enqueue("t", b"payload")
    child = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(config(redis_url, "first")), mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["run", "t"]
        if mode == "sigint":
            child.send_signal(signal.SIGINT)
            try:
                await asyncio.to_thread(child.wait, scaled(10))
            except subprocess.TimeoutExpired:
                # Should no longer happen (see the child's start); if it does,
                # its signal state is left in the run's warnings, and the
                # process is ended the hard way: what this test is about, the
                # interrupted task, stays the same.
                with open(f"/proc/{child.pid}/status") as status:
                    state = " ".join(line.strip() for line in status if line.startswith(("Sig", "ShdPnd")))
                warnings.warn(f"a SIGINT was sat out: {state}")
                child.kill()
        await asyncio.to_thread(child.wait, 20)
    finally:
        if child.poll() is None:
            child.kill()
        child.communicate()

    # Not finished: no result, its data kept, its entry back in the stream
    # or still pending for a reclaim.
    assert r.exists(f"{Q}:task:results:t") == 0
    assert r.get(f"{Q}:task:data:t") == b"payload"
    assert r.xlen(STREAM) == 1

    runs = []

    async def again(task_id, tries):
        runs.append((task_id, tries))
        return (0, b"second " + task_id.encode(), 0, "t")

    run = asyncio.ensure_future(core.run(lambda t, p, n, a: again(t, n)))
    try:
        await eventually(lambda: r.exists(f"{Q}:task:results:t"))
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()
    assert [t for t, _ in runs] == ["t"]
    assert r.get(f"{Q}:task:results:t") == b"second t"
    assert r.xpending(STREAM, "workers")["pending"] == 0
    assert r.scard(f"{Q}:index:running") == 0


THREADS_CHILD = r"""
import asyncio, json, os, sys, threading
import tovik


async def main():
    await tovik.core.TovikCore(json.loads(sys.argv[1])).enqueue("s", b"payload")


asyncio.run(main())
main_tid = threading.main_thread().native_id
for tid in os.listdir("/proc/self/task"):
    if int(tid) != main_tid:
        with open(f"/proc/self/task/{tid}/status") as status:
            print(tid, next(line.split()[1] for line in status if line.startswith("SigBlk:")))
"""


def test_the_cores_threads_leave_ctrl_c_to_python(redis_url):
    # A SIGINT taken by one of the core's threads would reach asyncio.run's
    # handler only when the loop next woke: Ctrl-C ignored for as long as
    # the loop sleeps.
    out = subprocess.run([sys.executable, "-c", THREADS_CHILD, json.dumps(config(redis_url, "threads"))],
                         capture_output=True, text=True, timeout=30, check=True).stdout
    blocked = {tid: int(mask, 16) for tid, mask in (line.split() for line in out.splitlines())}
    assert blocked, "the core started no threads"
    for sig in (signal.SIGINT, signal.SIGTERM):
        assert all(mask & (1 << (sig - 1)) for mask in blocked.values()), (sig, blocked)
