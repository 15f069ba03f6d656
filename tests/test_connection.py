"""The shared connection: lazy, single, reconnecting, and mapped errors."""

import asyncio
from functools import partial

import pytest
import redis as redis_py

import tovik
from cores import core_for as core_for_queue

# The queue the core names when it is given none.
core_for = partial(core_for_queue, queue_name="default")


def clients(port: int) -> list[str]:
    """Connections other than the inspecting one."""
    c = redis_py.Redis(port=port)
    try:
        raw = c.execute_command("CLIENT", "LIST")
        lines = raw.decode().splitlines() if isinstance(raw, bytes) else raw.splitlines()
        return [line for line in lines if "cmd=client|list" not in line]
    finally:
        c.close()


def client_ids(port: int) -> set[str]:
    return {line.split(" ", 1)[0] for line in clients(port)}


async def test_construction_never_connects(redis_server, redis_url):
    before = client_ids(redis_server.port)
    core_for(redis_url)
    await asyncio.sleep(0.05)
    assert client_ids(redis_server.port) - before == set()


async def test_concurrent_first_operations_share_one_connection(redis_server, redis_url):
    # By id: connections of an earlier test may still be closing meanwhile.
    before = client_ids(redis_server.port)
    core = core_for(redis_url)
    results = await asyncio.gather(*[core.queue_size() for _ in range(50)])
    assert results == [0] * 50
    assert len(client_ids(redis_server.port) - before) == 1


async def test_refused_then_recovers_on_the_same_object(own_redis):
    core = core_for(own_redis.url)
    with pytest.raises(tovik.BrokerError) as err:
        await core.queue_size()
    assert "127.0.0.1" in str(err.value)
    own_redis.start()
    assert await core.queue_size() == 0


async def test_reconnects_after_the_server_drops_it(redis_server, redis_url, r):
    core = core_for(redis_url)
    assert await core.queue_size() == 0
    r.client_kill_filter(_type="normal", skipme=True)
    # The first command after the drop may fail with a BrokerError; the next
    # one reconnects by itself.
    for _ in range(3):
        try:
            await core.record_cron("job", "rec")
            break
        except tovik.BrokerError:
            continue
    assert r.hget("tovik:default:cron:last", "job") == b"rec"


async def test_server_restart_fails_in_flight_work_as_broker_error_then_recovers(own_redis):
    own_redis.start()
    core = core_for(own_redis.url)
    assert await core.queue_size() == 0
    own_redis.stop()
    with pytest.raises(tovik.BrokerError):
        await core.queue_size()
    own_redis.start()
    assert await core.queue_size() == 0


async def test_wrong_type_key_is_a_tovik_error_with_the_server_text(redis_url, r):
    r.set("tovik:default:cron:last", "not a hash")
    core = core_for(redis_url)
    with pytest.raises(tovik.TovikError) as err:
        await core.record_cron("a", "b")
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value).startswith("WRONGTYPE")


async def test_password_never_appears_in_errors(own_redis):
    core = core_for(f"redis://user:s3cret-pw@127.0.0.1:{own_redis.port}/0")
    with pytest.raises(tovik.BrokerError) as err:
        await core.queue_size()
    assert "s3cret-pw" not in str(err.value)
    assert "s3cret-pw" not in repr(err.value)
    assert "s3cret-pw" not in repr(core)


async def test_auth_and_select_on_connect():
    from tovik.testing import RedisServer

    with RedisServer(extra=["--requirepass", "pw1"]) as srv:
        core = core_for(f"redis://:pw1@127.0.0.1:{srv.port}/3")
        await core.record_cron("n", "r")
        c = redis_py.Redis(port=srv.port, password="pw1", db=3)
        assert c.hget("tovik:default:cron:last", "n") == b"r"
        c.close()
        bad = core_for(f"redis://:wrong@127.0.0.1:{srv.port}/0")
        with pytest.raises(tovik.TovikError) as err:
            await bad.queue_size()
        assert "wrong" not in str(err.value)


async def test_cancelled_operation_leaves_the_connection_usable(redis_url):
    core = core_for(redis_url)
    futs = [core.queue_size() for _ in range(200)]
    for f in futs[::2]:
        f.cancel()
    done = await asyncio.gather(*futs, return_exceptions=True)
    assert all(isinstance(d, asyncio.CancelledError) for d in done[::2])
    assert all(d == 0 for d in done[1::2])
    assert await core.queue_size() == 0


async def test_cancelling_operations_while_the_connection_opens(redis_url):
    # Each fresh object opens its connection under the first operations, so
    # the cancellations land while that attempt is in flight or finishing.
    for _ in range(60):
        core = core_for(redis_url)
        futs = [core.queue_size() for _ in range(40)]
        for f in futs[::2]:
            f.cancel()
        await asyncio.sleep(0)
        for f in futs[1::4]:
            f.cancel()
        done = await asyncio.gather(*futs, return_exceptions=True)
        assert all(d == 0 or isinstance(d, asyncio.CancelledError) for d in done)
        assert await core.queue_size() == 0


def test_operation_outside_a_running_loop_raises_at_once(redis_url):
    core = core_for(redis_url)
    with pytest.raises(RuntimeError):
        core.queue_size()
