"""The operations commands against a real Redis: the library functions and
the click commands over them, their JSON fields and exit codes."""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
from click.testing import CliRunner

from tovik._cli import cli
from tovik._ops._dead import ReplayRefused, replay_dead
from tovik._ops._status import read_status
from tovik._ops._target import open_target, target_of
from timing import wait_until

pytestmark = pytest.mark.both_modes

HERE = Path(__file__).resolve().parent


@pytest.fixture
def app(redis_url, monkeypatch):
    """TOVIK_URL for `ops_app:queue`, imported afresh by each command."""
    monkeypatch.setenv("TOVIK_URL", redis_url)
    sys.modules.pop("ops_app", None)
    from ops_app import build

    return build


def invoke(*args: str, input: str | None = None):
    sys.modules.pop("ops_app", None)
    return CliRunner().invoke(cli, list(args), input=input)


def run_json(*args: str):
    result = invoke(*args, "--json")
    assert result.exit_code == 0, result.output
    return json.loads(result.stdout)


def dead_job(queue, task: str, *args) -> str:
    """The id of a job of `task` that died on its only run."""
    from tovik.testing import run_burst

    async def die():
        job = await queue.tasks[task].enqueue(*args)
        await run_burst(queue)
        return job.id

    return asyncio.run(die())


@pytest.fixture
def worker(app, redis_url, tmp_path):
    """`tovik worker ops_app:queue` in a process of its own."""
    log = open(tmp_path / "worker.log", "wb")
    env = dict(os.environ, TOVIK_URL=redis_url)
    proc = subprocess.Popen([sys.executable, "-m", "tovik", "worker", "ops_app:queue", "--concurrency", "2",
                             "--shutdown-timeout", "0.5"],
                            cwd=HERE, env=env, stdout=log, stderr=subprocess.STDOUT)
    yield proc
    proc.terminate()
    proc.wait(30)
    log.close()


def test_status_labels_every_fact(app, worker, redis_url):
    queue = app()

    async def prepare():
        await queue.tasks["slow"].enqueue(30)  # held by the worker for the test
        core = queue.runtime.core
        await core.enqueue("later", b'{"task":"add","args":{"a":1,"b":2}}', "default", 600_000)
        await core.record_cron("nightly", '{"schedule":"0 3 * * *","next_run":4102444800000}')
        await core.record_cron("foreign", "not json")

    asyncio.run(prepare())
    wait_until(lambda: run_json("status", "ops_app:queue")["running"], timeout=45)
    facts = run_json("status", "ops_app:queue")
    assert [lane["name"] for lane in facts["lanes"]] == ["high", "default"]
    high, default = facts["lanes"]
    assert (high["length"], high["pending"], high["scheduled"]) == (1, 1, 0)
    assert default["scheduled"] == 1 and default["next_due"].startswith(str(time.gmtime().tm_year))
    assert facts["running"] == [{"id": facts["running"][0]["id"], "task": "slow", "tries": 1}]
    (w,) = facts["workers"]
    assert w["info"] == "tovik worker ops_app:queue" and w["pid"] == worker.pid and w["held"] == 1
    assert w["id"] and w["last_beat"] and w["started"]
    assert facts["dead"] == 0
    assert facts["crons"] == [
        {"name": "foreign", "record": "not json", "schedule": None, "tz": None, "next_run": None, "last_run": None},
        {"name": "nightly", "record": '{"schedule":"0 3 * * *","next_run":4102444800000}',
         "schedule": "0 3 * * *", "tz": None, "next_run": "2100-01-01T00:00:00Z", "last_run": None},
    ]
    table = invoke("status", "ops_app:queue")
    assert table.exit_code == 0
    for text in ("LANE", "high", "default", "Workers (1 live)", "slow", "Dead: 0", "nightly", "0 3 * * *"):
        assert text in table.stdout


