"""How a worker leaves each task in Redis: results and their index,
announcements, dead-letter records, retries, and tasks whose data is gone."""

import asyncio
import os
import re
import subprocess
import sys

import pytest
import redis as redis_py

import tovik

from burst_worker import core_for, now_ms, run_worker
from timing import eventually, scaled

pytestmark = pytest.mark.both_modes

Q = "tovik:q"
NO_EXPIRY_MS = 100_000_000_000


def returning(outcomes):
    calls = []

    async def job(tid):
        return outcomes[tid]

    def callback(tid, payload, tries, aborted):
        calls.append((tid, tries, aborted))
        return job(tid)

    callback.calls = calls
    return callback


class Announcements:
    """Messages on the result channels of the given task ids."""

    def __init__(self, r, *task_ids):
        self.ps = r.pubsub()
        self.ps.subscribe(*(f"{Q}:result:channel:{t}" for t in task_ids))
        confirmed = 0
        while confirmed < len(task_ids):
            msg = self.ps.get_message(timeout=2)
            assert msg is not None, "subscription not confirmed"
            confirmed += msg["type"] == "subscribe"

    def drain(self):
        out = []
        while (msg := self.ps.get_message(timeout=0.2)) is not None:
            out.append((msg["channel"].decode(), msg["data"]))
        self.ps.close()
        return out


def assert_left_the_worker(r, task_id, lane="default"):
    """The entry is acknowledged and deleted and the task no longer runs."""
    stream = f"{Q}:queues:{lane}"
    assert r.xlen(stream) == 0
    assert r.xpending(stream, "workers")["pending"] == 0
    assert not r.sismember(f"{Q}:index:running", task_id)


# ---- results ---------------------------------------------------------------


async def test_finished_entries_leave_the_stream_while_an_older_one_runs(redis_url, r):
    # Entries below the oldest running one go in bulk, those above it one
    # by one: neither kind may stay behind, nor may the running one go.
    core = core_for(redis_url, concurrency=4)
    await core.enqueue("slow", b"p")
    for n in range(300):
        await core.enqueue(f"t{n}", b"p")
    release = asyncio.Event()

    async def job(tid):
        if tid == "slow":
            await release.wait()
        return (0, b"r", 0)

    run = asyncio.ensure_future(core.run(lambda tid, payload, tries, aborted: job(tid)))
    stream = f"{Q}:queues:default"
    await eventually(lambda: r.zcard(f"{Q}:index:results") == 300, what="the quick jobs' results")
    assert [fields[b"task_id"] for _, fields in r.xrange(stream)] == [b"slow"]
    assert r.xpending(stream, "workers")["pending"] == 1
    release.set()
    assert await asyncio.wait_for(run, scaled(30)) == ()
    assert r.xlen(stream) == 0
    assert r.zcard(f"{Q}:index:results") == 301


@pytest.mark.standalone_only
async def test_results_are_announced_to_pattern_subscribers(redis_url, r):
    # Announcements go only where someone listens; a pattern listens to
    # every channel it matches.
    core = core_for(redis_url)
    for tid in ("a", "b"):
        await core.enqueue(tid, b"p")
    ps = r.pubsub()
    ps.psubscribe(f"{Q}:result:channel:*")
    assert ps.get_message(timeout=2)["type"] == "psubscribe"
    await run_worker(core, returning({"a": (0, b"r", 0), "b": (0, b"r", 0)}))
    heard = []
    while (msg := ps.get_message(timeout=0.5)) is not None:
        heard.append(msg["data"])
    ps.close()
    assert sorted(heard) == [b"a", b"b"]


