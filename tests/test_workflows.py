"""Workflows end to end: chains, groups and fan-ins against real servers,
and what must not break them: failures, retries, dead letters and replays,
aborts, concurrent finishing, a killed worker and a restarted Redis."""

import asyncio
import json
import os
import re
import signal
import subprocess
import sys

import pytest

import tovik
from tovik.testing import run_burst, running_worker
from timing import eventually
from workflow_app import Runs, make_queue

pytestmark = pytest.mark.both_modes

FLOW = "tovik:wf:flow:"


def flow_keys(r, workflow_id):
    return sorted(k.decode() for k in r.keys(f"{FLOW}{workflow_id}*"))


@pytest.fixture
def runs():
    return Runs()


@pytest.fixture
def queue(redis_url, runs):
    return make_queue(redis_url, runs)


def tasks(queue):
    """The queue's tasks by their functions' own names."""
    return {name.rpartition(".")[2]: task for name, task in queue.tasks.items()}


# ---- the shapes ----------------------------------------------------------------


@pytest.mark.parametrize("serializer", ["json", "msgpack", "pickle"])
async def test_a_chain_hands_each_result_to_the_next_step(redis_url, runs, serializer):
    queue = make_queue(redis_url, runs, serializer=serializer)
    t = tasks(queue)
    job = await tovik.chain(t["fetch"].call("u"), t["parse"].then(upper=True), t["store"].then(bucket="b")).enqueue()
    await run_burst(queue)
    assert await job.result(timeout=5) == "b:<U>|u"
    assert dict(runs) == {"fetch": 1, "parse": 1, "store": 1}


async def test_a_fan_in_gets_the_members_results_in_member_order(queue, runs, r):
    t = tasks(queue)
    # The first members finish last: order is the members', not the ends'.
    members = [t["square"].call(n, pause=0.05 * (5 - n) if n < 5 else 0) for n in range(12)]
    job = await tovik.group(members).then(t["gather"].then(label="squares ")).enqueue()
    await run_burst(queue, concurrency=12)
    assert await job.result(timeout=5) == f"squares {[n * n for n in range(12)]}"
    assert runs["gather"] == 1
    # Over: the records go with the results.
    keys = flow_keys(r, job.workflow_id)
    assert keys and all(0 < r.pttl(k) <= 300_000 for k in keys)


async def test_a_group_alone_gives_its_members_jobs(queue):
    t = tasks(queue)
    g = await tovik.group(t["square"].call(n) for n in range(5)).enqueue()
    assert len(g) == 5 and [j.task for j in g] == [t["square"].name] * 5
    await run_burst(queue)
    assert await g.results(timeout=5) == [0, 1, 4, 9, 16]


async def test_a_group_of_steps_inside_a_chain(queue, runs):
    t = tasks(queue)
    flow = tovik.chain(t["square"].call(3), tovik.group(t["add"].then(n) for n in range(4)), t["total"].then())
    job = await flow.then(t["add"].then(1000)).enqueue()
    await run_burst(queue)
    assert await job.result(timeout=5) == 4 * 9 + 6 + 1000
    assert dict(runs) == {"square": 1, "add": 5, "total": 1}


async def test_later_steps_wait_unstarted_until_their_turn(queue, r):
    t = tasks(queue)
    job = await tovik.chain(t["square"].call(2), t["add"].then(1), t["add"].then(2)).enqueue()
    # Only the first job is in a lane; the others are stored, waiting.
    assert r.xlen("tovik:wf:queues:default") == 1
    assert await job.status() is tovik.Status.QUEUED
    await run_burst(queue)
    assert await job.result(timeout=5) == 7


# ---- what stops a workflow ------------------------------------------------------


@pytest.mark.parametrize("where", ["first", "member"])
async def test_a_failed_job_aborts_what_depends_on_it_naming_itself(queue, runs, r, where):
    t = tasks(queue)
    if where == "first":
        head = t["broken"].call(1)
        flow = tovik.chain(head, t["add"].then(1), t["add"].then(2))
    else:
        members = [t["square"].call(1), t["broken"].call(2), t["square"].call(3)]
        head = members[1]
        flow = tovik.group(members).then(t["total"].then()).then(t["add"].then(1))
    job = await flow.enqueue()
    await run_burst(queue)
    with pytest.raises(tovik.TaskAborted) as raised:
        await job.result(timeout=5)
    assert head.job_id in str(raised.value)
    assert runs["add"] == runs["total"] == 0
    assert runs["broken"] == 1
    keys = flow_keys(r, job.workflow_id)
    assert keys and all(r.pttl(k) > 0 for k in keys)


