"""Connections that fail under a running worker: killed by the server, the
server restarted or gone for good, a peer that stops answering without
closing. The worker rides out short outages and gives up after
reconnect_timeout_ms; every socket has TCP keepalive on."""

import asyncio
import os
import socket
import time

import pytest
import redis as redis_py

import tovik
from fault_proxy import FaultProxy
from timing import eventually

Q = "tovik:q"


def config(url, **extra):
    return {"redis_url": url, "queue_name": "q", "worker_id": "w", "poll_block_ms": 100,
            "idle_timeout_ms": 3000, **extra}


class Done:
    def __init__(self):
        self.ids = []

    async def __call__(self, task_id, payload, tries, aborted):
        self.ids.append(task_id)
        return (0, b"ok", 0, "t")


def enqueue_raw(r, task_id):
    """Stages a task as enqueue does, without a core of the test's own (whose
    connection would be hit by the same faults)."""
    r.set(f"{Q}:task:data:{task_id}", b"p")
    r.xadd(f"{Q}:queues:default", {"task_id": task_id, "enqueue_time": int(time.time() * 1000)})


async def start(core, tasks):
    run = asyncio.ensure_future(core.run(tasks))
    await asyncio.sleep(0.3)
    assert not run.done()
    return run


@pytest.mark.parametrize("fault", ["client-kill", "restart"])
async def test_worker_rides_out_a_short_outage(own_redis, fault):
    own_redis.start()
    r = redis_py.Redis(port=own_redis.port)
    core = tovik.core.TovikCore(config(own_redis.url))
    tasks = Done()
    run = await start(core, tasks)
    enqueue_raw(r, "before")
    await eventually(lambda: tasks.ids == ["before"])

    if fault == "client-kill":
        r.client_kill_filter(_type="normal", skipme=True)
    else:
        # Without persistence: the restarted server has no groups either.
        own_redis.stop()
        await asyncio.sleep(0.5)
        own_redis.start()
        r = redis_py.Redis(port=own_redis.port)
    enqueue_raw(r, "after")
    try:
        await eventually(lambda: r.exists(f"{Q}:task:results:after") == 1, timeout=10)
    finally:
        core.stop()
    assert await asyncio.wait_for(run, 5) == ()
    assert tasks.ids == ["before", "after"]
    assert r.xpending(f"{Q}:queues:default", "workers")["pending"] == 0
    r.close()


async def test_run_fails_with_broker_error_when_redis_stays_away(own_redis):
    own_redis.start()
    core = tovik.core.TovikCore(config(own_redis.url, reconnect_timeout_ms=400))
    assert core.reconnect_timeout_ms == 400
    run = await start(core, Done())
    own_redis.stop()
    started = time.monotonic()
    with pytest.raises(tovik.BrokerError):
        await asyncio.wait_for(run, 10)
    assert time.monotonic() - started >= 0.4


@pytest.mark.parametrize("value, error", [(-1, ValueError), ("5", TypeError)])
def test_reconnect_timeout_is_checked(value, error):
    with pytest.raises(error):
        tovik.core.TovikCore({"reconnect_timeout_ms": value})


async def test_a_silent_producer_connection_is_dropped_and_replaced(redis_url, r):
    with FaultProxy(int(redis_url.rsplit(":", 1)[1].split("/")[0])) as proxy:
        core = tovik.core.TovikCore(config(proxy.add_route("w")))
        tasks = Done()
        run = await start(core, tasks)
        # The worker opens its producer's connection first.
        await eventually(lambda: proxy.connections("w") == 2)
        proxy.freeze("w", 0)
        enqueue_raw(r, "t")
        try:
            # Detected within twice (block + 1 s), then read on a new connection.
            await eventually(lambda: r.exists(f"{Q}:task:results:t") == 1, timeout=8)
        finally:
            core.stop()
        assert await asyncio.wait_for(run, 5) == ()
        assert tasks.ids == ["t"]
        assert proxy.connections("w") == 3


def sockets_to(port):
    """This process's TCP sockets connected to `port`."""
    found = []
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            s = socket.socket(fileno=os.dup(fd))
        except OSError:
            continue
        with s:
            try:
                if s.family == socket.AF_INET and s.type == socket.SOCK_STREAM and s.getpeername()[1] == port:
                    found.append((s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE),
                                  s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE)))
            except OSError:
                continue
    return found


async def test_every_connection_has_tcp_keepalive(own_redis):
    own_redis.start()
    core = tovik.core.TovikCore(config(own_redis.url))
    before = sockets_to(own_redis.port)
    assert before == []
    await core.queue_size()
    assert await core.next_abort(0) is None
    waiting = asyncio.ensure_future(core.await_result("nothing", 5000))
    run = await start(core, Done())
    try:
        # Shared, subscriptions (abort listener and result wait), producer, managed.
        found = sockets_to(own_redis.port)
        assert len(found) >= 4
        assert all(keepalive == 1 and idle == 15 for keepalive, idle in found)
    finally:
        core.stop()
        waiting.cancel()
    assert await asyncio.wait_for(run, 5) == ()
