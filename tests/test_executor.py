"""The task-callback protocol: what the worker hands to the callback, how it
reads the value the awaitable produces, and what becomes of every failure
on the way.

Tasks run through real burst workers; outcomes are judged by the state that
finishing leaves in Redis and by the metrics row each task is counted under."""

import asyncio
import contextvars
import gc
import os
import re
import subprocess
import sys
import time

import pytest

from burst_worker import core_for, now_ms, run_worker

Q = "tovik:q"
LANE = "default"


def returning(outcomes):
    """A callback whose task `tid` produces outcomes[tid]."""

    async def job(tid):
        return outcomes[tid]

    return lambda tid, payload, tries, aborted: job(tid)


def counters(core):
    return {row[0]: row[2:6] for row in core.metrics()}


# ---- outcome codes ---------------------------------------------------------

DONE, RETRIED, FAILED, ABORTED = (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)

# task id (also its task name) -> (outcome value, metrics counters, how it is
# finished: "stored", "dead" or the retry delay in ms)
CODES = {
    "code-0": ((0, b"r0", 0), DONE, "stored"),
    "code-0-delay": ((0, b"r0d", 5000), DONE, "stored"),
    "code-1": ((1, b"r1", 0), FAILED, "stored"),
    "code-1-delay": ((1, b"r1d", 999), FAILED, "stored"),
    "code-2-delay": ((2, b"r2", 1500), RETRIED, 1500),
    "code-2-zero": ((2, b"r2z", 0), RETRIED, 1000),
    "code-2-negative": ((2, b"r2n", -5), RETRIED, 1000),
    "code-3": ((3, b"r3", 0), FAILED, "dead"),
    "code-4": ((4, b"r4", 0), ABORTED, "stored"),
    "code-7": ((7, b"r7", 0), FAILED, "stored"),
    "code-minus-1": ((-1, b"rm1", 0), FAILED, "stored"),
    "code-huge": ((2**40, b"rh", 0), FAILED, "stored"),
}


async def test_outcome_codes_choose_how_the_task_is_finished(redis_url, r):
    core = core_for(redis_url)
    for tid in CODES:
        await core.enqueue(tid, b"payload-" + tid.encode())
    outcomes = {tid: (*value, tid) for tid, (value, _, _) in CODES.items()}

    before = now_ms()
    await run_worker(core, returning(outcomes))
    after = now_ms()

    observed, expected, due = {}, {}, {}
    for tid, ((_, result, _), counts, finish) in CODES.items():
        retried = isinstance(finish, int)
        score = r.zscore(f"{Q}:queues:delayed:{LANE}", tid)
        observed[tid] = (counters(core).get(tid),
                         r.get(f"{Q}:task:results:{tid}"),
                         r.exists(f"{Q}:task:dead:{tid}"),
                         score is not None)
        expected[tid] = (counts, None if retried else result, int(finish == "dead"), retried)
        if retried:
            due[tid] = (score, finish)
    assert observed == expected
    for tid, (score, delay) in due.items():
        assert before + delay <= score <= after + delay, (tid, score - after)


# ---- outcome value shapes --------------------------------------------------


class Indexable:
    """Neither tuple nor list: answers indexing only, with no item 3."""

    def __getitem__(self, i):
        return (0, b"indexed", 0)[i]


# task id -> (outcome value, stored result, task name it is counted under)
READABLE = {
    "three-items": ((0, b"x3", 0), b"x3", ""),
    "int-name": ((0, b"xi", 0, 5), b"xi", ""),
    "list-bytearray": ([0, bytearray(b"\x00ba"), 0, "listed"], b"\x00ba", "listed"),
    "int-sequence": ((0, [104, 105], 0, "ints"), b"hi", "ints"),
    "extra-items": ((0, b"xe", 0, "extra", "ignored", None), b"xe", "extra"),
    "dict": ({0: 0, 1: b"xd", 2: 0, 3: "mapped"}, b"xd", "mapped"),
    "indexable": (Indexable(), b"indexed", ""),
}


