"""Result waits of one TovikCore share one pub/sub connection: channels are
subscribed while they have waiters, and after a lost connection the
subscriptions are renewed and every waiter reads its result again."""

import asyncio
import time

import pytest
import redis as redis_py

import tovik.core
from cores import core_for
from tovik.testing import RedisServer
from timing import eventually, scaled

pytestmark = pytest.mark.both_modes

Q = "tovik:q"


def channel(task_id):
    return f"{Q}:result:channel:{task_id}"


def store(r, task_id, value):
    r.set(f"{Q}:task:results:{task_id}", value, px=300_000)


def finish_all(r, ids):
    """What workers' finishing does: the result stored, then announced."""
    p = r.pipeline(transaction=False)
    for task_id in ids:
        p.set(f"{Q}:task:results:{task_id}", task_id.encode(), px=300_000)
        p.publish(channel(task_id), task_id)
    p.execute()


def subscribed(r, ids):
    """How many of the ids' channels have a subscriber."""
    return sum(1 for _, n in r.pubsub_numsub(*map(channel, ids)) if n)


async def test_a_thousand_waits_hold_one_connection_and_all_get_their_result(redis_url, r):
    core = core_for(redis_url)
    await core.result("warm-up")  # the shared connection exists
    before = {c["id"] for c in r.client_list()}
    ids = [f"t{i}" for i in range(1000)]
    waits = [asyncio.ensure_future(core.await_result(task_id, 60_000)) for task_id in ids]
    await eventually(lambda: subscribed(r, ids) == len(ids), what="every channel subscribed")
    new = [c for c in r.client_list() if c["id"] not in before]
    assert len(new) == 1 and "P" in new[0]["flags"], new
    finish_all(r, ids)
    assert await asyncio.gather(*waits) == [t.encode() for t in ids]
    await eventually(lambda: subscribed(r, ids) == 0, what="every channel unsubscribed")
    # The connection stays for the next waits.
    assert [c["id"] for c in r.client_list() if c["id"] not in before] == [new[0]["id"]]


async def test_cancelled_waits_unsubscribe_when_the_last_of_a_channel_goes(redis_url, r):
    core = core_for(redis_url)
    same = [asyncio.ensure_future(core.await_result("a", 60_000)) for _ in range(5)]
    other = asyncio.ensure_future(core.await_result("b", 60_000))
    await eventually(lambda: subscribed(r, ["a", "b"]) == 2)
    for w in same[:-1]:
        w.cancel()
    await asyncio.gather(*same[:-1], return_exceptions=True)
    await asyncio.sleep(0.1)
    assert subscribed(r, ["a", "b"]) == 2  # one waiter of "a" is left
    same[-1].cancel()
    await eventually(lambda: subscribed(r, ["a"]) == 0, what="channel a unsubscribed")
    assert subscribed(r, ["b"]) == 1
    finish_all(r, ["a", "b"])
    assert await other == b"b"
    assert await core.await_result("a", 1000) == b"a"


@pytest.fixture
def lasting_redis():
    """A private server that keeps its data across a restart."""
    srv = RedisServer(appendonly=True)
    srv.start()
    yield srv
    srv.close()


@pytest.mark.standalone_only
async def test_waits_are_delivered_across_a_restart(lasting_redis):
    r = redis_py.Redis(port=lasting_redis.port)
    core = core_for(lasting_redis.url)
    ids = ["missed", "early", "late"]
    waits = {t: asyncio.ensure_future(core.await_result(t, 60_000)) for t in ids}
    await eventually(lambda: subscribed(r, ids) == 3)
    # Past each wait's first read; otherwise that read finds the result
    # below and the renewal goes untested (though the test passes).
    await asyncio.sleep(0.1)
    # Stored, and its announcement lost: as if it had been published while
    # the subscriptions were away. Only the read after the renewal finds it.
    store(r, "missed", b"missed")
    lasting_redis.stop()
    lasting_redis.start()
    assert await asyncio.wait_for(waits.pop("missed"), scaled(10)) == b"missed"
    await eventually(lambda: subscribed(r, ["early", "late"]) == 2, what="the renewed subscriptions")
    assert not any(w.done() for w in waits.values())
    finish_all(r, ["early", "late"])
    assert await asyncio.wait_for(asyncio.gather(*waits.values()), scaled(10)) == [b"early", b"late"]
    r.close()


@pytest.mark.standalone_only
async def test_a_wait_fails_once_redis_stays_away_past_the_reconnect_time(own_redis):
    own_redis.start()
    r = redis_py.Redis(port=own_redis.port)
    core = core_for(own_redis.url, reconnect_timeout_ms=300)
    wait = asyncio.ensure_future(core.await_result("t", 60_000))
    await eventually(lambda: subscribed(r, ["t"]) == 1)
    r.close()
    own_redis.stop()
    start = time.monotonic()
    with pytest.raises(tovik.BrokerError):
        await asyncio.wait_for(wait, scaled(10))
    assert time.monotonic() - start >= 0.3
    # Once Redis is back, so are the waits.
    own_redis.start()
    redis_py.Redis(port=own_redis.port).set(f"{Q}:task:results:t", b"v")
    assert await core.await_result("t", 1000) == b"v"


@pytest.mark.standalone_only
async def test_a_wait_started_while_redis_is_down_fails_at_once(own_redis):
    core = core_for(own_redis.url)
    start = time.monotonic()
    with pytest.raises(tovik.BrokerError):
        await core.await_result("t", 60_000)
    assert time.monotonic() - start < scaled(5)
