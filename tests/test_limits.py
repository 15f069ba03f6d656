"""Run limits across every worker of a queue: rate limits, per-key
concurrency and debounced enqueues. A job over a limit must neither start
nor spend a try, must not hold up the lane's other tasks, and every path
that ends or gives back a run must give back its slot, once."""

import asyncio
import json
import os
import re
import signal
import time
from datetime import timedelta
from pathlib import Path

import pytest
from click.testing import CliRunner

import tovik
from tovik._cli import cli
from cores import core_for
from test_ops_dashboard import client_for
from test_worker_lifecycle import child_config, spawn_worker
from test_worker_faults import Recorder, read_runs
from timing import eventually
from tovik.testing import running_worker

pytestmark = pytest.mark.both_modes


def limit_keys(r, prefix):
    """The keys the limits leave behind once every job has ended: only the
    rate logs (they expire with their window) and the limits registry."""
    return sorted(k.decode() for k in r.keys(f"{prefix}:limit:*") + r.keys(f"{prefix}:task:limits:*")
                  if b":limit:rate:" not in k)


class Runs:
    """What the tasks of a test saw: when each run started and ended, the
    runs of each key at once, and the try each run was."""

    def __init__(self):
        self.starts, self.tries, self.order = [], [], []
        self.now, self.peak = {}, {}

    def enter(self, key, label):
        self.starts.append(time.monotonic())
        self.tries.append(tovik.current_job().tries)
        self.order.append(label)
        self.now[key] = self.now.get(key, 0) + 1
        self.peak[key] = max(self.peak.get(key, 0), self.now[key])

    def leave(self, key):
        self.now[key] -= 1


@pytest.mark.parametrize("most", [1, 2])
async def test_a_concurrency_key_bounds_the_jobs_of_one_key_not_the_others(redis_url, r, most):
    queue = tovik.Queue("k", url=redis_url)
    runs = Runs()

    @queue.task(concurrency_key="customer", max_concurrency=most)
    async def bill(customer: str, n: int) -> int:
        runs.enter(customer, n)
        await asyncio.sleep(0.05)
        runs.leave(customer)
        return n

    # The key can also be a function of the arguments, computed at enqueue.
    @queue.task(concurrency_key=lambda order: order["customer"], max_concurrency=most)
    async def ship(order: dict) -> None:
        runs.enter(order["customer"], "ship")
        await asyncio.sleep(0.05)
        runs.leave(order["customer"])

    jobs = [await bill.enqueue("a" if i % 4 else "b", i) for i in range(12)]
    # A batch carries each job's key as well.
    jobs += await queue.enqueue_many([ship.call({"customer": "a"}) for _ in range(2)])
    async with running_worker(queue, concurrency=16):
        assert [await j.result(timeout=20) for j in jobs] == [*range(12), None, None]
    # Both keys ran side by side, each within its bound; no run spent a
    # try waiting for a slot.
    assert runs.peak == {"a": most, "b": most}
    assert runs.tries == [1] * 14
    assert limit_keys(r, "tovik:k") == []


async def test_a_rate_limit_holds_across_workers_and_lets_other_tasks_pass(redis_url, r):
    queues = [tovik.Queue("rl", url=redis_url) for _ in range(2)]
    runs = Runs()
    for queue in queues:
        @queue.task(name="limited", rate_limit=(3, timedelta(milliseconds=600)))
        async def limited(n: int) -> int:
            runs.enter("limited", n)
            runs.leave("limited")
            return n

        @queue.task(name="plain")
        async def plain(n: int) -> int:
            runs.enter("plain", f"plain{n}")
            runs.leave("plain")
            return n

    limited, plain = queues[0].tasks["limited"], queues[0].tasks["plain"]
    slow = [await limited.enqueue(i) for i in range(9)]
    # Behind the limited jobs in the same lane.
    fast = [await plain.enqueue(i) for i in range(4)]
    async with running_worker(queues[0], concurrency=4), running_worker(queues[1], concurrency=4):
        assert [await j.result(timeout=20) for j in fast] == list(range(4))
        assert [await j.result(timeout=20) for j in slow] == list(range(9))
    starts = [t for t, label in zip(runs.starts, runs.order) if isinstance(label, int)]
    # No four starts within one window (allowing for the time a run takes
    # to reach its task), no try spent waiting, and the plain jobs ran
    # before the limited ones could all start.
    assert min(b - a for a, b in zip(starts, starts[3:])) > 0.45
    assert runs.tries == [1] * 13
    last_limited = max(i for i, label in enumerate(runs.order) if isinstance(label, int))
    assert runs.order.index("plain3") < last_limited
    assert limit_keys(r, "tovik:rl") == []