async def test_every_indexable_outcome_value_is_read_by_position(redis_url, r):
    core = core_for(redis_url)
    for tid in READABLE:
        await core.enqueue(tid, b"p")
    await run_worker(core, returning({tid: v[0] for tid, v in READABLE.items()}))

    assert {tid: r.get(f"{Q}:task:results:{tid}") for tid in READABLE} == \
        {tid: v[1] for tid, v in READABLE.items()}
    done_by_name = {}
    for _, _, name in READABLE.values():
        done_by_name[name] = done_by_name.get(name, 0) + 1
    assert counters(core) == {name: (n, 0, 0, 0) for name, n in done_by_name.items()}


# ---- failures of the bridge ------------------------------------------------


async def _cancel_self():
    asyncio.current_task().cancel()
    await asyncio.sleep(10)


def _cancelled_future():
    fut = asyncio.get_running_loop().create_future()
    fut.cancel()
    return fut


async def _raise_boom():
    raise ValueError("boom")


async def _value(v):
    return v


def _raise_on_call():
    raise RuntimeError("refused on call")


UNREADABLE = "tovik executor returned an unreadable result: "

# task id -> (what the callback does, the ERROR message: exact when it is a
# tuple ("=", text), else its prefix)
EMPTY_FAILURES = {
    "str-result": (lambda: _value((0, "text", 0, "named")), UNREADABLE),
    "two-items": (lambda: _value((0, b"x")), UNREADABLE),
    "none": (lambda: _value(None), UNREADABLE),
    "text-code": (lambda: _value(("0", b"x", 0, "named")), UNREADABLE),
    "float-code": (lambda: _value((0.0, b"x", 0, "named")), UNREADABLE),
    "text-delay": (lambda: _value((0, b"x", "0", "named")), UNREADABLE),
    "raises": (_raise_boom, ("=", "tovik task raised: ValueError: boom")),
    "cancelled": (_cancel_self, "tovik task raised: CancelledError"),
    "cancelled-future": (_cancelled_future, "tovik task raised: CancelledError"),
    "not-awaitable": (lambda: 42, "tovik task raised: TypeError: "),
    "raises-on-call": (_raise_on_call, "tovik executor could not start task: "),
}


async def run_failure_table(url):
    """Runs every entry of EMPTY_FAILURES, in that order, then one healthy
    task; returns the core. Also the body of the logging child below."""
    core = core_for(url, concurrency=1)
    for tid in [*EMPTY_FAILURES, "healthy"]:
        await core.enqueue(tid, b"p")

    def callback(tid, payload, tries, aborted):
        if tid == "healthy":
            return _value((0, b"fine", 0, "healthy"))
        return EMPTY_FAILURES[tid][0]()

    await run_worker(core, callback)
    return core


async def test_bridge_failures_finish_the_task_as_the_empty_failure(redis_url, r):
    core = await run_failure_table(redis_url)

    results = {tid: r.get(f"{Q}:task:results:{tid}") for tid in EMPTY_FAILURES}
    assert results == dict.fromkeys(EMPTY_FAILURES, b"")
    assert r.get(f"{Q}:task:results:healthy") == b"fine"
    # The failure is final: nothing is retried or dead-lettered.
    assert r.zcard(f"{Q}:queues:delayed:{LANE}") == 0
    assert r.keys(f"{Q}:task:dead:*") == []
    assert r.keys(f"{Q}:task:data:*") == []
    assert counters(core) == {"": (0, 0, len(EMPTY_FAILURES), 0), "healthy": DONE}
    assert [row[1] for row in core.metrics()] == [LANE, LANE]


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) (\S+): (.*)$")

FAILURE_CHILD = """
import asyncio, sys
sys.path.insert(0, sys.argv[2])
import tovik, test_executor
tovik.init_logging(False)
asyncio.run(test_executor.run_failure_table(sys.argv[1]))
"""


def test_bridge_failures_log_one_error_each(redis_url):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), NO_COLOR="1")
    env.pop("TOVIK_LOG", None)
    child = subprocess.run([sys.executable, "-c", FAILURE_CHILD, redis_url, os.path.dirname(__file__)],
                           env=env, capture_output=True, text=True, timeout=45)
    assert child.returncode == 0, child.stderr
    errors = []
    for line in child.stderr.splitlines():
        m = LOG_LINE.match(line)
        assert m, line
        if m[1] == "ERROR":
            assert m[2] == "_tovik_core", line
            errors.append(m[3])

    # One consumer runs the tasks in enqueue order, so the records line up.
    assert len(errors) == len(EMPTY_FAILURES), child.stderr
    for (tid, (_, expected)), message in zip(EMPTY_FAILURES.items(), errors):
        if isinstance(expected, tuple):
            assert message == expected[1], tid
        else:
            assert message.startswith(expected), (tid, message)
    # The extraction error's own text follows the fixed prefix.
    assert all(len(m) > len(UNREADABLE) for m in errors if m.startswith(UNREADABLE))
    assert "refused on call" in errors[-1]