@pytest.mark.parametrize("aborted", [2, 3])
async def test_aborting_a_waiting_step_aborts_the_later_steps_naming_it(queue, runs, r, aborted):
    t = tasks(queue)
    job = await tovik.chain(t["square"].call(2), t["add"].then(1), t["add"].then(2), t["add"].then(3)).enqueue()
    ids = [r.hget(f"{FLOW}{job.workflow_id}", f"id:{k}:0").decode() for k in range(4)]
    assert await queue.job(ids[aborted]).abort("not needed")
    await run_burst(queue)
    # The last step, aborted itself, ends with the aborter's reason.
    with pytest.raises(tovik.TaskAborted, match=ids[aborted] if aborted < 3 else "not needed"):
        await job.result(timeout=5)
    # The steps before the aborted one do not depend on it: they run.
    assert runs["square"] == 1 and runs["add"] == aborted - 1
    # Over, nothing left waiting: the records and the places go with the results.
    keys = flow_keys(r, job.workflow_id) + [f"tovik:wf:task:flow:{i}" for i in ids]
    assert r.hexists(f"{FLOW}{job.workflow_id}", "go:4")
    assert all(0 < r.pttl(k) <= 300_000 for k in keys)
    assert r.keys("tovik:wf:task:data:*") == []


@pytest.mark.parametrize("others", ["queued", "done and dead"])
async def test_aborting_a_waiting_member_aborts_the_fan_in_naming_it(queue, runs, others):
    t = tasks(queue)
    later = t["square"].options(delay=3600).call(3)
    members = [t["square"].call(2), t["doomed"].call(5), later]
    job = await tovik.group(members).then(t["total"].then()).enqueue()
    if others == "done and dead":
        await run_burst(queue)
        assert [d.job_id for d in await queue.dead_jobs()] == [members[1].job_id]
        assert await job.status() is tovik.Status.QUEUED
    assert await queue.job(later.job_id).abort("not needed")
    await run_burst(queue)
    with pytest.raises(tovik.TaskAborted) as raised:
        await job.result(timeout=5)
    assert later.job_id in str(raised.value)
    assert runs["total"] == 0 and runs["square"] == 1 and runs["doomed"] == 1


@pytest.mark.parametrize("then", ["replay", "delete"])
async def test_a_dead_member_holds_its_dependents_until_replayed_or_deleted(queue, runs, r, then):
    from tovik._ops._dead import delete_dead
    from tovik._ops._target import target_of

    t = tasks(queue)
    members = [t["square"].call(2), t["doomed"].call(5)]
    job = await tovik.group(members).then(t["total"].then()).enqueue()
    await run_burst(queue)
    assert [d.job_id for d in await queue.dead_jobs()] == [members[1].job_id]
    # Held, not ended: still waiting for the replay.
    assert await job.status() is tovik.Status.QUEUED
    if then == "replay":
        runs.passing = True
        assert await queue.replay(members[1].job_id)
        await run_burst(queue)
        assert await job.result(timeout=5) == 4 + 5
        assert runs["total"] == 1
    else:
        assert await delete_dead(target_of(queue), members[1].job_id)
        with pytest.raises(tovik.TaskAborted, match=f"job {members[1].job_id} was dead"):
            await job.result(timeout=5)
        assert runs["total"] == 0
        # Over, stopped by the dead job: its records and places go with the results.
        record = r.hgetall(f"{FLOW}{job.workflow_id}")
        assert record[b"stopped"] == members[1].job_id.encode() and b"go:2" in record
        places = [f"tovik:wf:task:flow:{i}" for i in (members[0].job_id, members[1].job_id, job.id)]
        keys = flow_keys(r, job.workflow_id) + places
        assert all(0 < r.pttl(k) <= 300_000 for k in keys)
    assert runs["square"] == 1