def keyed_queue(url, runs, gate):
    queue = tovik.Queue("ks", url=url, idle_timeout=2)

    @queue.task(concurrency_key="key", retries=1, backoff=0.05, timeout=0.5)
    async def job(key: str, mode: str) -> str:
        runs.enter(key, mode)
        try:
            first = runs.order.count(mode) == 1
            if mode == "retry" and first or mode == "dead":
                raise ValueError(mode)
            # A timeout on every try; an abort or a shutdown on the first.
            if mode == "timeout" or mode in ("abort", "shutdown") and first:
                gate.set()
                await asyncio.sleep(30)
            return mode
        finally:
            runs.leave(key)

    return queue, job


@pytest.mark.parametrize("mode", ["retry", "dead", "timeout", "abort", "shutdown"])
async def test_every_end_of_a_run_gives_its_slot_to_the_next_job(redis_url, r, mode):
    runs, gate = Runs(), asyncio.Event()
    queue, job = keyed_queue(redis_url, runs, gate)
    ending = {"retry": tovik.Status.DONE, "dead": tovik.Status.DEAD, "timeout": tovik.Status.DEAD,
              "abort": tovik.Status.ABORTED, "shutdown": tovik.Status.DONE}[mode]

    async def ended():
        return await first.status() == ending

    first = await job.enqueue("k", mode)
    second = await job.enqueue("k", "next")
    async with running_worker(queue, concurrency=4, shutdown_timeout=0.2):
        if mode == "abort":
            await asyncio.wait_for(gate.wait(), 10)
            await first.abort("stop")
        if mode == "shutdown":
            await asyncio.wait_for(gate.wait(), 10)
        else:
            assert await second.result(timeout=20) == "next"
            await eventually(ended, timeout=20)
    if mode == "shutdown":
        # Put back unrun, its slot given back: the next worker runs both.
        assert r.smembers("tovik:ks:limit:slots:k") == set()
        async with running_worker(queue, concurrency=4):
            assert await first.result(timeout=20) == "shutdown"
            assert await second.result(timeout=20) == "next"
    # The second job only ever ran alone.
    assert runs.peak == {"k": 1}
    assert "next" in runs.order
    assert limit_keys(r, "tovik:ks") == []


async def test_a_job_aborted_while_it_waits_for_a_slot_passes_its_turn(redis_url, r):
    queue = tovik.Queue("ka", url=redis_url)
    started, release, ran = asyncio.Event(), asyncio.Event(), []

    @queue.task(concurrency_key="key")
    async def hold(key: str, label: str) -> str:
        ran.append(label)
        if label == "holder":
            started.set()
            await release.wait()
        return label

    holder = await hold.enqueue("k", "holder")
    async with running_worker(queue, concurrency=4):
        await asyncio.wait_for(started.wait(), 10)
        aborted = await hold.enqueue("k", "gone")
        last = await hold.enqueue("k", "last")
        await eventually(lambda: r.llen("tovik:ka:limit:slot-wait:k") == 2)
        assert await aborted.abort("not wanted") is True
        # Its descriptor went with it; its place in line is skipped when
        # the slot frees.
        assert r.exists(f"tovik:ka:task:limits:{aborted.id}") == 0
        release.set()
        assert await holder.result(timeout=10) == "holder"
        assert await last.result(timeout=10) == "last"
    assert ran == ["holder", "last"]
    assert limit_keys(r, "tovik:ka") == []


async def test_a_replayed_dead_job_keeps_its_limits(redis_url, r):
    queue = tovik.Queue("kd", url=redis_url)

    @queue.task(name="fail", concurrency_key="key")
    async def fail(key: str) -> None:
        raise ValueError(key)

    job = await fail.enqueue("k")
    async with running_worker(queue, concurrency=2):
        with pytest.raises(tovik.TaskFailed):
            await job.result(timeout=10)
    limits = f"tovik:kd:task:limits:{job.id}"
    assert r.exists(limits) == 0
    assert await queue.replay(job.id) is True
    assert json.loads(r.get(limits)) == {"task": "fail", "key": "k", "max": 1}
    async with running_worker(queue, concurrency=2):
        with pytest.raises(tovik.TaskFailed):
            await job.result(timeout=10)
    assert limit_keys(r, "tovik:kd") == []


