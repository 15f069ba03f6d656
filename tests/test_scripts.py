"""The server-side queue scripts, run directly against a private Redis."""

from pathlib import Path

import pytest
import redis as redis_py

SCRIPT_DIR = Path(__file__).resolve().parent.parent / "src" / "scripts"
NAMES = ("stage", "stage_batch", "promote", "abort", "dead_replay", "purge_chunk", "reclaim", "put_back",
         "keep", "settle_batch", "pickup_batch")

P = "tovik:t"
# Fifteen digits: a score built by Lua's default number-to-text conversion
# (%.14g) would come out rounded, in exponent notation.
NOW = 123456789012345


def data(i):
    return f"{P}:task:data:{i}"


def retry(i):
    return f"{P}:task:retry:{i}"


def abort_key(i):
    return f"{P}:task:abort:{i}"


def result(i):
    return f"{P}:task:results:{i}"


def dead(i):
    return f"{P}:task:dead:{i}"


def stream(lane="default"):
    return f"{P}:queues:{lane}"


def delayed(lane="default"):
    return f"{P}:queues:delayed:{lane}"


RESULTS = f"{P}:index:results"
RUNNING = f"{P}:index:running"
DEAD = f"{P}:index:dead"
ABORT_CHANNEL = f"{P}:abort:channel"


def result_channel(i):
    return f"{P}:result:channel:{i}"


# The scripts that start, end or give back a run carry the run limits'
# functions in front, as the core sends them.
WITH_LIMITS = ("abort", "put_back", "settle_batch", "pickup_batch", "release")
# The batch scripts also carry the functions that fence and clear entries.
WITH_FENCE = ("settle_batch", "pickup_batch")


def script_text(name):
    text = (SCRIPT_DIR / f"{name}.lua").read_text()
    if name in WITH_FENCE:
        text = (SCRIPT_DIR / "stream_fence.lua").read_text() + "\n" + text
    if name in WITH_LIMITS:
        text = (SCRIPT_DIR / "limits.lua").read_text() + "\n" + text
    return text


@pytest.fixture
def run(r):
    """Call a script by name the way the core does: EVALSHA, no keys."""
    scripts = {n: r.register_script(script_text(n)) for n in NAMES}

    def call(name, *args):
        return scripts[name](keys=[], args=list(args))

    return call


def entries(r, key):
    """Stream entries as (task_id, enqueue_time) with field order checked."""
    out = []
    for _, fields in r.xrange(key):
        assert list(fields) == [b"task_id", b"enqueue_time"]
        out.append((fields[b"task_id"].decode(), fields[b"enqueue_time"].decode()))
    return out


# --- stage -----------------------------------------------------------------

def stage(run, task_id, payload=b"p", score=0, expire=0, now=NOW, reset=0, lane="default"):
    return run("stage", data(task_id), stream(lane), delayed(lane), task_id, payload,
               score, expire, now, result(task_id), RESULTS, reset)


def test_stage_immediate_stores_payload_and_one_entry(r, run):
    payload = b"\x00\xff\xfe binary \r\n"
    assert stage(run, "t1", payload) == 1
    assert r.get(data("t1")) == payload
    assert r.pttl(data("t1")) == -1
    assert entries(r, stream()) == [("t1", str(NOW))]
    assert not r.exists(delayed())


@pytest.mark.parametrize("score, where", [
    (0, "stream"),
    (-5, "stream"),
    (1, "delayed"),           # positive but long past: still delayed
    (NOW + 5000, "delayed"),
])
def test_stage_routes_by_score(r, run, score, where):
    assert stage(run, "t1", score=score) == 1
    if where == "stream":
        assert entries(r, stream()) == [("t1", str(NOW))]
        assert not r.exists(delayed())
    else:
        assert r.zrange(delayed(), 0, -1, withscores=True) == [(b"t1", score)]
        assert not r.exists(stream())


def test_stage_expire_sets_ttl_on_data(r, run):
    assert stage(run, "t1", expire=60000) == 1
    assert 0 < r.pttl(data("t1")) <= 60000


@pytest.mark.parametrize("reset", [0, 1])
def test_stage_existing_id_changes_nothing(r, run, reset):
    r.set(data("t1"), b"old")
    r.set(result("t1"), b"res")
    r.zadd(RESULTS, {"t1": 42})
    assert stage(run, "t1", b"new", reset=reset) == 0
    assert stage(run, "t1", b"new", score=NOW + 1, reset=reset) == 0
    assert r.get(data("t1")) == b"old"
    assert r.get(result("t1")) == b"res"
    assert r.zscore(RESULTS, "t1") == 42
    assert not r.exists(stream(), delayed())