@pytest.mark.parametrize("ttl", [300_000, 1500, -1, -7, 0])
async def test_result_is_kept_per_result_ttl_and_always_announced(redis_url, r, ttl):
    core = core_for(redis_url, result_ttl_ms=ttl)
    await core.enqueue("t", b"payload")
    r.set(f"{Q}:task:abort:other", 1)  # another task's marker is not touched
    heard = Announcements(r, "t")

    before = now_ms()
    await run_worker(core, returning({"t": (0, b"\x00\xffresult", 0)}))
    after = now_ms()

    score = r.zscore(f"{Q}:index:results", "t")
    if ttl > 0:
        assert r.get(f"{Q}:task:results:t") == b"\x00\xffresult"
        assert ttl - 2000 < r.pttl(f"{Q}:task:results:t") <= ttl
        assert before + ttl <= score <= after + ttl
    elif ttl < 0:
        assert r.get(f"{Q}:task:results:t") == b"\x00\xffresult"
        assert r.pttl(f"{Q}:task:results:t") == -1
        assert before + NO_EXPIRY_MS <= score <= after + NO_EXPIRY_MS
    else:
        assert r.exists(f"{Q}:task:results:t") == 0
        assert r.zcard(f"{Q}:index:results") == 0
    assert heard.drain() == [(f"{Q}:result:channel:t", b"t")]
    assert sorted(r.keys(f"{Q}:task:*")) == [f"{Q}:task:abort:other".encode()] + (
        [b"tovik:q:task:results:t"] if ttl else [])
    assert_left_the_worker(r, "t")


async def test_every_final_kind_completes_and_only_dead_is_dead_lettered(redis_url, r):
    core = core_for(redis_url, priorities=["low", "high"])
    outcomes = {
        "done": (0, b"ok", 0),
        "failed": (1, b"\x00why", 0),
        "aborted": (4, b"stop", 0),
        "dead": (3, b"\xffgone", 0),
        "dead-empty": (3, b"", 0),
    }
    for tid in outcomes:
        await core.enqueue(tid, b"payload-" + tid.encode(), priority="low")
    r.set(f"{Q}:task:abort:aborted", 1)
    heard = Announcements(r, *outcomes)

    before = now_ms()
    await run_worker(core, returning(outcomes))
    after = now_ms()

    assert {tid: r.get(f"{Q}:task:results:{tid}") for tid in outcomes} == \
        {tid: v[1] for tid, v in outcomes.items()}
    assert sorted(heard.drain()) == sorted((f"{Q}:result:channel:{t}", t.encode()) for t in outcomes)
    assert sorted(r.keys(f"{Q}:task:dead:*")) == [b"tovik:q:task:dead:dead", b"tovik:q:task:dead:dead-empty"]
    for tid in ("dead", "dead-empty"):
        record = r.hgetall(f"{Q}:task:dead:{tid}")
        assert list(record.items()) == [
            (b"payload", b"payload-" + tid.encode()),
            (b"result", outcomes[tid][1]),
            (b"priority", b"low"),
        ]
    dead_index = dict(r.zrange(f"{Q}:index:dead", 0, -1, withscores=True))
    assert sorted(dead_index) == [b"dead", b"dead-empty"]
    assert all(before <= score <= after for score in dead_index.values())
    assert r.keys(f"{Q}:task:data:*") == r.keys(f"{Q}:task:retry:*") == r.keys(f"{Q}:task:abort:*") == []
    assert_left_the_worker(r, "done", lane="low")


async def test_abort_marker_reaches_the_callback_and_is_deleted_at_the_finish(redis_url, r):
    core = core_for(redis_url)
    await core.enqueue("t", b"p")
    r.set(f"{Q}:task:abort:t", 1)
    callback = returning({"t": (4, b"aborted", 0)})

    await run_worker(core, callback)

    assert callback.calls == [("t", 1, True)]
    assert r.exists(f"{Q}:task:abort:t") == 0
    assert r.get(f"{Q}:task:results:t") == b"aborted"
    assert [row[2:6] for row in core.metrics()] == [(0, 0, 0, 1)]


