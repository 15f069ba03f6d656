"""What a status read costs Redis does not grow with the keys of other
queues and applications that share the database: live workers come from
the queue's registry and lanes from its own record, never from a walk of
the keyspace. Measured in the server's own command time, not wall time."""

import asyncio

import pytest
import redis as redis_py

import tovik
from heartbeats import beat
from tovik._ops._status import finished_per_window, read_status
from tovik._ops._target import open_target

UNRELATED_KEYS = 500_000
FILL = "for i = tonumber(ARGV[1]), tonumber(ARGV[2]) do redis.call('SET', 'unrelated:' .. i, 'x') end"


def command_usec(c):
    """Server time spent in commands since the last reset, the reset and
    the reading of the figures left out."""
    stats = c.info("commandstats")
    return sum(v["usec"] for k, v in stats.items() if k not in ("cmdstat_config|resetstat", "cmdstat_info"))


async def one_status(url):
    # What `tovik status --url URL --queue q` and a dashboard refresh read.
    target = await open_target(url=url, queue_name="q")
    await read_status(target)
    await finished_per_window(target, 10.0, 30)


async def cost(c, url, rounds=3):
    """The least command time of a few reads, and the calls they made."""
    best = None
    for _ in range(rounds):
        c.config_resetstat()
        await one_status(url)
        usec = command_usec(c)
        calls = {k[len("cmdstat_"):]: v["calls"] for k, v in c.info("commandstats").items()}
        best = usec if best is None else min(best, usec)
    return best, calls


@pytest.fixture
def busy_queue(own_redis):
    """A queue with lanes a worker registered, a live worker, jobs waiting
    and running, on a server of its own."""
    own_redis.start()
    c = redis_py.Redis(port=own_redis.port)
    core = tovik.core.TovikCore({"redis_url": own_redis.url, "queue_name": "q", "priorities": ["high", "low"],
                                 "burst": True, "poll_block_ms": 100})

    async def prepare():
        async def done(task_id, payload, tries, aborted):
            return (0, b"", 0, "t")

        await core.run(done)  # registers the lanes, then stops at once
        for i in range(20):
            await core.enqueue(f"t{i}", b'{"task": "add"}', "low" if i % 2 else "high")

    asyncio.run(prepare())
    beat(c, "w1", "w1 running=5")
    c.sadd("tovik:q:index:running", *[f"r{i}" for i in range(5)])
    yield own_redis, c
    c.close()


@pytest.mark.timeout(120)
async def test_status_costs_the_same_on_a_database_full_of_other_keys(busy_queue):
    server, c = busy_queue
    small, small_calls = await cost(c, server.url)
    # In batches: one long script would hold the server past its busy limit.
    for low in range(0, UNRELATED_KEYS, 50_000):
        c.eval(FILL, 0, low, low + 49_999)
    assert c.dbsize() > UNRELATED_KEYS
    big, big_calls = await cost(c, server.url)
    assert "scan" not in big_calls and "keys" not in big_calls
    assert big_calls == small_calls
    # Command time varies from read to read even on an idle server; what
    # must not happen is growth with the database (a scan of it costs
    # hundreds of milliseconds here).
    assert big <= 3 * small + 2000, (small, big)