@pytest.mark.parametrize("reset, result_kept", [(1, False), (0, True)])
def test_stage_finished_task_again(r, run, reset, result_kept):
    r.set(result("t1"), b"res")
    r.zadd(RESULTS, {"t1": 42, "other": 43})
    assert stage(run, "t1", reset=reset) == 1
    assert r.exists(result("t1")) == result_kept
    assert (r.zscore(RESULTS, "t1") is not None) == result_kept
    assert r.zscore(RESULTS, "other") == 43
    assert entries(r, stream()) == [("t1", str(NOW))]


# --- stage batch -----------------------------------------------------------

def test_stage_batch_mixed(r, run):
    r.set(data("live"), b"old")
    for i in ("fin_reset", "fin_keep"):
        r.set(result(i), b"res")
        r.zadd(RESULTS, {i: 1})
    tasks = [
        # id, lane, payload, score, expire, reset
        ("a", "default", b"pa", 0, 0, 0),
        ("b", "high", b"pb", NOW + 10, 0, 0),
        ("c", "high", b"pc", -1, 30000, 0),
        ("a", "default", b"dup", 0, 0, 0),
        ("live", "default", b"new", 0, 0, 1),
        ("fin_reset", "default", b"pr", 0, 0, 1),
        ("fin_keep", "default", b"pk", NOW + 20, 0, 0),
    ]
    args = [NOW, RESULTS]
    for tid, lane, payload, score, expire, reset in tasks:
        args += [data(tid), stream(lane), delayed(lane), tid, payload, score, expire,
                 result(tid), reset, ""]
    assert run("stage_batch", *args) == [1, 1, 1, 0, 0, 1, 1]

    assert r.get(data("a")) == b"pa"
    assert r.get(data("live")) == b"old"
    assert r.pttl(data("a")) == -1
    assert 0 < r.pttl(data("c")) <= 30000
    assert entries(r, stream()) == [("a", str(NOW)), ("fin_reset", str(NOW))]
    assert entries(r, stream("high")) == [("c", str(NOW))]
    assert r.zrange(delayed("high"), 0, -1, withscores=True) == [(b"b", NOW + 10)]
    assert r.zrange(delayed(), 0, -1, withscores=True) == [(b"fin_keep", NOW + 20)]
    assert not r.exists(result("fin_reset"))
    assert r.zrange(RESULTS, 0, -1) == [b"fin_keep"]
    assert r.get(result("fin_keep")) == b"res"


# --- promote ---------------------------------------------------------------

def test_promote_nothing_due(r, run):
    r.zadd(delayed(), {"later": NOW + 1, "negative": -1})
    assert run("promote", delayed(), stream(), NOW) == 0
    assert not r.exists(stream())
    assert r.zcard(delayed()) == 2


def test_promote_moves_due_in_score_then_member_order(r, run):
    r.zadd(delayed(), {"b": NOW - 10, "a": NOW - 10, "edge": NOW, "zero": 0,
                       "later": NOW + 1, "negative": -1})
    assert run("promote", delayed(), stream(), NOW) == 4
    # enqueue_time is the due time as the server writes the score.
    assert entries(r, stream()) == [
        ("zero", "0"), ("a", str(NOW - 10)), ("b", str(NOW - 10)), ("edge", str(NOW))]
    assert r.zrange(delayed(), 0, -1) == [b"negative", b"later"]


def test_promote_passes_fractional_score_text(r, run):
    r.zadd(delayed(), {"f": 1.5})
    assert run("promote", delayed(), stream(), 2) == 1
    assert entries(r, stream()) == [("f", "1.5")]


def test_promote_moves_at_most_its_limit_oldest_first(r, run):
    due = {f"t{i:04d}": NOW - 5000 + i for i in range(999)}
    # Two members of one score straddle the cut: the one left behind must
    # stay in the set, not vanish with its score.
    due.update({"tie_a": NOW - 1, "tie_b": NOW - 1})
    due.update({f"u{i:03d}": NOW for i in range(200)})
    r.zadd(delayed(), due)
    assert run("promote", delayed(), stream(), NOW, 1000) == 1000
    assert [t for t, _ in entries(r, stream())] == [f"t{i:04d}" for i in range(999)] + ["tie_a"]
    assert r.zcard(delayed()) == 201
    assert run("promote", delayed(), stream(), NOW, 1000) == 201
    assert r.zcard(delayed()) == 0
    assert r.xlen(stream()) == 1201