async def test_a_retried_member_counts_once(queue, runs):
    t = tasks(queue)
    job = await tovik.group([t["flaky"].call(7), t["square"].call(3)]).then(t["total"].then()).enqueue()
    async with running_worker(queue):
        assert await job.result(timeout=10) == 16
    assert runs["flaky"] == 2 and runs["total"] == 1


async def test_aborting_the_workflow_ends_every_job_not_done(queue, runs):
    t = tasks(queue)
    first = t["slow"].call(1, 30.0)
    job = await tovik.chain(first, t["add"].then(1), t["add"].then(2)).enqueue()
    async with running_worker(queue):
        await queue.job(first.job_id).wait_for(tovik.Status.RUNNING, timeout=10)
        assert await job.abort("enough") is True
        with pytest.raises(tovik.TaskAborted, match="enough"):
            await job.result(timeout=10)
        # The running first step is stopped by its worker, a moment later.
        await queue.job(first.job_id).wait_for(tovik.Status.ABORTED, timeout=10)
    assert runs["add"] == 0
    assert await job.abort() is False


# ---- the atomic step: concurrency and faults --------------------------------------


async def test_members_finishing_together_on_several_workers_start_the_fan_in_once(redis_url, runs):
    queues = [make_queue(redis_url, runs) for _ in range(3)]
    t = tasks(queues[0])
    job = await tovik.group(t["square"].call(n) for n in range(60)).then(t["total"].then()).enqueue()
    await asyncio.gather(*(run_burst(q, concurrency=20) for q in queues))
    assert await job.result(timeout=10) == sum(n * n for n in range(60))
    assert runs["total"] == 1 and runs["square"] == 60


