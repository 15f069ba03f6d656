"""In-process metrics, read after real worker runs."""

import asyncio

import pytest

from burst_worker import core_for, now_ms, run_worker

Q = "tovik:q"
BOUNDS = [0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 300.0]


def returning(outcomes):
    async def job(tid):
        return outcomes[tid]

    return lambda tid, payload, tries, aborted: job(tid)


def write_entry(r, task_id, lane="default", **fields):
    """A task whose stream entry carries exactly `fields` besides its id, as
    an older or foreign producer could have written it."""
    r.set(f"{Q}:task:data:{task_id}", b"p")
    r.xadd(f"{Q}:queues:{lane}", {"task_id": task_id, **fields})


def cumulative(hist):
    return [count for _, count in hist[0]]


EMPTY_HIST = ([(b, 0) for b in BOUNDS], 0.0, 0)


async def test_a_fresh_object_has_no_metrics_and_objects_do_not_share_them(redis_url):
    worked, other = core_for(redis_url), core_for(redis_url)
    assert worked.metrics() == []
    await worked.enqueue("t", b"p")
    await run_worker(worked, returning({"t": (0, b"", 0, "job")}))
    assert [row[:6] for row in worked.metrics()] == [("job", "default", 1, 0, 0, 0)]
    assert other.metrics() == []


async def test_one_record_holds_counters_and_both_histograms(redis_url, r):
    core = core_for(redis_url)
    write_entry(r, "timed", enqueue_time=str(now_ms() - 3000))

    async def job():
        await asyncio.sleep(0.12)
        return (0, b"", 0, "timed")

    await run_worker(core, lambda *a: job())

    [record] = core.metrics()
    assert type(record) is tuple and len(record) == 8
    name, lane, done, retried, failed, aborted, duration, wait = record
    assert (name, lane, done, retried, failed, aborted) == ("timed", "default", 1, 0, 0, 0)
    for hist in (duration, wait):
        assert type(hist) is tuple and len(hist) == 3
        pairs, total, count = hist
        assert type(pairs) is list and [b for b, _ in pairs] == BOUNDS
        assert all(type(p) is tuple and type(p[0]) is float and type(p[1]) is int for p in pairs)
        assert (type(total), type(count)) == (float, int)
    # 0.12 s of sleep lands between the bounds 0.1 and 0.25.
    assert cumulative(duration) == [0] * 5 + [1] * 9
    assert 0.12 <= duration[1] < 0.25 and duration[2] == 1
    # Three seconds in the queue land between the bounds 2.5 and 5.
    assert cumulative(wait) == [0] * 9 + [1] * 5
    assert 3.0 <= wait[1] < 3.5 and wait[2] == 1


@pytest.mark.parametrize(
    "fields, waited",
    [
        (lambda: {}, False),
        (lambda: {"enqueue_time": "abc"}, False),
        (lambda: {"enqueue_time": "0"}, False),
        (lambda: {"enqueue_time": "-1500"}, False),
        # Clocks of two hosts disagree: a wait below zero counts as none at all.
        (lambda: {"enqueue_time": str(now_ms() + 60_000)}, True),
    ],
    ids=["missing", "not-a-number", "zero", "negative", "in-the-future"],
)
async def test_wait_is_sampled_only_for_entries_with_an_enqueue_time(redis_url, r, fields, waited):
    core = core_for(redis_url)
    write_entry(r, "t", **fields())
    await run_worker(core, returning({"t": (0, b"", 0, "job")}))

    [(name, lane, *counts, duration, wait)] = core.metrics()
    assert (name, lane, counts) == ("job", "default", [1, 0, 0, 0])
    assert duration[2] == 1 and cumulative(duration)[-1] == 1
    if waited:
        assert wait == ([(b, 1) for b in BOUNDS], 0.0, 1)
    else:
        assert wait == EMPTY_HIST


async def test_counts_every_outcome_kind_under_one_key(redis_url):
    core = core_for(redis_url)
    outcomes = {
        "done": (0, b"", 0), "failed": (1, b"", 0), "dead": (3, b"", 0),
        "unknown-code": (9, b"", 0), "retry": (2, b"", 0), "retry-after": (2, b"", 60_000),
        "aborted": (4, b"", 0),
    }
    for tid in outcomes:
        await core.enqueue(tid, b"p")
    await run_worker(core, returning({tid: (*v, "job") for tid, v in outcomes.items()}))

    [(name, lane, done, retried, failed, aborted, duration, wait)] = core.metrics()
    assert (name, lane, done, retried, failed, aborted) == ("job", "default", 1, 2, 3, 1)
    # Every executed task is one sample of each histogram, retried ones too.
    assert duration[2] == wait[2] == len(outcomes)
    assert cumulative(duration) == sorted(cumulative(duration))
    assert cumulative(duration)[-1] == len(outcomes)
    assert duration[1] >= 0


async def test_records_are_sorted_by_task_name_then_lane_as_bytes(redis_url):
    core = core_for(redis_url, priorities=["x", "y"])
    tasks = {  # task id -> (lane, task name)
        "t1": ("y", "b"), "t2": ("x", "b"), "t3": ("y", "a"), "t4": ("x", "a"),
        "t5": ("x", "ab"), "t6": ("x", "B"), "t7": ("y", "é"), "t8": ("x", "a"),
    }
    for tid, (lane, _) in tasks.items():
        await core.enqueue(tid, b"p", priority=lane)
    await run_worker(core, returning({tid: (0, b"", 0, name) for tid, (_, name) in tasks.items()}))

    assert [row[:3] for row in core.metrics()] == [
        ("B", "x", 1), ("a", "x", 2), ("a", "y", 1), ("ab", "x", 1),
        ("b", "x", 1), ("b", "y", 1), ("é", "y", 1),
    ]