async def test_bare_queue_finds_its_lanes_in_redis(app, redis_url):
    queue = app()
    await queue.tasks["add"].enqueue(1, 2)
    await queue.runtime.core.enqueue("d1", b"{}", "default", 60_000)
    target = await open_target(url=redis_url, queue_name="ops")
    try:
        assert target.lanes == ("default", "high")
        facts = await read_status(target)
        assert {(lane.name, lane.length, lane.scheduled) for lane in facts.lanes} == {("high", 1, 0), ("default", 0, 1)}
    finally:
        await target.close()
    # A queue without keys has no lane to show: a misspelt name must not
    # look like an empty, healthy queue.
    empty = await open_target(url=redis_url, queue_name="nothing-here")
    try:
        assert empty.lanes == () and (await read_status(empty)).lanes == []
    finally:
        await empty.close()


async def test_bare_queue_takes_the_lanes_its_workers_registered(app, redis_url, r):
    from tovik.testing import run_burst

    await run_burst(app())  # nothing to do: no lane ever held a job
    # Without their keys the lanes are known by the registry alone.
    r.delete("tovik:ops:queues:high", "tovik:ops:queues:default")
    target = await open_target(url=redis_url, queue_name="ops")
    assert target.lanes == ("default", "high")
    assert {lane.name for lane in (await read_status(target)).lanes} == {"high", "default"}


def test_bare_queue_status_neither_invents_nor_hides_lanes(app, r):
    shown = invoke("status", "--queue", "shpo")
    assert shown.exit_code == 0 and "No lanes" in shown.stdout and "default" not in shown.stdout
    # A key of the wrong type where a lane's stream belongs is an error, not
    # a lane left out in silence.
    r.set("tovik:ops:queues:high", "not a stream")
    asyncio.run(app().tasks["add"].options(lane="default").enqueue(1, 2))
    broken = invoke("status", "--queue", "ops")
    assert broken.exit_code == 1 and "WRONGTYPE" in broken.stderr


def test_doctor_exit_code_follows_the_findings(app, worker, redis_url):
    queue = app()
    wait_until(lambda: run_json("status", "ops_app:queue")["workers"], timeout=45)
    report = run_json("doctor", "ops_app:queue")
    assert report["healthy"] is True
    checks = {f["check"]: f["severity"] for f in report["findings"]}
    assert checks == {"redis": "ok", "version": "ok", "lanes": "ok", "workers": "ok", "write": "ok", "dead": "ok"}
    worker.terminate()
    worker.wait(30)
    asyncio.run(queue.tasks["add"].enqueue(1, 1))
    result = invoke("doctor", "ops_app:queue")
    assert result.exit_code == 1
    assert "[FAIL] workers: no live worker, and 1 job waiting in the lanes" in result.stdout
    assert "tovik worker APP" in result.stdout


@pytest.mark.parametrize("command", [
    ["status"], ["doctor"], ["job", "x"], ["abort", "x"], ["dead", "list"], ["dead", "replay", "--all"],
    ["purge", "--yes"],
])
def test_unreachable_redis_is_a_message_not_a_traceback(command):
    result = invoke(*command, "--url", "redis://127.0.0.1:1/0", "--queue", "q", "--lanes", "default",
                    "--timeout", "2")
    assert result.exit_code == 1
    assert "cannot reach redis at redis://127.0.0.1:1/0" in (result.stderr + result.stdout).lower()
    assert "Traceback" not in result.output
    assert result.exception is None or isinstance(result.exception, SystemExit)