async def test_interrupted_task_goes_back_to_its_stream_as_if_never_picked_up(redis_url, r):
    core = core_for(redis_url)
    await core.enqueue("t", b"p", priority="default")
    r.set(f"{Q}:task:abort:t", b"why")

    async def interrupted():
        return (5, b"ignored", 0, "job")

    def callback(tid, payload, tries, aborted):
        core.stop()
        return interrupted()

    await run_worker(core, callback)

    stream = f"{Q}:queues:default"
    assert [fields[b"task_id"] for _, fields in r.xrange(stream)] == [b"t"]
    assert r.xpending(stream, "workers")["pending"] == 0
    assert not r.sismember(f"{Q}:index:running", "t")
    assert r.get(f"{Q}:task:retry:t") == b"0"
    assert r.get(f"{Q}:task:data:t") == b"p"
    assert r.get(f"{Q}:task:abort:t") == b"why"
    assert r.exists(f"{Q}:task:results:t") == 0
    assert core.metrics() == []

    again = returning({"t": (0, b"ok", 0)})
    await run_worker(core_for(redis_url), again)
    assert again.calls == [("t", 1, True)]
    assert r.get(f"{Q}:task:results:t") == b"ok"


# ---- retries ---------------------------------------------------------------


def assert_waits_in_delayed_set(r, task_id, low, high, payload=b"p"):
    score = r.zscore(f"{Q}:queues:delayed:default", task_id)
    assert score is not None and low <= score <= high, (score, low, high)
    assert r.get(f"{Q}:task:data:{task_id}") == payload
    assert r.exists(f"{Q}:task:results:{task_id}") == 0
    assert_left_the_worker(r, task_id)


async def test_retry_backs_off_by_the_square_of_the_tries(redis_url, r):
    await core_for(redis_url).enqueue("t", b"p")
    heard = Announcements(r, "t")
    seen_tries = []

    for expected_delay in (1000, 4000):
        async def job(tries):
            seen_tries.append(tries)
            return (2, b"again", 0)

        before = now_ms()
        # A fresh object per run: a burst run leaves its object stopped.
        await run_worker(core_for(redis_url), lambda tid, payload, tries, aborted: job(tries))
        after = now_ms()
        assert_waits_in_delayed_set(r, "t", before + expected_delay, after + expected_delay)
        assert r.get(f"{Q}:task:retry:t") == str(len(seen_tries)).encode()
        r.zadd(f"{Q}:queues:delayed:default", {"t": 0})  # due at once

    await run_worker(core_for(redis_url), returning({"t": (0, b"done", 0)}))
    assert seen_tries == [1, 2]
    # Retries are not announced; only the final outcome is.
    assert heard.drain() == [(f"{Q}:result:channel:t", b"t")]
    assert r.get(f"{Q}:task:results:t") == b"done"
    assert r.exists(f"{Q}:task:retry:t", f"{Q}:task:data:t") == 0
    assert r.zcard(f"{Q}:queues:delayed:default") == 0


@pytest.mark.parametrize("delay_ms", [2500, 3_600_000])
async def test_retry_after_waits_the_given_delay(redis_url, r, delay_ms):
    core = core_for(redis_url)
    await core.enqueue("t", b"p")
    r.set(f"{Q}:task:retry:t", 6)  # the delay, not the tries, sets the due time

    before = now_ms()
    await run_worker(core, returning({"t": (2, b"", delay_ms)}))
    after = now_ms()

    assert_waits_in_delayed_set(r, "t", before + delay_ms, after + delay_ms)
    assert r.get(f"{Q}:task:retry:t") == b"7"


# ---- tasks whose data is gone ----------------------------------------------


async def expired_and_kept(url, r):
    """One task whose data expired before pickup, then one that runs."""
    core = core_for(url, concurrency=1)
    await core.enqueue("gone", b"p", expire_ms=1)
    await core.enqueue("kept", b"p")
    r.set(f"{Q}:task:abort:gone", 1)
    while r.exists(f"{Q}:task:data:gone"):
        await asyncio.sleep(0.005)
    callback = returning({"kept": (0, b"ok", 0, "kept")})
    await run_worker(core, callback)
    return core, callback