@pytest.mark.parametrize("given_back_by", ["release", "reclaim"])
async def test_a_killed_workers_slot_comes_back_with_its_job(redis_url, r, given_back_by):
    # The limits live on the server: a bare core worker honours what the
    # enqueuer wrote.
    prefix = "tovik:q"
    enqueuer = core_for(redis_url)
    limits = json.dumps({"task": "t", "key": "k", "max": 1})
    assert await enqueuer.enqueue_many([(i, b"30", None, 0, 0, 0, True, limits) for i in ("held", "waiting")])
    proc = spawn_worker(child_config(redis_url, worker_id="doomed", concurrency=2, idle_timeout_ms=500))
    try:
        [held] = await read_runs(proc, 1)
        await eventually(lambda: r.llen(f"{prefix}:limit:slot-wait:k") == 1)
    finally:
        os.kill(proc.pid, signal.SIGKILL)
        proc.communicate(timeout=10)
    waiting = "waiting" if held == "held" else "held"
    assert r.smembers(f"{prefix}:limit:slots:k") == {held.encode()}

    if given_back_by == "release":
        # What a supervisor does when it sees the process die: the slot is
        # free at once and the waiting job is back in its lane; a second
        # release gives nothing back twice.
        assert await enqueuer.release_worker("doomed", "killed by SIGKILL") == (1, 1)
        assert r.smembers(f"{prefix}:limit:slots:k") == set()
        assert r.llen(f"{prefix}:limit:slot-wait:k") == 0
        assert await enqueuer.release_worker("doomed") == (0, 0)
        assert r.smembers(f"{prefix}:limit:slots:k") == set()
    rescuer = core_for(redis_url, worker_id="rescuer", concurrency=4, idle_timeout_ms=500)
    tasks = Recorder()
    run = asyncio.ensure_future(rescuer.run(tasks))
    try:
        await eventually(lambda: len(tasks.runs) == 2 and r.scard(f"{prefix}:index:running") == 0, timeout=10)
    finally:
        rescuer.stop()
    assert await asyncio.wait_for(run, 5) == ()
    # The held job took its slot along when it was taken over; the waiting
    # one spent no try while it waited.
    assert tasks.runs == {held: 2, waiting: 1}
    assert limit_keys(r, prefix) == []


async def test_debounced_enqueues_run_once_with_the_last_arguments(redis_url, r):
    queue = tovik.Queue("db", url=redis_url)
    runs, gate, release = [], asyncio.Event(), asyncio.Event()

    @queue.task
    async def reindex(doc: str, version: int) -> int:
        runs.append(version)
        if version == 3:
            gate.set()
            await release.wait()
        return version

    debounced = reindex.options(id="doc-1", debounce=0.3)
    first = await debounced.enqueue("doc-1", 1)
    await debounced.enqueue("doc-1", 2)
    pushed_at = time.time()
    third = await debounced.enqueue("doc-1", 3)
    assert first.id == third.id == "doc-1"
    assert await third.status() == tovik.Status.SCHEDULED
    # Its start moved to a window after the last enqueue.
    assert r.zscore("tovik:db:queues:delayed:default", "doc-1") >= pushed_at * 1000 + 300 - 5
    async with running_worker(queue, concurrency=4):
        await asyncio.wait_for(gate.wait(), 10)
        # Started: the next enqueue makes a new job, which the following
        # ones join.
        fourth = await debounced.enqueue("doc-1", 4)
        fifth = await debounced.enqueue("doc-1", 5)
        assert fourth.id == fifth.id != "doc-1"
        release.set()
        assert await third.result(timeout=10) == 3
        assert await fifth.result(timeout=10) == 5
        # Once both ended, the id names the next job again.
        again = await debounced.enqueue("doc-1", 6)
        assert again.id == "doc-1"
        assert await again.result(timeout=10) == 6
    assert runs == [3, 5, 6]