def test_job_shows_how_each_job_ended(app):
    queue = app()

    async def prepare():
        from tovik.testing import run_burst

        done = await queue.tasks["add"].enqueue(2, 3)
        dead = await queue.tasks["boom"].enqueue(4)
        await queue.runtime.core.enqueue("aborted", b'{"task":"add","args":{"a":0,"b":0}}', "high", 600_000)
        await queue.job("aborted").abort("changed my mind")
        await run_burst(queue)
        queued = await queue.tasks["add"].enqueue(5, 6)
        await queue.runtime.core.enqueue("scheduled", b'{"task":"add","args":{"a":1,"b":1}}', "high", 600_000)
        return done.id, dead.id, "aborted", queued.id

    done, dead, aborted, queued = asyncio.run(prepare())
    reports = {job_id: run_json("job", "ops_app:queue", job_id) for job_id in (done, dead, aborted, queued, "scheduled")}
    assert reports[done]["status"] == "done" and reports[done]["outcome"]["value"] == 5
    assert reports[done]["tries"] == 1
    assert reports[dead]["status"] == "dead" and reports[dead]["dead_letter"] is True
    assert reports[dead]["outcome"]["error"] == "ValueError"
    assert "kaboom 4" in reports[dead]["outcome"]["traceback"]
    assert (reports[dead]["task"], reports[dead]["args"]) == ("boom", {"x": 4})
    assert reports[aborted]["outcome"] == {"status": "aborted", "reason": "changed my mind", "tries": 0}
    assert (reports[queued]["status"], reports[queued]["args"]) == ("queued", {"a": 5, "b": 6})
    assert reports["scheduled"]["status"] == "scheduled" and reports["scheduled"]["due"]
    text = invoke("job", "ops_app:queue", dead)
    assert "ValueError: kaboom 4" in text.stdout and "Traceback" in text.stdout
    missing = invoke("job", "ops_app:queue", "no-such-job")
    assert missing.exit_code == 1 and "No job has the id no-such-job: it was never enqueued" in missing.stderr


def test_abort_a_waiting_job_and_refuse_a_finished_one(app):
    queue = app()
    job = asyncio.run(queue.tasks["add"].enqueue(1, 1))
    assert invoke("abort", "ops_app:queue", job.id).exit_code == 0
    # A delayed job ends at once, with the reason as its result.
    async def delayed():
        await queue.runtime.core.enqueue("later", b'{"task":"add","args":{"a":1,"b":1}}', "high", 600_000)

    asyncio.run(delayed())
    result = invoke("abort", "ops_app:queue", "later", "--reason", "not needed")
    assert result.exit_code == 0, result.output
    assert run_json("job", "ops_app:queue", "later")["outcome"]["reason"] == "not needed"

    async def finish():
        from tovik.testing import run_burst

        await run_burst(queue)
        return await queue.job(job.id).status()

    assert asyncio.run(finish()) == "aborted"
    again = invoke("abort", "ops_app:queue", job.id)
    assert again.exit_code == 1 and "already finished or does not exist" in again.stderr


def test_dead_list_show_replay_and_delete(app, r):
    queue = app()
    first, second = dead_job(queue, "boom", 1), dead_job(queue, "boom", 2)
    listed = run_json("dead", "list", "ops_app:queue")
    assert [(d["id"], d["task"], d["args"], d["lane"]) for d in listed] == [
        (second, "boom", {"x": 2}, "default"), (first, "boom", {"x": 1}, "default")]
    assert listed[0]["outcome"]["message"] == "kaboom 2" and listed[0]["died"]
    assert len(run_json("dead", "list", "ops_app:queue", "--limit", "1")) == 1
    shown = invoke("dead", "show", "ops_app:queue", first)
    assert shown.exit_code == 0 and "ValueError: kaboom 1" in shown.stdout and "Traceback" in shown.stdout
    assert invoke("dead", "show", "ops_app:queue", "nope").exit_code == 1

    # Replayed into another lane: the job waits there with its arguments.
    assert invoke("dead", "replay", "ops_app:queue", first, "--lane", "high").exit_code == 0
    assert run_json("job", "ops_app:queue", first)["status"] == "queued"
    assert r.xlen("tovik:ops:queues:high") == 1
    assert invoke("dead", "replay", "ops_app:queue", first).exit_code == 1  # no longer dead
    assert invoke("dead", "replay", "ops_app:queue", second, "--lane", "nope").exit_code == 2

    # --all asks first; no means nothing is deleted.
    assert invoke("dead", "delete", "ops_app:queue", "--all", input="n\n").exit_code == 1
    assert r.zcard("tovik:ops:index:dead") == 1
    assert run_json("dead", "delete", "ops_app:queue", "--all", "--yes") == {"deleted": 1}
    assert r.zcard("tovik:ops:index:dead") == 0 and not r.exists(f"tovik:ops:task:dead:{second}")
    missing = invoke("dead", "delete", "ops_app:queue", second)
    assert missing.exit_code == 1 and missing.stderr == f"Error: No dead job has the id {second}.\n"
    assert invoke("dead", "list", "ops_app:queue").stdout == "No dead jobs.\n"