# --- abort -----------------------------------------------------------------

LANES = ("high", "default")


def abort(run, task_id, ttl, payload=b"aborted", marker_ttl=300000):
    return run("abort", result(task_id), data(task_id), abort_key(task_id), retry(task_id),
               RUNNING, RESULTS, task_id, payload, marker_ttl, ttl,
               result_channel(task_id), ABORT_CHANNEL, NOW, *[delayed(l) for l in LANES])


@pytest.fixture
def published(r):
    """Collect what the scripts publish on the abort and result channels."""
    ps = r.pubsub()
    channels = (ABORT_CHANNEL, result_channel("t1"), "sentinel")
    ps.subscribe(*channels)
    for _ in channels:
        assert ps.get_message(timeout=5)["type"] == "subscribe"

    def drain():
        # Messages on one connection arrive in order, so everything published
        # before the sentinel has arrived once the sentinel has.
        r.publish("sentinel", "x")
        got = []
        while True:
            msg = ps.get_message(timeout=5)
            assert msg is not None
            if msg["type"] != "message":
                continue
            if msg["channel"] == b"sentinel":
                return got
            got.append((msg["channel"].decode(), msg["data"]))

    yield drain
    ps.close()


def put_task(r, task_id="t1"):
    r.set(data(task_id), b"payload")
    r.set(retry(task_id), 2)


@pytest.mark.parametrize("setup", ["result_stored", "no_data"])
def test_abort_refused(r, run, published, setup):
    if setup == "result_stored":
        put_task(r)
        r.set(result("t1"), b"done")
    r.zadd(delayed("default"), {"t1": NOW})
    assert abort(run, "t1", 5000) == 0
    assert published() == []
    assert not r.exists(abort_key("t1"))
    assert r.zcard(delayed("default")) == 1


def test_abort_marks_a_running_task(r, run, published):
    put_task(r)
    r.xadd(stream(), {"task_id": "t1", "enqueue_time": NOW})
    r.sadd(RUNNING, "t1")
    assert abort(run, "t1", 5000, marker_ttl=7000) == 1
    assert r.get(abort_key("t1")) == b"aborted"  # the marker carries the aborter's result
    assert 0 < r.pttl(abort_key("t1")) <= 7000
    assert published() == [(ABORT_CHANNEL, b"t1")]
    assert r.get(data("t1")) == b"payload"
    assert r.get(retry("t1")) == b"2"
    assert r.xlen(stream()) == 1
    assert not r.exists(result("t1"), RESULTS)


@pytest.mark.parametrize("where", ["delayed", "stream"])
@pytest.mark.parametrize("ttl, index_score", [
    (5000, NOW + 5000),
    (-1, NOW + 100000000000),
    (0, None),
])
def test_abort_finishes_a_waiting_task(r, run, published, where, ttl, index_score):
    put_task(r)
    r.set(abort_key("t1"), b"1")
    # In the second lane, so that every delayed key is looked at.
    r.zadd(delayed("default"), {"other": NOW})
    if where == "delayed":
        r.zadd(delayed("default"), {"t1": NOW + 60000})
    else:
        r.xadd(stream(), {"task_id": "t1", "enqueue_time": NOW})
    assert abort(run, "t1", ttl) == 1

    assert not r.exists(data("t1"), retry("t1"), abort_key("t1"))
    assert r.zrange(delayed("default"), 0, -1) == [b"other"]
    # The entry is for the consumer that reads it to drop.
    assert r.xlen(stream()) == (1 if where == "stream" else 0)
    assert r.zscore(RESULTS, "t1") == index_score
    msgs = published()
    assert msgs[0] == (ABORT_CHANNEL, b"t1")
    if index_score is None:
        assert not r.exists(result("t1"))
        assert msgs == [(ABORT_CHANNEL, b"t1")]
    else:
        assert r.get(result("t1")) == b"aborted"
        pttl = r.pttl(result("t1"))
        assert (0 < pttl <= ttl) if ttl > 0 else pttl == -1
        assert msgs == [(ABORT_CHANNEL, b"t1"), (result_channel("t1"), b"t1")]


# --- dead replay -----------------------------------------------------------