@pytest.mark.standalone_only
async def test_a_worker_killed_mid_group_loses_no_member_and_starts_the_fan_in_once(redis_url, tmp_path, runs):
    log = tmp_path / "runs"
    env = {**os.environ, "TOVIK_URL": redis_url}
    app = os.path.join(os.path.dirname(__file__), "workflow_app.py")
    queue = make_queue(redis_url, runs, idle_timeout=0.5)
    t = tasks(queue)
    members = [t["slow"].call(n, 0.02 * (n % 5)) for n in range(40)]
    job = await tovik.group(members).then(t["total"].then()).enqueue()
    proc = subprocess.Popen([sys.executable, app, str(log)], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        # Killed while it has members ended and others running.
        await eventually(lambda: log.exists() and log.read_text().count("\n") >= 10, what="ten runs")
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    async with running_worker(queue):
        assert await job.result(timeout=20) == sum(range(40))
    ran_there = log.read_text().split()
    assert runs["total"] + ran_there.count("total") == 1


@pytest.mark.standalone_only
async def test_a_workflow_survives_a_redis_restart_between_steps(own_redis, runs):
    own_redis.appendonly = True
    own_redis.start()
    queue = make_queue(own_redis.url, runs)
    t = tasks(queue)
    job = await tovik.chain(t["square"].call(4), t["add"].then(1), t["add"].then(2)).enqueue()
    async with running_worker(queue):
        await eventually(lambda: runs["add"] >= 1, what="the second step")
        own_redis.stop()
        own_redis.start()
        assert await job.result(timeout=20) == 19
    assert runs["square"] == 1


# ---- refusals --------------------------------------------------------------------


async def test_bad_workflows_are_refused_before_anything_is_stored(queue, redis_url, r):
    t = tasks(queue)
    other = make_queue(redis_url, name="other")
    cases = [
        (lambda: tovik.chain(t["add"].then(1), t["add"].then(2)), TypeError, "starts with"),
        (lambda: tovik.chain(t["square"].call(1), t["square"].call(2)), TypeError, "then"),
        (lambda: tovik.group([]), ValueError, "at least one"),
        (lambda: tovik.group([t["square"].call(1), t["add"].then(1)]), TypeError, "all"),
        (lambda: t["add"].then(1, 2), TypeError, "add"),
        (lambda: t["add"].then(nope=1), TypeError, "add"),
    ]
    for make, error, words in cases:
        with pytest.raises(error, match=words):
            make()
    with pytest.raises(ValueError, match="one queue"):
        await tovik.chain(t["square"].call(1), tasks(other)["add"].then(1)).enqueue()
    with pytest.raises(ValueError, match="cannot expire"):
        await tovik.group([t["square"].options(expires=5).call(1)]).enqueue()
    with pytest.raises(TypeError, match="ends with a group"):
        await tovik.chain(t["square"].call(1), tovik.group([t["add"].then(1)])).enqueue()
    taken = t["square"].options(id="taken").call(1)
    await t["square"].options(id="taken").enqueue(0)
    before = sorted(r.keys("*"))
    with pytest.raises(tovik.TovikError, match="taken"):
        await tovik.chain(taken, t["add"].then(1)).enqueue()
    assert sorted(r.keys("*")) == before


# ---- what the tools show -----------------------------------------------------------


def test_tovik_job_and_the_dashboard_show_a_jobs_place_in_its_workflow(redis_url):
    from click.testing import CliRunner
    from starlette.testclient import TestClient

    from tovik._cli import cli
    from tovik._dashboard import create_app
    from tovik._ops._target import target_of

    queue = make_queue(redis_url)
    t = tasks(queue)
    flow = tovik.chain(t["square"].call(2), tovik.group(t["add"].then(n) for n in range(3)), t["total"].then())
    job = asyncio.run(flow.enqueue())

    def shown(job_id, *extra):
        result = CliRunner().invoke(cli, ["job", "--url", redis_url, "--queue", "wf", job_id, *extra])
        assert result.exit_code == 0, result.output
        return result.output

    report = json.loads(shown(job.id, "--json"))
    place = report["workflow"]
    assert (place["id"], place["stage"], place["member"]) == (job.workflow_id, 2, 0)
    assert [(len(s["ids"]), s["group"], s["started"], s["done"]) for s in place["stages"]] == [
        (1, False, True, 0), (3, True, False, 0), (1, False, False, 0)]
    assert job.id in place["stages"][2]["ids"]
    text = shown(job.id)
    assert f"workflow: {job.workflow_id}" in text
    assert "group of 3" in text and "<- previous" in text and "<- this" in text
    app = create_app(target_of(queue, timeout_s=2.0), refresh_s=1.0, allow_hosts=["testserver"])
    with TestClient(app) as client:
        page = client.get("/job", params={"id": job.id}).text
    stages = re.findall(r"<li>(.*?)</li>", re.search(r'<ol id="workflow">(.*?)</ol>', page).group(1))
    assert len(stages) == 3 and "0 of 3 done" in stages[1] and f"<b>{job.id}</b>" in stages[2]
    assert all(f"job?id={i}" in stages[1] for i in place["stages"][1]["ids"])


def test_tovik_job_shows_the_place_of_a_finished_step(redis_url):
    from click.testing import CliRunner

    from tovik._cli import cli

    queue = make_queue(redis_url)
    t = tasks(queue)
    first = t["square"].call(2)

    async def run():
        job = await tovik.chain(first, t["add"].then(1)).enqueue()
        await run_burst(queue)
        return job

    job = asyncio.run(run())
    result = CliRunner().invoke(cli, ["job", "--url", redis_url, "--queue", "wf", first.job_id, "--json"])
    assert result.exit_code == 0, result.output
    report = json.loads(result.output)
    assert report["status"] == "done"
    place = report["workflow"]
    assert (place["id"], place["stage"], place["member"], place["finished"]) == (job.workflow_id, 0, 0, True)
    assert [s["ids"] for s in place["stages"]] == [[first.job_id], [job.id]]


@pytest.mark.standalone_only
def test_the_guides_example_runs(redis_url, tmp_path):
    guide = (os.path.join(os.path.dirname(__file__), "..", "docs", "guide.md"))
    section = open(guide).read().split("## Workflows", 1)[1]
    (tmp_path / "example.py").write_text(section.split("```python\n", 1)[1].split("```", 1)[0])
    out = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env={**os.environ, "TOVIK_URL": redis_url},
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["2", "['a.png@640', 'b.png@640', 'c.png@640']",
                                       "a.png@320 + b.png@320 + c.png@320"]
