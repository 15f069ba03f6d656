import pytest

import tovik


async def test_queue_size_counts_streams_and_delayed_sets_of_every_lane(redis_url, r):
    core = tovik.TovikCore({"redis_url": redis_url, "queue_name": "q", "priorities": ["a", "b"]})
    assert await core.queue_size() == 0
    r.xadd("tovik:q:queues:a", {"task_id": "1", "enqueue_time": "0"})
    r.xadd("tovik:q:queues:b", {"task_id": "2", "enqueue_time": "0"})
    r.zadd("tovik:q:queues:delayed:b", {"3": 10, "4": 20})
    r.xadd("tovik:q:queues:other", {"task_id": "5", "enqueue_time": "0"})  # not a configured lane
    assert await core.queue_size() == 4


async def test_record_cron_replaces_the_record_of_a_name(redis_url, r):
    core = tovik.TovikCore({"redis_url": redis_url})
    assert await core.record_cron("job", "first") == ()
    assert await core.record_cron("job", "second") == ()
    await core.record_cron("other", "x")
    assert r.hgetall("tovik:default:cron:last") == {b"job": b"second", b"other": b"x"}


@pytest.mark.parametrize(
    "args, kwargs, name",
    [((1, "r"), {}, "name"), (("n", b"r"), {}, "record"), (("n",), {}, "record"), ((), {"name": "n"}, "record")],
)
def test_record_cron_argument_errors_name_the_argument(redis_url, args, kwargs, name):
    core = tovik.TovikCore({"redis_url": redis_url})
    with pytest.raises(TypeError, match=name):
        core.record_cron(*args, **kwargs)