def replay(run, task_id, payload=b"payload", lane="default"):
    return run("dead_replay", dead(task_id), DEAD, data(task_id), stream(lane),
               result(task_id), RESULTS, task_id, payload, NOW)


def put_dead(r, task_id="t1"):
    r.hset(dead(task_id), mapping={"payload": b"payload", "result": b"boom", "priority": "default"})
    r.zadd(DEAD, {task_id: 1000, "other": 2000})
    r.set(result(task_id), b"boom")
    r.zadd(RESULTS, {task_id: 5})


def test_dead_replay_not_dead(r, run):
    r.zadd(DEAD, {"other": 2000})
    assert replay(run, "t1") == 0
    assert not r.exists(data("t1"), stream())
    assert r.zrange(DEAD, 0, -1) == [b"other"]


def test_dead_replay_requeues(r, run):
    put_dead(r)
    assert replay(run, "t1", b"again", lane="low") == 1
    assert not r.exists(dead("t1"), result("t1"))
    assert r.zrange(DEAD, 0, -1) == [b"other"]
    assert r.zscore(RESULTS, "t1") is None
    assert r.get(data("t1")) == b"again"
    assert r.pttl(data("t1")) == -1
    assert entries(r, stream("low")) == [("t1", str(NOW))]


def test_dead_replay_of_task_queued_again(r, run):
    put_dead(r)
    r.set(data("t1"), b"fresh")
    r.xadd(stream(), {"task_id": "t1", "enqueue_time": 7})
    assert replay(run, "t1") == 1
    assert not r.exists(dead("t1"))
    assert r.zrange(DEAD, 0, -1) == [b"other"]
    assert r.get(data("t1")) == b"fresh"
    assert entries(r, stream()) == [("t1", "7")]


# --- purge chunk -----------------------------------------------------------

def purge(run, last, stream_chunk=500, delayed_chunk=500, lane="default"):
    return run("purge_chunk", stream(lane), delayed(lane), "workers", f"{P}:task:",
               last, stream_chunk, delayed_chunk)


def task_keys(i):
    return (data(i), retry(i), abort_key(i))


def put_keys(r, ids):
    for i in ids:
        r.set(data(i), b"p")
        r.set(retry(i), 1)
        r.set(abort_key(i), b"1")


def fill_stream(r, ids):
    put_keys(r, ids)
    return [r.xadd(stream(), {"task_id": i, "enqueue_time": NOW}).decode() for i in ids]


def fill_delayed(r, ids):
    put_keys(r, ids)
    r.zadd(delayed(), {i: NOW + n for n, i in enumerate(ids)})


def test_purge_without_last_id_touches_only_delayed(r, run):
    ids = fill_stream(r, ["s1", "s2"])
    fill_delayed(r, ["d1", "d2", "d3"])
    assert purge(run, "", delayed_chunk=2) == [0, 2]
    assert r.zrange(delayed(), 0, -1) == [b"d3"]
    assert all(not r.exists(k) for i in ("d1", "d2") for k in task_keys(i))
    assert all(r.exists(k) for i in ("d3", "s1", "s2") for k in task_keys(i))
    assert [e[0].decode() for e in r.xrange(stream())] == ids


def test_purge_missing_stream_with_last_id(r, run):
    fill_delayed(r, ["d1"])
    assert purge(run, "1-0", delayed_chunk=0) == [0, 0]
    assert purge(run, "1-0") == [0, 1]


def test_purge_keeps_entries_the_group_delivered(r, run):
    ids = fill_stream(r, ["s1", "s2", "s3", "s4"])
    r.xgroup_create(stream(), "workers", id="0")
    r.xgroup_create(stream(), "others", id="$")
    r.xreadgroup("workers", "w1", {stream(): ">"}, count=2)
    late = fill_stream(r, ["late"])        # appended after the purge took `last`
    assert purge(run, ids[-1]) == [2, 0]
    assert [e[0].decode() for e in r.xrange(stream())] == ids[:2] + late
    assert all(not r.exists(k) for i in ("s3", "s4") for k in task_keys(i))
    assert all(r.exists(k) for i in ("s1", "s2", "late") for k in task_keys(i))
    assert purge(run, ids[-1]) == [0, 0]