def test_replay_of_a_task_the_app_no_longer_declares_is_refused(app, r):
    old = app(retired=True)
    kept = dead_job(old, "retired")
    replayable = dead_job(old, "boom", 3)
    result = invoke("dead", "replay", "ops_app:queue", kept)
    assert result.exit_code == 1
    assert f"Error: Job {kept} runs task 'retired', which queue 'ops' no longer declares; record kept." in result.stderr
    assert r.zscore("tovik:ops:index:dead", kept) is not None

    everything = invoke("dead", "replay", "ops_app:queue", "--all", "--json")
    assert everything.exit_code == 1
    outcome = json.loads(everything.stdout)
    assert outcome["replayed"] == [replayable] and list(outcome["refused"]) == [kept]
    assert r.zcard("tovik:ops:index:dead") == 1

    async def library():
        with pytest.raises(ReplayRefused):
            await replay_dead(target_of(app()), kept)

    asyncio.run(library())


def test_purge_drops_waiting_and_delayed_jobs(app, r):
    queue = app()

    async def prepare():
        await queue.tasks["add"].enqueue(1, 1)
        await queue.runtime.core.enqueue("d", b"{}", "default", 60_000)
        await queue.runtime.core.enqueue("w", b"{}", "default")

    asyncio.run(prepare())
    assert invoke("purge", "ops_app:queue", input="n\n").exit_code == 1
    assert r.xlen("tovik:ops:queues:high") == 1
    assert run_json("purge", "ops_app:queue", "--lane", "high", "--yes") == [
        {"lane": "high", "waiting": 1, "scheduled": 0}]
    assert run_json("purge", "ops_app:queue", "--yes") == [
        {"lane": "high", "waiting": 0, "scheduled": 0}, {"lane": "default", "waiting": 1, "scheduled": 1}]
    assert not r.exists("tovik:ops:task:data:d", "tovik:ops:task:data:w")
    assert invoke("purge", "ops_app:queue", "--lane", "nope", "--yes").exit_code == 2


@pytest.mark.parametrize("args, message", [
    (["job", "ops_app:queue"], "Expected APP ID (or --url and --queue instead of APP)."),
    (["job", "--queue", "q", "--url", "redis://127.0.0.1:1/0"], "Expected ID."),
    (["status", "nope_module_xyz:queue"], "No module named"),
    (["dead", "replay", "ops_app:queue"], "Give a job ID or --all."),
    (["dead", "delete", "ops_app:queue", "x", "--all"], "Give a job ID or --all."),
])
def test_usage_errors_exit_2(app, args, message):
    result = invoke(*args)
    assert result.exit_code == 2
    assert message in result.stderr


@pytest.mark.parametrize("use", [None, "finished_job", "cron_record"])
def test_doctor_names_a_queue_never_used(app, use):
    from tovik.testing import run_burst

    queue = app()

    async def prepare():
        if use == "finished_job":
            await queue.tasks["add"].enqueue(1, 2)
            await run_burst(queue)
        elif use == "cron_record":
            await queue.runtime.core.record_cron("nightly", "{}")

    asyncio.run(prepare())
    result = invoke("doctor", "--queue", "ops", "--json")
    report = json.loads(result.stdout)
    codes = {f["code"] for f in report["findings"]}
    if use is None:
        assert result.exit_code == 1 and report["healthy"] is False and "never_used" in codes
        (finding,) = [f for f in report["findings"] if f["code"] == "never_used"]
        assert finding["severity"] == "error" and "'ops'" in finding["message"]
    else:
        assert result.exit_code == 0 and "never_used" not in codes


