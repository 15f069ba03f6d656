"""The finishing script moving a workflow on, run directly against a
private Redis: whatever order and however often its members are settled, a
stage starts the next one exactly once."""

from pathlib import Path

import pytest

SCRIPT_DIR = Path(__file__).resolve().parent.parent / "src" / "scripts"
P = "tovik:t"
FLOW = f"{P}:flow:F"
STREAM = f"{P}:queues:default"
NEXT = f"{P}:queues:other"


@pytest.fixture
def settle(r):
    # As the core loads it: the workflow function in front of the script.
    script = r.register_script((SCRIPT_DIR / "flow_step.lua").read_text() + "\n"
                               + (SCRIPT_DIR / "stream_fence.lua").read_text() + "\n"
                               + (SCRIPT_DIR / "settle_batch.lua").read_text())
    for stream in (STREAM, NEXT):
        r.xgroup_create(stream, "workers", id="0", mkstream=True)
    # A group of two members, then the fan-in "cb" in another lane.
    r.hset(FLOW, mapping={"stages": 2, "n:0": 2, "group:0": 1, "n:1": 1, "group:1": 0, "id:1:0": "cb",
                          "lane:1:0": "other", "go:0": 1, "id:0:0": "a", "id:0:1": "b"})
    # The waiting fan-in's payload, and each job's place, as the enqueue stores them.
    r.set(f"{P}:task:data:cb", "payload")
    for job_id, place in (("a", "0 0 F"), ("b", "0 1 F"), ("cb", "1 0 F")):
        r.set(f"{P}:task:flow:{job_id}", place)

    def call(job_id, member, ok, ttl=5000, stage=0, lane="default"):
        stream = f"{P}:queues:{lane}"
        entry = r.xadd(stream, {"task_id": job_id, "enqueue_time": 1})
        r.xreadgroup("workers", "me", {stream: ">"})
        return script(keys=[], args=["workers", "me", P, "PUBLISH", lane, entry, job_id, 1, "C", ttl, 9,
                                     f"result of {job_id}", 7, f"{ok} {stage} {member} F"])

    return call


def started(r):
    """What the settlings put in the fan-in's lane."""
    return [f[b"task_id"].decode() for _, f in r.xrange(NEXT)]


@pytest.mark.parametrize("settlings, start_after, stopped", [
    # (job id, member, ok) in order; the settling after which "cb" starts
    ([("a", 0, 1), ("b", 1, 1)], 2, None),
    ([("a", 0, 1), ("a2", 0, 1), ("b", 1, 1), ("b2", 1, 1)], 3, None),  # a member settled twice counts once
    ([("b", 1, 1), ("a", 0, 1)], 2, None),
    ([("a", 0, 0), ("b", 1, 1)], 1, "a"),   # a failure starts it at once, to stop it
    ([("a", 0, 1), ("b", 1, 0), ("c", 1, 0)], 2, "b"),
])
def test_a_stage_starts_the_next_once(r, settle, settlings, start_after, stopped):
    for n, (job_id, member, ok) in enumerate(settlings, 1):
        settle(job_id, member, ok)
        assert started(r) == (["cb"] if n >= start_after else []), n
    assert r.hget(FLOW, "stopped") == (stopped.encode() if stopped else None)
    done = {m for job, m, ok in settlings if ok}
    assert r.hgetall(f"{FLOW}:results:0") == {
        str(m).encode(): f"result of {next(j for j, mm, ok in settlings if mm == m and ok)}".encode() for m in done}


@pytest.mark.parametrize("ttl, expiry", [(5000, "expires"), (0, "deleted"), (-1, "kept")])
def test_the_last_stage_ending_gives_the_records_the_results_lifetime(r, settle, ttl, expiry):
    settle("a", 0, 1, ttl)
    settle("b", 1, 1, ttl)
    assert started(r) == ["cb"]
    # The fan-in is the last stage: its settling ends the workflow.
    settle("cb", 0, 1, ttl, stage=1, lane="other")
    keys = [FLOW, f"{FLOW}:results:0", f"{FLOW}:results:1", *(f"{P}:task:flow:{j}" for j in ("a", "b", "cb"))]
    if expiry == "expires":
        assert r.hexists(FLOW, "go:2")
        assert all(0 < r.pttl(k) <= 5000 for k in keys)
    elif expiry == "deleted":
        assert r.exists(*keys) == 0
    else:
        assert r.hexists(FLOW, "go:2")
        assert all(r.pttl(k) == -1 for k in keys)
    # A settling after the end (a duplicate) leaves nothing behind.
    settle("a3", 0, 1, ttl)
    assert r.exists(*keys) == (0 if expiry == "deleted" else len(keys))
    assert r.hlen(f"{FLOW}:results:0") == (0 if expiry == "deleted" else 2)