async def aborted_and_kept(url, r):
    """One task aborted while it waited in its stream, then one that runs."""
    core = core_for(url, concurrency=1)
    await core.enqueue("gone", b"p")
    await core.enqueue("kept", b"p")
    assert await core.abort("gone", b"stopped") is True
    callback = returning({"kept": (0, b"ok", 0, "kept")})
    await run_worker(core, callback)
    return core, callback


async def test_task_whose_data_expired_is_discarded_without_running(redis_url, r):
    heard = Announcements(r, "gone", "kept")
    core, callback = await expired_and_kept(redis_url, r)

    assert callback.calls == [("kept", 1, False)]
    assert r.exists(f"{Q}:task:results:gone", f"{Q}:task:retry:gone", f"{Q}:task:abort:gone") == 0
    assert r.zscore(f"{Q}:index:results", "gone") is None
    assert heard.drain() == [(f"{Q}:result:channel:kept", b"kept")]
    assert [row[:3] for row in core.metrics()] == [("kept", "default", 1)]
    assert_left_the_worker(r, "gone")


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) (\S+): (.*)$")


def child_log(script, *args):
    """Runs `script` in a child that logs to stderr; returns its records as
    (level, target, message) triples."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), NO_COLOR="1")
    env.pop("TOVIK_LOG", None)
    child = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__), *args],
                           env=env, capture_output=True, text=True, timeout=45)
    assert child.returncode == 0, child.stderr
    records = []
    for line in child.stderr.splitlines():
        m = LOG_LINE.match(line)
        assert m, line
        records.append((m[1].strip(), m[2], m[3]))
    return records


GONE_CHILD = """
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import redis, tovik, test_finishing
tovik.init_logging(True)
asyncio.run(getattr(test_finishing, sys.argv[4])(sys.argv[2], redis.Redis(port=int(sys.argv[3]))))
"""


@pytest.mark.parametrize("scenario, record", [
    ("expired_and_kept", ("WARN", "_tovik_core::worker", "tovik task gone expired before running")),
    # Its abort finished it; dropping the entry is routine, not a warning.
    ("aborted_and_kept", ("DEBUG", "_tovik_core::worker", "tovik task gone was finished before it ran, dropped")),
])
def test_task_gone_before_its_pickup_is_logged_for_what_it_is(redis_url, redis_server, scenario, record):
    records = child_log(GONE_CHILD, redis_url, str(redis_server.port), scenario)
    about = [rec for rec in records if rec[0] in ("WARN", "ERROR") or rec[2].startswith("tovik task gone")]
    assert about == [record]


# ---- a finishing transaction that the server refuses -------------------------

REFUSED_CHILD = """
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import redis, tovik
tovik.init_logging(False)
r = redis.Redis(port=int(sys.argv[3]))

async def main():
    core = tovik.core.TovikCore({"redis_url": sys.argv[2], "queue_name": "q", "burst": True,
                                 "poll_block_ms": 100, "worker_id": "w1"})
    await core.enqueue("t", b"p")

    async def job():
        # XACK refused inside MULTI makes the server discard the whole
        # transaction at EXEC.
        r.execute_command("ACL", "SETUSER", "default", "-xack")
        return (0, b"never stored", 0)

    await core.run(lambda *a: job())