def test_purge_stream_without_group_drops_up_to_last(r, run):
    ids = fill_stream(r, ["s1", "s2"])
    put_keys(r, ["x", "y"])
    # Duplicate field names are legal in an entry; each task_id names a task.
    ids.append(r.execute_command("XADD", stream(), "*", "task_id", "x", "task_id", "y").decode())
    late = fill_stream(r, ["late"])
    assert purge(run, ids[-1]) == [3, 0]
    assert [e[0].decode() for e in r.xrange(stream())] == late
    assert all(not r.exists(k) for i in ("s1", "s2", "x", "y") for k in task_keys(i))
    assert all(r.exists(k) for k in task_keys("late"))


def test_purge_works_in_chunks_until_empty(r, run):
    ids = fill_stream(r, [f"s{n}" for n in range(5)])
    fill_delayed(r, ["d0", "d1", "d2"])
    r.zadd(delayed(), {"d2": 1})  # lowest score goes first
    replies = []
    while True:
        replies.append(purge(run, ids[-1], stream_chunk=2, delayed_chunk=2))
        if replies[-1] == [0, 0]:
            break
        if len(replies) == 1:
            assert r.zrange(delayed(), 0, -1) == [b"d1"]
            assert r.xlen(stream()) == 3
    assert replies == [[2, 2], [2, 1], [1, 0], [0, 0]]
    # XDEL leaves the emptied stream key behind; every task key is gone.
    assert r.xlen(stream()) == 0
    assert r.keys("*") == [stream().encode()]


# --- reclaim ---------------------------------------------------------------

HEALTH = f"{P}:health:"


def reclaim(run, start="0-0", count=10, scan=100, min_idle=0, me="me"):
    cursor, claimed, mine = run("reclaim", stream(), "workers", me, min_idle, start, count, scan, HEALTH)
    return cursor.decode(), [e[0].decode() for e in claimed], [i.decode() for i in mine]


@pytest.fixture
def held(r):
    """Six pending entries: two of a live worker, then one of a dead one,
    one under the claimer's own name, and two more of the dead one."""
    r.xgroup_create(stream(), "workers", id="0", mkstream=True)
    owners = ["live", "live", "dead", "me", "dead", "dead"]
    for i, owner in enumerate(owners, 1):
        r.xadd(stream(), {"task_id": f"t{i}", "enqueue_time": "1"}, id=f"{i}-0")
        r.xreadgroup("workers", owner, {stream(): ">"}, count=1)
    r.set(HEALTH + "live", "live running=2", px=60000)
    return owners


def owners(r):
    return {p["message_id"].decode(): p["consumer"].decode()
            for p in r.xpending_range(stream(), "workers", "-", "+", 100)}


def test_reclaim_passes_over_live_workers_and_walks_the_list(r, run, held):
    # Each call looks at two entries and goes on where the last one stopped;
    # the call that reaches the end sends the next one back to the start.
    # The claimer's own entry is listed, not taken: only the worker knows
    # whether it still runs it.
    steps = [reclaim(run, start, scan=2) for start in ("0-0", "(2-0", "(4-0", "(6-0")]
    assert steps == [("(2-0", [], []), ("(4-0", ["3-0"], ["4-0"]), ("(6-0", ["5-0", "6-0"], []), ("0-0", [], [])]
    assert owners(r) == {"1-0": "live", "2-0": "live", "3-0": "me", "4-0": "me", "5-0": "me", "6-0": "me"}
    assert r.xpending_range(stream(), "workers", "4-0", "4-0", 1)[0]["times_delivered"] == 1


@pytest.mark.parametrize("count, min_idle, want", [
    (10, 0, ("0-0", ["3-0", "5-0", "6-0"], ["4-0"])),
    (1, 0, ("(3-0", ["3-0"], [])),                      # stops at the count
    (2, 0, ("(4-0", ["3-0"], ["4-0"])),                 # own entries count too
    (10, 60000, ("0-0", [], [])),                       # none idle long enough
], ids=["all", "count-1", "count-2", "not-idle"])
def test_reclaim_takes_stale_entries_up_to_the_count(r, run, held, count, min_idle, want):
    assert reclaim(run, count=count, min_idle=min_idle) == want
    assert [o for o in owners(r).values()].count("live") == 2


def test_reclaim_of_a_worker_whose_key_expired_and_of_deleted_entries(r, run, held):
    r.delete(HEALTH + "live")
    r.xdel(stream(), "3-0")
    # The deleted entry leaves the pending list instead of being handed out.
    assert reclaim(run) == ("0-0", ["1-0", "2-0", "5-0", "6-0"], ["4-0"])
    assert sorted(owners(r)) == ["1-0", "2-0", "4-0", "5-0", "6-0"]


