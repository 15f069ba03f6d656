"""A TovikCore across fork() and interpreter exit, each in a child process
so that a hang or a crash fails the test instead of the suite.

After fork() the child has the parent's memory but none of its threads:
whatever the object held (its shared connection, subscriptions, the fired
stop signal of a finished burst run, metrics, locks) belonged to the
parent's run time. The child must get a working object of its own, and the
parent must not notice."""

import os
import subprocess
import sys
import textwrap

import pytest

COMMON = """
import asyncio, os, sys, threading, time
import multiprocessing as mp
import tovik

url = sys.argv[1]


def make_core():
    return tovik.core.TovikCore({"redis_url": url, "queue_name": "q", "burst": True, "poll_block_ms": 50,
                                 "concurrency": 2})


async def work(task_id, payload, tries, aborted):
    return (0, b"done " + payload, 0, "t")


async def use(core, tag):
    # The shared connection, a result subscription, a worker run and the
    # metrics: every kind of state the object keeps.
    assert await core.enqueue(tag, tag.encode()) is True
    waiting = asyncio.ensure_future(core.await_result(tag, 20000))
    await asyncio.sleep(0.05)
    assert await asyncio.wait_for(core.run(work), 20) == ()
    assert await waiting == b"done " + tag.encode()
    assert await core.result(tag) == b"done " + tag.encode()
    return sum(row[2] for row in core.metrics())


def wait_child(pid, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""


def run_script(body, redis_url, timeout=90):
    code = textwrap.dedent(COMMON) + textwrap.dedent(body)
    child = subprocess.run([sys.executable, "-c", code, redis_url], capture_output=True, text=True,
                           timeout=timeout)
    return child


def assert_clean(child):
    assert child.returncode == 0, child.stderr
    assert "Fatal Python error" not in child.stderr
    assert "terminate called" not in child.stderr


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_used_core_works_in_a_forked_child_and_in_its_parent(redis_url, r, how):
    child = run_script(f"""
        core = make_core()
        # The parent's burst run fires the object's stop signal for good.
        assert asyncio.run(use(core, "parent-1")) == 1

        def in_child():
            # Fresh metrics, a fresh stop signal, connections of its own.
            code = 0 if asyncio.run(use(core, "child")) == 1 else 3
            os._exit(code)

        if "{how}" == "os.fork":
            pid = os.fork()
            if pid == 0:
                try:
                    in_child()
                finally:
                    os._exit(2)
            print("child", wait_child(pid))
        else:
            proc = mp.get_context("fork").Process(target=in_child)
            proc.start()
            proc.join(30)
            print("child", proc.exitcode if proc.exitcode is not None else "hung")
            if proc.exitcode is None:
                proc.kill()

        async def parent_again():
            # The parent's shared connection was not disturbed by the child.
            assert await core.enqueue("parent-2", b"x") is True
            assert await core.queue_size() == 1
            assert await core.result("child") == b"done child"
        asyncio.run(parent_again())
        print("parent ok")
    """, redis_url)
    assert_clean(child)
    assert child.stdout.split() == ["child", "0", "parent", "ok"]
    assert r.get("tovik:q:task:results:child") == b"done child"


# A child forked while other threads allocate can hang inside the address
# sanitizer's own allocator; that says nothing about the core.
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="fork under the address sanitizer")
def test_forking_while_the_pool_is_busy_never_hangs_the_child(redis_url, r):
    # A thread keeps the core's threads busy (locks taken and released all
    # the time) while the main thread forks; each child must still work.
    child = run_script("""
        core = make_core()
        stop = threading.Event()

        def busy():
            async def loop():
                i = 0
                while not stop.is_set():
                    await asyncio.gather(*(core.enqueue(f"b{i}-{k}", b"p") for k in range(20)),
                                         core.result("none"), core.queue_size())
                    i += 1
            asyncio.run(loop())

        thread = threading.Thread(target=busy)
        thread.start()
        time.sleep(0.2)
        codes = []
        for n in range(8):
            pid = os.fork()
            if pid == 0:
                async def child_main():
                    assert await core.enqueue(f"c{n}", b"p") is True
                    assert await core.result(f"c{n}") is None
                try:
                    asyncio.run(asyncio.wait_for(child_main(), 20))
                    os._exit(0)
                finally:
                    os._exit(1)
            codes.append(wait_child(pid))
        stop.set()
        thread.join(30)
        print(*codes)
    """, redis_url)
    assert_clean(child)
    assert child.stdout.split() == ["0"] * 8
    assert all(r.exists(f"tovik:q:task:data:c{n}") for n in range(8))


EXITS = {
    # The main coroutine ends by SystemExit while a task runs, a worker is
    # running and results are awaited.
    "system-exit-in-loop": """
        async def main():
            core = make_core()
            core.burst = False
            started = asyncio.Event()

            async def slow(task_id, payload, tries, aborted):
                started.set()
                await asyncio.sleep(30)
                return (0, b"", 0, "t")

            await core.enqueue_many([(f"t{i}", b"p", None, 0, 0, 0, False) for i in range(10)])
            asyncio.ensure_future(core.run(slow))
            waits = [asyncio.ensure_future(core.await_result(f"t{i}", 30000)) for i in range(10)]
            await started.wait()
            sys.exit(0)
        asyncio.run(main())
    """,
    # The interpreter exits while a daemon thread's loop runs a worker and
    # keeps issuing operations, including after the core has shut down.
    "daemon-thread-loop": """
        core = make_core()
        core.burst = False
        started = threading.Event()

        async def slow(task_id, payload, tries, aborted):
            started.set()
            await asyncio.sleep(30)
            return (0, b"", 0, "t")

        def serve():
            async def main():
                await core.enqueue_many([(f"t{i}", b"p", None, 0, 0, 0, False) for i in range(10)])
                asyncio.ensure_future(core.run(slow))
                while True:
                    try:
                        await asyncio.gather(core.queue_size(), core.result("t1"), core.enqueue("x", b"p"))
                    except tovik.TovikError:
                        pass
            asyncio.run(main())

        threading.Thread(target=serve, daemon=True).start()
        started.wait(20)
        time.sleep(0.1)
    """,
    # A loop left open with operations in flight that nobody awaits.
    "loop-left-open": """
        core = make_core()
        loop = asyncio.new_event_loop()
        asyncio.set_event_loop(loop)
        async def start():
            return [core.enqueue(f"t{i}", b"p") for i in range(200)] + [
                core.await_result("never", 30000) for _ in range(20)]
        pending = loop.run_until_complete(start())
        loop.run_until_complete(asyncio.sleep(0.01))
    """,
}


@pytest.mark.parametrize("body", EXITS.values(), ids=EXITS.keys())
def test_interpreter_exit_with_work_in_flight_is_clean(redis_url, body):
    for _ in range(3):
        assert_clean(run_script(body, redis_url))