asyncio.run(main())
"""


def test_refused_finish_is_logged_and_leaves_the_task_pending(own_redis):
    own_redis.start()
    records = child_log(REFUSED_CHILD, own_redis.url, str(own_redis.port))
    errors = [rec for rec in records if rec[0] in ("WARN", "ERROR")]
    assert len(errors) == 1, records
    level, target, message = errors[0]
    assert (level, target) == ("ERROR", "_tovik_core::worker")
    assert message.startswith("tovik failed to finalize t: ") and len(message) > len("tovik failed to finalize t: ")

    r = redis_py.Redis(port=own_redis.port)
    try:
        pending = r.xpending(f"{Q}:queues:default", "workers")
        assert pending["pending"] == 1
        assert pending["consumers"] == [{"name": b"w1", "pending": 1}]
        assert r.sismember(f"{Q}:index:running", "t")
        assert r.get(f"{Q}:task:data:t") == b"p"
        assert r.get(f"{Q}:task:retry:t") == b"1"
        assert r.exists(f"{Q}:task:results:t") == 0
        assert r.zcard(f"{Q}:index:results") == 0
    finally:
        r.close()


async def test_refused_finish_does_not_hold_back_the_next_tasks_pickup(own_redis):
    # With the next message already fetched, its pickup travels behind the
    # finishing transaction of the task before; the server refusing that
    # transaction must leave the next task to run and finish normally.
    own_redis.start()
    r = redis_py.Redis(port=own_redis.port)
    try:
        core = tovik.core.TovikCore({"redis_url": own_redis.url, "queue_name": "q", "burst": True,
                                     "poll_block_ms": 100, "worker_id": "w1", "concurrency": 1,
                                     "prefetch": 2})
        await core.enqueue("t1", b"first")
        await core.enqueue("t2", b"second")
        seen = []

        async def job(task_id, payload, tries, aborted):
            seen.append(task_id)
            # XACK refused while queued makes EXEC discard the finishing of
            # t1; t2 lets it through again.
            r.execute_command("ACL", "SETUSER", "default", "-xack" if task_id == "t1" else "+xack")
            return (0, payload, 0)

        await asyncio.wait_for(core.run(job), 10)
        assert seen == ["t1", "t2"]
        assert r.get(f"{Q}:task:results:t2") == b"second"
        assert r.exists(f"{Q}:task:results:t1") == 0
        assert r.sismember(f"{Q}:index:running", "t1") and not r.sismember(f"{Q}:index:running", "t2")
        pending = r.xpending(f"{Q}:queues:default", "workers")
        assert pending["pending"] == 1
    finally:
        r.execute_command("ACL", "SETUSER", "default", "+xack")
        r.close()


PARTIAL_CHILD = """
import asyncio, sys
sys.path.insert(0, sys.argv[1])
import redis, tovik
tovik.init_logging(False)
r = redis.Redis(port=int(sys.argv[3]))

async def main():
    core = tovik.core.TovikCore({"redis_url": sys.argv[2], "queue_name": "q", "burst": True,
                                 "poll_block_ms": 100, "worker_id": "w1", "concurrency": 1})
    await core.enqueue("t1", b"p1")
    await core.enqueue("t2", b"p2")

    async def job(task_id):
        if task_id == "t1":
            # Fails at run time inside the transaction; the rest applies.
            r.set("tovik:q:index:results", "not a sorted set")
            return (0, b"one", 0)
        r.delete("tovik:q:index:results")
        r.set("tovik:q:task:dead:t2", "not a hash")
        return (3, b"two", 0)

    await core.run(lambda t, *a: job(t))

asyncio.run(main())
"""


def test_finish_applied_in_part_is_logged_and_counted(own_redis):
    own_redis.start()
    records = child_log(PARTIAL_CHILD, own_redis.url, str(own_redis.port))
    errors = [rec for rec in records if rec[0] in ("WARN", "ERROR")]
    # The results index of the wrong type refuses t1's ZADD alone; the old
    # value under t2's dead-letter key does not stand in the way of its record.
    assert len(errors) == 1, records
    level, target, message = errors[0]
    assert (level, target) == ("ERROR", "_tovik_core::worker")
    assert message.startswith("tovik finished t1 only in part: ZADD: WRONGTYPE "), message
    assert message.endswith(" partial_finishes=1"), message

    r = redis_py.Redis(port=own_redis.port)
    try:
        assert r.get(f"{Q}:task:results:t1") == b"one"
        assert r.hgetall(f"{Q}:task:dead:t2") == {b"payload": b"p2", b"result": b"two", b"priority": b"default"}
        assert r.zscore(f"{Q}:index:results", "t2") is not None
        assert r.xpending(f"{Q}:queues:default", "workers")["pending"] == 0
        assert r.scard(f"{Q}:index:running") == 0
    finally:
        r.close()