# --- pickup, settle, put back, keep: only while the worker holds the entry ---

PICKUP_TTL = 86400000


def pickup_key(i):
    return f"{P}:task:pickup:{i}"


def deliver(r, task_id="t1", to="me", payload=b"p"):
    """One staged task delivered to a consumer; returns its entry id."""
    r.set(data(task_id), payload)
    r.xgroup_create(stream(), "workers", id="0", mkstream=True)
    eid = r.xadd(stream(), {"task_id": task_id, "enqueue_time": "1"}).decode()
    r.xreadgroup("workers", to, {stream(): ">"}, count=1)
    return eid


def take_over(r, eid, to):
    r.xclaim(stream(), "workers", to, 0, [eid])


def per_entry(reply):
    """The pickup script's flat reply as one list of words per entry."""
    entries, at = [], 0
    while at < len(reply):
        entries.append(reply[at + 1:at + 1 + reply[at]])
        at += 1 + reply[at]
    return entries


def pickup(run, eid, task_id="t1", me="me"):
    [reply] = per_entry(run("pickup_batch", "workers", me, P, PICKUP_TTL, "default", eid, task_id))
    return reply


def test_pickup_counts_one_try_per_delivery(r, run):
    eid = deliver(r)
    assert pickup(run, eid) == [1, 1, b"p", 0]
    # Sent again after a lost reply: the same delivery, no second try.
    assert pickup(run, eid) == [1, 1, b"p", 0]
    assert 0 < r.pttl(pickup_key("t1")) <= PICKUP_TTL
    # A takeover is a new delivery, and a new try.
    take_over(r, eid, "me")
    r.set(abort_key("t1"), "1")
    assert pickup(run, eid) == [2, 2, b"p", 1]
    assert r.get(retry("t1")) == b"2"
    assert r.smembers(RUNNING) == {b"t1"}


@pytest.mark.parametrize("setup", ["other-owner", "acked"])
def test_pickup_of_an_entry_not_held_changes_nothing(r, run, setup):
    eid = deliver(r)
    if setup == "other-owner":
        take_over(r, eid, "other")
    else:
        r.xack(stream(), "workers", eid)
    assert pickup(run, eid) == []
    assert r.exists(retry("t1"), pickup_key("t1"), RUNNING) == 0


def settle(run, *tasks, me="me"):
    """settle_batch for tasks given as (entry, task id, deliveries, kind, *fields), lane "default"."""
    words = []
    for eid, task_id, deliveries, kind, *fields in tasks:
        words += ["default", eid, task_id, deliveries, kind, *fields]
    return run("settle_batch", "workers", me, P, "PUBLISH", *words)


TASK_KEYS = ("pickup", "retry", "abort", "data")


@pytest.mark.parametrize("kind, fields, kept, result_ttl, result_score, due, dead_at", [
    ("d", [], {"data"}, None, None, None, None),
    ("r", [77], {"retry", "abort", "data"}, None, None, 77, None),
    ("c", [0, 0, "r"], set(), None, None, None, None),
    ("c", [5000, NOW + 5000, "r"], set(), 5000, NOW + 5000, None, None),
    ("c", [-1, NOW + 10**11, "r"], set(), -1, NOW + 10**11, None, None),
    ("x", [5000, NOW + 5000, "r", NOW, "p"], set(), 5000, NOW + 5000, None, NOW),
], ids=["discard", "retry", "result-not-kept", "result-for-a-while", "result-for-good", "dead"])
def test_settle_writes_what_became_of_the_task(r, run, kind, fields, kept, result_ttl, result_score, due, dead_at):
    eid = deliver(r)
    pickup(run, eid)
    r.set(abort_key("t1"), "1")
    r.hset(dead("t1"), "stale", "1")
    assert settle(run, (eid, "t1", 1, kind, *fields)) == [1]
    assert r.xpending(stream(), "workers")["pending"] == 0 and r.xlen(stream()) == 0
    assert r.smembers(RUNNING) == set()
    assert {k for k in TASK_KEYS if r.exists(f"{P}:task:{k}:t1")} == kept
    assert r.zscore(delayed(), "t1") == due
    assert r.zscore(RESULTS, "t1") == result_score
    if result_ttl is None:
        assert r.exists(result("t1")) == 0
    else:
        assert r.get(result("t1")) == b"r"
        assert r.pttl(result("t1")) == result_ttl or 0 < r.pttl(result("t1")) <= result_ttl
    assert r.zscore(DEAD, "t1") == dead_at
    if dead_at is None:
        assert r.hgetall(dead("t1")) == {b"stale": b"1"}
    else:
        assert r.hgetall(dead("t1")) == {b"payload": b"p", b"result": b"r", b"priority": b"default"}


