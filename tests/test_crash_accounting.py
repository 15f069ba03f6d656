"""Crash accounting: the jobs of a worker known to be dead are handed back
at once, and a job's tries are checked at every pickup, so that one whose
runs keep taking their worker down ends as a dead letter saying why."""

import time

import pytest

import tovik
from tovik.core import TovikCore
from tovik.testing import run_burst

pytestmark = pytest.mark.both_modes

P = "tovik:c"
HIGH = f"{P}:queues:high"
RUNNING = f"{P}:index:running"


def fields(task_id):
    return {"task_id": task_id, "enqueue_time": "1000"}


def entries(r, stream):
    return [(i.decode(), {k.decode(): v.decode() for k, v in f.items()}) for i, f in r.xrange(stream)]


@pytest.mark.parametrize("died", [True, False])
async def test_release_hands_back_only_the_named_workers_entries(redis_url, r, died):
    core = TovikCore({"redis_url": redis_url, "queue_name": "c", "priorities": ["low", "high"]})
    # The lane "low" has never been read: no stream, no group.
    r.xgroup_create(HIGH, "workers", id="0", mkstream=True)
    ids = {t: r.xadd(HIGH, fields(t)).decode() for t in ("running", "fetched", "other")}
    r.xreadgroup("workers", "dead", {HIGH: ">"}, count=2)
    r.xreadgroup("workers", "live", {HIGH: ">"}, count=1)
    r.set(f"{P}:health:dead", "card")
    r.set(f"{P}:health:live", "card")
    r.sadd(RUNNING, "running", "other")
    r.set(f"{P}:task:retry:running", 3)
    r.set(f"{P}:task:retry:other", 1)

    before = int(time.time() * 1000)
    assert await core.release_worker("dead", "killed by SIGKILL", died=died) == (2, 1)

    # The live worker's entry, mark, count and heartbeat are as they were.
    [live] = r.xpending_range(HIGH, "workers", "-", "+", 10)
    assert (live["message_id"].decode(), live["consumer"].decode()) == (ids["other"], "live")
    assert r.get(f"{P}:health:live") == b"card"
    assert r.get(f"{P}:task:retry:other") == b"1"
    # The named worker's entries are back at the tail under new ids, waiting
    # for any reader; its mark and heartbeat are gone.
    stream = entries(r, HIGH)
    assert stream[0] == (ids["other"], fields("other"))
    assert sorted(f["task_id"] for _, f in stream[1:]) == ["fetched", "running"]
    assert not {i for i, _ in stream[1:]} & {ids["running"], ids["fetched"]}
    assert r.smembers(RUNNING) == {b"other"}
    assert r.exists(f"{P}:health:dead") == 0
    assert [c["name"] for c in r.xinfo_consumers(HIGH, "workers")] == [b"live"]
    assert await core.worker_death("fetched") is None
    if died:
        # A dead worker's run never reported: its try still counts, and the
        # task that was running carries a record of the death.
        assert r.get(f"{P}:task:retry:running") == b"3"
        worker, tries, reason, at_ms = await core.worker_death("running")
        assert (worker, tries, reason) == ("dead", 3, "killed by SIGKILL")
        assert before <= at_ms <= int(time.time() * 1000)
        assert r.pttl(f"{P}:task:died:running") > 0
    else:
        # A live worker's runs reported: the try is taken back, and nothing died.
        assert r.get(f"{P}:task:retry:running") == b"2"
        assert await core.worker_death("running") is None

    assert await core.release_worker("dead", died=died) == (0, 0)
    assert len(entries(r, HIGH)) == 3


@pytest.mark.parametrize("dead_letter, recorded_tries, cause", [
    (True, 3, " (killed by SIGKILL)"),  # the record the last run's death left
    (True, 1, ""),                      # a record of an earlier death tells nothing of this one
    (False, None, ""),                  # nobody saw it die; the task keeps no dead letters
])
async def test_a_pickup_past_the_last_try_ends_the_job_unrun(redis_url, r, dead_letter, recorded_tries, cause):
    queue = tovik.Queue("c", url=redis_url)
    ran = []

    @queue.task(retries=2, dead_letter=dead_letter)
    async def fragile() -> None:
        ran.append(1)

    job = await fragile.enqueue()
    # Three tries counted by runs that never reported how they ended.
    r.set(f"{P}:task:retry:{job.id}", 3)
    if recorded_tries is not None:
        r.hset(f"{P}:task:died:{job.id}",
               mapping={"worker": "w0", "tries": recorded_tries, "reason": "killed by SIGKILL", "at": 1})
    await run_burst(queue)
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=5)
    assert ran == []
    error = failed.value
    assert (error.error_type, error.tries, error.dead) == ("tovik.WorkerDied", 3, dead_letter)
    assert error.message == "the worker died while running this job" + cause
    assert await job.status() == (tovik.Status.DEAD if dead_letter else tovik.Status.FAILED)