@pytest.mark.parametrize("named_by", [["--url", "redis://127.0.0.1:1/0", "--queue", "q"], ["ops_app:queue"]])
def test_doctor_json_with_redis_down_is_the_unreachable_finding(monkeypatch, named_by):
    monkeypatch.setenv("TOVIK_URL", "redis://127.0.0.1:1/0")
    result = invoke("doctor", *named_by, "--json", "--timeout", "2")
    assert result.exit_code == 1
    report = json.loads(result.stdout)
    assert report["healthy"] is False
    assert [(f["check"], f["severity"], f["code"]) for f in report["findings"]] == [("redis", "error", "unreachable")]


@pytest.mark.parametrize("command", [["purge"], ["dead", "delete", "--all"]])
def test_confirmation_prompt_goes_to_stderr_so_json_stays_a_document(app, command):
    yes = invoke(*command, "ops_app:queue", "--json", input="y\n")
    assert yes.exit_code == 0, yes.output
    json.loads(yes.stdout)
    assert "[y/N]" in yes.stderr and "[y/N]" not in yes.stdout
    no = invoke(*command, "ops_app:queue", "--json", input="n\n")
    assert no.exit_code == 1 and no.stdout == ""


def test_pickle_queue_is_read_without_unpickling(app, redis_url, tmp_path):
    """A payload or a result that runs code when unpickled runs none in the
    tools: they show task names, errors and the values' sizes instead."""
    from tripwire import Tripwire
    from tovik.testing import run_burst

    queue = app(serializer="pickle")
    marker = tmp_path / "unpickled"

    async def prepare():
        dead = await queue.tasks["boom"].enqueue(Tripwire(str(marker)))  # the worker unpickles it, and dies
        done = await queue.tasks["tripwire"].enqueue(str(marker))  # its result is the tripwire
        await run_burst(queue)
        return dead.id, done.id

    dead, done = asyncio.run(prepare())
    marker.unlink()
    shown = run_json("job", "ops_app:pickled", done)
    assert shown["status"] == "done" and shown["outcome"]["value"]["pickled_bytes"] > 0
    died = run_json("dead", "show", "ops_app:pickled", dead)
    assert died["task"] == "boom" and died["outcome"]["error"] == "ValueError"
    assert set(died["args"]) == {"pickled_bytes", "head"}
    for command in (["job", "ops_app:pickled", done], ["job", "ops_app:pickled", dead],
                    ["dead", "list", "ops_app:pickled"], ["status", "ops_app:pickled"],
                    ["job", "--queue", "ops", done], ["dead", "show", "--queue", "ops", dead]):
        result = invoke(*command)
        assert result.exit_code == 0, result.output
    assert "value:   <pickled, " in invoke("job", "ops_app:pickled", done).stdout
    assert run_json("job", "--queue", "ops", dead)["task"] == "boom"
    assert not marker.exists()
    # Asked for by name, unpickling happens: the tripwire is real.
    assert invoke("job", "ops_app:pickled", done, "--unsafe-unpickle").exit_code == 0
    assert marker.exists()


def test_job_and_status_show_the_progress_a_running_job_reported(app, r):
    queue = app()
    job_id = asyncio.run(queue.tasks["slow"].enqueue(60)).id
    # Running, as a worker's pickup leaves it, with a report of its task.
    r.sadd("tovik:ops:index:running", job_id)
    r.set(f"tovik:ops:task:progress:{job_id}", '{"fraction":0.4,"message":"resized 4 of 10","updated_at":1765675186.5}')
    report = run_json("job", "ops_app:queue", job_id)
    assert report["status"] == "running"
    assert report["progress"] == {"fraction": 0.4, "message": "resized 4 of 10",
                                  "updated_at": "2025-12-14T01:19:46.500000Z"}
    assert "progress: 40% resized 4 of 10" in invoke("job", "ops_app:queue", job_id).output

    async def running():
        target = target_of(queue)
        try:
            return (await read_status(target)).running
        finally:
            await target.close()

    (shown,) = asyncio.run(running())
    assert (shown.id, shown.progress.fraction, shown.progress.message) == (job_id, 0.4, "resized 4 of 10")