async def test_status_shows_each_limits_use_and_waiting_jobs(redis_url, r):
    queue = tovik.Queue("st", url=redis_url)
    gate = asyncio.Event()

    @queue.task(concurrency_key="key")
    async def hold(key: str) -> None:
        await gate.wait()

    @queue.task(name="hourly", rate_limit="1/h")
    async def hourly() -> None:
        pass

    jobs = [await hold.enqueue("k") for _ in range(3)] + [await hourly.enqueue() for _ in range(2)]

    def status(*extra):
        return CliRunner().invoke(cli, ["status", "--url", redis_url, "--queue", "st", *extra])

    async with running_worker(queue, concurrency=4):
        await eventually(lambda: r.llen("tovik:st:limit:slot-wait:k") == 2
                         and r.zcard("tovik:st:limit:rate-wait:hourly") == 1)
        shown = await asyncio.to_thread(status, "--json")
        assert shown.exit_code == 0, shown.output
        assert json.loads(shown.stdout)["limits"] == [
            {"kind": "concurrency", "name": "k", "limit": 1, "window_ms": 0, "used": 1, "waiting": 2},
            {"kind": "rate", "name": "hourly", "limit": 1, "window_ms": 3600000, "used": 1, "waiting": 1},
        ]
        table = (await asyncio.to_thread(status)).stdout
        assert "Limits" in table and "1 per 3600 s" in table and "1 at once" in table

        def dashboard():
            with client_for(queue) as client:
                return client.get("/live").text

        page = await asyncio.to_thread(dashboard)
        assert re.search(r'<table id="limits">.*<td>concurrency</td><td>k</td><td>1 at once</td><td>1</td><td>2</td>',
                         page, re.S)
        gate.set()
        for job in jobs[:3]:
            await job.result(timeout=10)
    # A key with nothing held and nothing waiting is no longer listed.
    assert [row[0] for row in await queue.runtime.core.limit_uses()] == ["rate:hourly"]


async def test_cron_ticks_of_a_limited_task_carry_its_limits(redis_url, r):
    queue = tovik.Queue("cl", url=redis_url)

    @queue.cron(every=timedelta(minutes=5), kwargs={"account": "acme"})
    @queue.task(name="report", concurrency_key="account")
    async def report(account: str) -> None:
        pass

    async with running_worker(queue, concurrency=2):
        [key] = await eventually(lambda: r.keys("tovik:cl:task:limits:cron:*"))
    assert json.loads(r.get(key.decode())) == {"task": "report", "key": "acme", "max": 1}


def test_the_guides_rate_limit_example_runs_as_written(redis_url, r, monkeypatch):
    guide = (Path(__file__).resolve().parent.parent / "docs" / "guide.md").read_text()
    section = guide[guide.index("### Rate limits"):]
    code = section[section.index("```python") + len("```python"):section.index("```\n", 10)]
    monkeypatch.setenv("TOVIK_URL", redis_url)
    exec(compile(code, "guide.md", "exec"), {"__name__": "guide"})
    # Enqueued with their limits, for whichever workers run them.
    assert r.xlen("tovik:mail:queues:default") == 1000
    assert len(r.keys("tovik:mail:task:limits:*")) == 1000


@pytest.mark.parametrize("declare, error", [
    (dict(rate_limit="100/x"), ValueError),
    (dict(rate_limit=(0, 1)), ValueError),
    (dict(rate_limit=(5, timedelta(0))), ValueError),
    (dict(rate_limit=5), TypeError),
    (dict(concurrency_key="nope"), ValueError),
    (dict(concurrency_key="key", max_concurrency=0), ValueError),
    (dict(max_concurrency=2), TypeError),
    (dict(concurrency_key=3), TypeError),
])
def test_limits_refuse_bad_settings_at_declaration(declare, error):
    queue = tovik.Queue("bad", url="redis://127.0.0.1:1")
    with pytest.raises(error):
        @queue.task(**declare)
        async def task(key: str) -> None:
            pass


@pytest.mark.parametrize("options, error", [
    (dict(debounce=1), TypeError),                      # no id
    (dict(debounce=1, id="x", delay=1), TypeError),     # the window sets the start
    (dict(debounce=0, id="x"), ValueError),
    (dict(debounce=-1, id="x"), ValueError),
])
def test_debounce_refuses_options_it_cannot_keep(options, error):
    queue = tovik.Queue("bad", url="redis://127.0.0.1:1")

    @queue.task
    async def task() -> None:
        pass

    with pytest.raises(error):
        task.options(**options)
    with pytest.raises(TypeError, match="batch"):
        task.options(debounce=1, id="x").call()