def test_settle_names_a_refused_write_and_applies_the_others(r, run):
    eid = deliver(r)
    r.set(RESULTS, "not a sorted set")
    reply = settle(run, (eid, "t1", 1, "c", 5000, NOW + 5000, "r"))
    assert reply[0][:2] == [1, b"ZADD"] and reply[0][2].startswith(b"WRONGTYPE"), reply
    assert r.get(result("t1")) == b"r"
    assert r.xpending(stream(), "workers")["pending"] == 0
    # Written again after a lost reply: the entry is settled, nothing more.
    assert settle(run, (eid, "t1", 1, "c", 5000, NOW + 5000, "again")) == [0]
    assert r.get(result("t1")) == b"r"


@pytest.mark.parametrize("owner, deliveries", [("other", 2), ("me", 2)], ids=["other-owner", "later-delivery"])
def test_settle_of_a_delivery_taken_over_writes_nothing(r, run, owner, deliveries):
    eid = deliver(r)
    take_over(r, eid, owner)
    assert settle(run, (eid, "t1", 1, "c", 5000, NOW + 5000, "r")) == [-1]
    assert r.exists(result("t1")) == 0 and r.xlen(stream()) == 1
    assert r.xpending_range(stream(), "workers", "-", "+", 10)[0]["times_delivered"] == deliveries


def test_settle_refuses_an_unknown_outcome_before_writing_anything(r, run):
    eid = deliver(r)
    with pytest.raises(redis_py.ResponseError, match="unknown finishing"):
        settle(run, (eid, "t1", 1, "c", 0, 0, "r"), (eid, "t1", 1, "?"))
    assert r.xpending(stream(), "workers")["pending"] == 1


def deliver_many(r, ids, to="me"):
    """Staged tasks delivered to a consumer; returns their entry ids."""
    r.xgroup_create(stream(), "workers", id="0", mkstream=True)
    eids = []
    for i in ids:
        r.set(data(i), f"p-{i}")
        eids.append(r.xadd(stream(), {"task_id": i, "enqueue_time": "1"}).decode())
    r.xreadgroup("workers", to, {stream(): ">"}, count=len(ids))
    return eids


def test_settle_batch_fences_each_task_on_its_own(r, run):
    eids = deliver_many(r, ["held", "other", "acked", "retried"])
    take_over(r, eids[1], "other")
    r.xack(stream(), "workers", eids[2])
    # A task of another lane in the same call: its own stream and delays.
    r.xgroup_create(stream("low"), "workers", id="0", mkstream=True)
    low = r.xadd(stream("low"), {"task_id": "low", "enqueue_time": "1"}).decode()
    r.xreadgroup("workers", "me", {stream("low"): ">"}, count=1)
    words = []
    for eid, i in zip(eids, ["held", "other", "acked"]):
        words += ["default", eid, i, 1, "c", 5000, NOW + 5000, "r"]
    words += ["low", low, "low", 1, "r", 9, "default", eids[3], "retried", 1, "r", 8]
    reply = run("settle_batch", "workers", "me", P, "PUBLISH", *words)
    assert reply == [1, -1, 0, 1, 1]
    # Only the tasks whose delivery was held wrote anything.
    assert [r.exists(result(i)) for i in ["held", "other", "acked"]] == [1, 0, 0]
    assert [p["message_id"].decode() for p in r.xpending_range(stream(), "workers", "-", "+", 10)] == [eids[1]]
    assert r.xlen(stream("low")) == 0 and r.xpending(stream("low"), "workers")["pending"] == 0
    assert r.zrange(delayed("low"), 0, -1, withscores=True) == [(b"low", 9)]
    assert r.zrange(delayed(), 0, -1, withscores=True) == [(b"retried", 8)]