# ---- arguments and context -------------------------------------------------


async def test_callback_receives_id_payload_tries_and_abort_flag(redis_url, r):
    core = core_for(redis_url, concurrency=1)
    big = os.urandom(300_000)
    await core.enqueue("fresh", b"\x00\xffbinary")
    await core.enqueue("empty", b"")
    await core.enqueue("tâche-✓", big)
    await core.enqueue("picked-before", b"p")
    r.set(f"{Q}:task:retry:picked-before", 4)  # counts pickups, not failures
    await core.enqueue("flagged", b"p")
    r.set(f"{Q}:task:abort:flagged", 1)

    calls = []

    def callback(*args, **kwargs):
        calls.append((args, kwargs))
        return _value((0, b"", 0))

    await run_worker(core, callback)

    assert [c[1] for c in calls] == [{}] * 5
    args = [c[0] for c in calls]
    assert args == [
        ("fresh", b"\x00\xffbinary", 1, False),
        ("empty", b"", 1, False),
        ("tâche-✓", big, 1, False),
        ("picked-before", b"p", 5, False),
        ("flagged", b"p", 1, True),
    ]
    for tid, payload, tries, aborted in args:
        assert (type(tid), type(payload), type(tries), type(aborted)) == (str, bytes, int, bool)


VAR = contextvars.ContextVar("tovik_test_var", default="unset")


async def test_callback_and_task_see_the_context_captured_by_run(redis_url):
    core = core_for(redis_url, concurrency=1)
    for tid in ("first", "second"):
        await core.enqueue(tid, b"p")
    loop = asyncio.get_running_loop()
    seen = []

    async def job(tid):
        seen.append(("task", tid, VAR.get(), asyncio.get_running_loop() is loop))
        VAR.set(tid)  # in the task's own copy: the next task must not see it
        return (0, b"", 0)

    def callback(tid, payload, tries, aborted):
        seen.append(("call", tid, VAR.get()))
        return job(tid)

    VAR.set("captured")
    running = core.run(callback)
    VAR.set("changed after run")
    assert await asyncio.wait_for(running, 30) == ()

    assert seen == [
        ("call", "first", "captured"), ("task", "first", "captured", True),
        ("call", "second", "captured"), ("task", "second", "captured", True),
    ]
    assert VAR.get() == "changed after run"


@pytest.mark.parametrize("concurrency, peak", [(3, 3), (0, 1)])
async def test_awaitables_run_side_by_side_up_to_the_concurrency(redis_url, concurrency, peak):
    core = core_for(redis_url, concurrency=concurrency)
    for i in range(7):
        await core.enqueue(f"t{i}", b"p")
    active, highest = 0, 0

    async def job():
        nonlocal active, highest
        active += 1
        highest = max(highest, active)
        await asyncio.sleep(0.1)
        active -= 1
        return (0, b"", 0)

    await run_worker(core, lambda *a: job())
    assert highest == peak
    assert counters(core) == {"": (7, 0, 0, 0)}


async def test_callback_and_outcome_references_are_released(redis_url):
    core = core_for(redis_url)
    for i in range(5):
        await core.enqueue(f"t{i}", b"p")
    outcome = (0, b"r", 0, "n")

    async def job():
        return outcome

    def callback(*args):
        return job()

    outcome_refs, callback_refs = sys.getrefcount(outcome), sys.getrefcount(callback)
    await run_worker(core, callback)
    assert counters(core) == {"n": (5, 0, 0, 0)}
    # The worker's last copies may be dropped on a pool thread just after the
    # run resolves; such releases wait for the next completion on the loop.
    deadline = time.monotonic() + 3
    while sys.getrefcount(callback) != callback_refs and time.monotonic() < deadline:
        await core.queue_size()
        gc.collect()
    assert sys.getrefcount(callback) == callback_refs
    assert sys.getrefcount(outcome) == outcome_refs