@pytest.mark.parametrize("ids, settled", [
    # Entry ids order by number, not as text: "9-5" is older than "10-1".
    (["9-5", "10-1"], ["10-1"]),
    (["9-5", "10-1"], ["9-5"]),
    (["10-9", "10-10", "10-11"], ["10-10"]),
    (["10-9", "10-10", "10-11"], ["10-9", "10-11"]),
    (["1-1", "2-1", "3-1", "4-1"], ["1-1", "3-1", "4-1"]),
])
def test_settled_entries_leave_the_stream_and_the_pending_ones_stay(r, run, ids, settled):
    # Those older than the oldest still pending go in one trim, the others
    # one by one; an entry still pending must never go with them.
    r.xgroup_create(stream(), "workers", id="0", mkstream=True)
    for eid in ids:
        r.xadd(stream(), {"task_id": f"t{eid}", "enqueue_time": "1"}, id=eid)
    r.xreadgroup("workers", "me", {stream(): ">"}, count=len(ids))
    tasks = [(eid, f"t{eid}", 1, "c", 5000, NOW + 5000, "r") for eid in settled]
    assert settle(run, *tasks) == [1] * len(settled)
    left = [eid for eid in ids if eid not in settled]
    assert [e.decode() for e, _ in r.xrange(stream())] == left
    assert [p["message_id"].decode() for p in r.xpending_range(stream(), "workers", "-", "+", 10)] == left
    # And the next pickup of those left still finds them held.
    words = [w for eid in left for w in ("default", eid, f"t{eid}")]
    for eid in left:
        r.set(data(f"t{eid}"), "p")
    picked = per_entry(run("pickup_batch", "workers", "me", P, PICKUP_TTL, *words)) if left else []
    assert [entry[:1] for entry in picked] == [[1]] * len(left)


def test_pickup_batch_picks_up_each_entry_as_pickup_does(r, run):
    eids = deliver_many(r, ["t1", "t2"])
    take_over(r, eids[1], "other")
    r.set(abort_key("t1"), "1")

    args = ["workers", "me", P, PICKUP_TTL, "default", eids[0], "t1", "default", eids[1], "t2"]
    assert per_entry(run("pickup_batch", *args)) == [[1, 1, b"p-t1", 1], []]
    # Sent again after a lost reply: no second try.
    assert per_entry(run("pickup_batch", *args)) == [[1, 1, b"p-t1", 1], []]
    assert r.smembers(RUNNING) == {b"t1"} and r.exists(retry("t2"), pickup_key("t2")) == 0


def put_back(run, eid, task_id="t1", me="me", deliveries=""):
    return run("put_back", stream(), "workers", eid, me, task_id, "7", retry(task_id), pickup_key(task_id), RUNNING,
               deliveries)


@pytest.mark.parametrize("picked_up", [True, False], ids=["picked-up", "never-started"])
def test_put_back_returns_the_try_of_this_delivery_only(r, run, picked_up):
    eid = deliver(r)
    r.set(retry("t1"), 3)
    if picked_up:
        pickup(run, eid)
    assert put_back(run, eid) == 1
    assert r.get(retry("t1")) == b"3"
    assert r.exists(pickup_key("t1")) == 0 and r.scard(RUNNING) == 0
    assert entries(r, stream()) == [("t1", "7")]
    assert r.xpending(stream(), "workers")["pending"] == 0


@pytest.mark.parametrize("owner", ["other", "me"], ids=["other-owner", "later-delivery"])
def test_put_back_of_an_entry_taken_over_changes_nothing(r, run, owner):
    eid = deliver(r)
    pickup(run, eid)
    take_over(r, eid, owner)
    assert put_back(run, eid, deliveries=1) == 0
    assert r.get(retry("t1")) == b"1" and r.xlen(stream()) == 1
    assert owners(r) == {eid: owner}


def test_keep_resets_the_idle_time_of_own_entries_only(r, run):
    r.xgroup_create(stream(), "workers", id="0", mkstream=True)
    ids = [r.xadd(stream(), {"task_id": f"t{i}", "enqueue_time": "1"}).decode() for i in range(3)]
    r.xreadgroup("workers", "me", {stream(): ">"}, count=3)
    take_over(r, ids[2], "other")
    r.xclaim(stream(), "workers", "me", 0, ids[:2], idle=50000, justid=True)
    r.xclaim(stream(), "workers", "other", 0, [ids[2]], idle=50000, justid=True)
    assert run("keep", stream(), "workers", "me", *ids) == 2
    pending = {p["message_id"].decode(): p for p in r.xpending_range(stream(), "workers", "-", "+", 10)}
    assert [pending[i]["consumer"] for i in ids] == [b"me", b"me", b"other"]
    assert [pending[i]["time_since_delivered"] < 5000 for i in ids] == [True, True, False]
    assert [pending[i]["times_delivered"] for i in ids] == [1, 1, 2]
