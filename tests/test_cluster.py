"""Redis Cluster: the queue's keys in one slot, settings that mix modes
refused, and a worker under load that keeps every task through a slot
migration and through a primary's failover. Six real redis-server processes;
the suites marked both_modes cover the operations themselves."""

import asyncio
import time
from functools import partial

import pytest

import tovik
from cluster_support import LocalCluster, cluster_key, key_slot, queue_slot
from tovik.testing import RedisServer
from tls_support import make_certs
from cores import core_for as core_for_queue

SECRET = "s3cretPassw0rd"
N = 300


@pytest.fixture(scope="module")
def own_cluster():
    """A cluster of this module's own: its tests move slots and kill nodes."""
    with LocalCluster() as cluster:
        yield cluster


core_for = partial(core_for_queue, poll_block_ms=100)


async def test_every_key_of_a_queue_lives_in_its_slot(redis_cluster):
    redis_cluster.flush()
    core = core_for(redis_cluster.url, priorities=["low", "high"])
    await core.enqueue("now", b"p", priority="high")
    await core.enqueue("later", b"p", priority="low", delay_ms=60_000)
    assert await core.abort("later", b"gone") is True
    owner = redis_cluster.primary_of(queue_slot("q"))
    keys = [k.decode() for k in redis_cluster.client(owner.port).keys("*")]
    assert sorted(keys) == sorted(cluster_key(k) for k in [
        "tovik:q:task:data:now", "tovik:q:queues:high",
        "tovik:q:task:results:later", "tovik:q:index:results"])
    assert {key_slot(k) for k in keys} == {queue_slot("q")}
    assert all(k.startswith("tovik:{q}:") for k in keys)


async def test_queues_spread_over_the_primaries(redis_cluster):
    # Queue names land on different slots, and so on different primaries.
    names = [f"queue-{i}" for i in range(12)]
    owners = {redis_cluster.primary_of(queue_slot(n)).port for n in names}
    assert len(owners) == 3
    for name in names[:3]:
        core = tovik.core.TovikCore({"redis_url": redis_cluster.url, "queue_name": name})
        assert await core.enqueue("t", b"p") is True
        assert await core.queue_size() == 1


@pytest.mark.parametrize("url, name, extra, message", [
    ("redis+sentinel://127.0.0.1:26379/mymaster", "q", {"cluster": True}, "cannot be combined with a redis+sentinel://"),
    ("redis+cluster://127.0.0.1:7000", "q", {"cluster": False}, "cluster=False contradicts redis_url"),
    ("redis+cluster://127.0.0.1:7000/2", "q", {}, "Redis Cluster has only database 0"),
    ("redis://127.0.0.1:7000/1", "q", {"cluster": True}, "Redis Cluster has only database 0"),
    ("redis+cluster://127.0.0.1:7000", "q", {"tls_ca_file": "/ca.pem"}, "not a rediss:// URL"),
    ("redis+cluster://127.0.0.1:7000", "a{b}", {}, "free of '{' and '}'"),
    ("redis://127.0.0.1:7000", "}x", {"cluster": True}, "free of '{' and '}'"),
    (f"redis+cluster://:{SECRET}@127.0.0.1:70000", "q", {}, "invalid port"),
], ids=["with-sentinel", "contradiction", "db-in-url", "db-with-setting", "tls-setting", "brace", "brace-first",
        "bad-port"])
def test_settings_that_mix_modes_are_refused(url, name, extra, message):
    with pytest.raises(ValueError) as err:
        tovik.Queue(name, url=url, **extra)
    assert message in str(err.value)
    assert SECRET not in str(err.value)


def test_cluster_setting_and_scheme_name_the_same_cluster():
    for queue in (tovik.Queue("q", url="redis+cluster://10.0.0.1:7000,10.0.0.2:7001"),
                  tovik.Queue("q", url="redis://10.0.0.1:7000", cluster=True)):
        assert queue.core_config()["redis_url"].startswith("redis")
    with pytest.raises(TypeError):
        tovik.Queue("q", url="redis://10.0.0.1:7000", cluster="yes")  # type: ignore[arg-type]


async def test_seeds_are_tried_in_turn_and_a_plain_server_is_named(redis_cluster):
    redis_cluster.flush()
    dead = RedisServer()  # a port that nothing listens on
    seeds = f"127.0.0.1:{dead.port},127.0.0.1:{redis_cluster.nodes[4].port}"
    core = core_for(f"redis+cluster://{seeds}")
    assert await core.enqueue("t", b"p") is True
    with RedisServer() as plain:
        with pytest.raises(tovik.BrokerError) as err:
            await core_for(f"redis+cluster://127.0.0.1:{plain.port}").queue_size()
    assert "is not a cluster node" in str(err.value)


async def test_a_password_protected_cluster():
    with LocalCluster(password=SECRET) as cluster:
        core = core_for(cluster.url)
        assert await core.enqueue("t", b"p") is True
        assert await core.await_result("t", 10) is None
        wrong = cluster.url.replace(SECRET, "not-" + SECRET)
        with pytest.raises(tovik.TovikError) as err:
            await core_for(wrong).queue_size()
        assert "WRONGPASS" in str(err.value) or "invalid" in str(err.value)
        assert SECRET not in str(err.value) and SECRET not in repr(core)


async def test_a_tls_cluster_runs_a_worker(tmp_path):
    # TLS to the clients, on the cluster bus and for replication; the slot
    # map names the nodes by address, which the certificate carries.
    with LocalCluster(tls=make_certs(str(tmp_path))) as cluster:
        assert cluster.url.startswith("rediss+cluster://")
        core = core_for(cluster.url, burst=True, concurrency=4)
        ids = [f"t{i}" for i in range(20)]
        await fill(core, ids)
        waiting = asyncio.ensure_future(core.await_result("t19", 10_000))
        rec = Recorder(pause=0)
        assert await core.run(rec) == ()
        assert sorted(rec.runs) == sorted(ids)
        assert await waiting is not None


class Recorder:
    """Records every run; each takes a moment, so that the queue drains over
    seconds and the fault lands in the middle of it."""

    def __init__(self, pause=0.02):
        self.runs = []
        self.pause = pause

    async def __call__(self, task_id, payload, tries, aborted):
        self.runs.append(task_id)
        await asyncio.sleep(self.pause)
        return (0, payload, 0, "t")


async def fill(core, ids, delayed=()):
    for i in range(0, len(ids), 50):
        await asyncio.gather(*(core.enqueue(t, t.encode()) for t in ids[i:i + 50]))
    for t in delayed:
        await core.enqueue(t, t.encode(), delay_ms=300)


async def drain(core, rec, running, ids, timeout=40):
    deadline = time.monotonic() + timeout
    while set(rec.runs) != set(ids):
        assert time.monotonic() < deadline, f"{len(set(rec.runs))} of {len(ids)} tasks ran"
        assert not running.done(), running.exception()
        await asyncio.sleep(0.05)
    core.stop()
    assert await asyncio.wait_for(running, 15) == ()


async def test_slot_migrated_while_a_worker_runs(own_cluster):
    own_cluster.flush()
    core = core_for(own_cluster.url, concurrency=8, idle_timeout_ms=3000)
    producer = core_for(own_cluster.url)
    ids = [f"t{i}" for i in range(N)]
    late = [f"late{i}" for i in range(40)]
    await fill(producer, ids[:N // 2], delayed=[f"d{i}" for i in range(20)])
    rec = Recorder()
    running = asyncio.ensure_future(core.run(rec))
    while len(rec.runs) < N // 8:
        await asyncio.sleep(0.01)

    slot = queue_slot("q")
    source = own_cluster.primary_of(slot)
    target = next(n for n in own_cluster.primaries() if n.port != source.port)
    loop = asyncio.get_running_loop()
    sent = []

    def enqueue_more():
        # Writes arrive while the slot is half moved: those that touch keys
        # on both sides wait for the move to end, the others are redirected.
        if late:
            batch = [late.pop() for _ in range(min(5, len(late)))]
            sent.append(asyncio.run_coroutine_threadsafe(fill(producer, batch), loop))

    moving = asyncio.to_thread(own_cluster.migrate_slot, slot, target, batch=5, pause=0.01, during=enqueue_more)
    await moving
    await asyncio.gather(*(asyncio.wrap_future(f) for f in sent))
    assert own_cluster.primary_of(slot).port == target.port
    await fill(producer, ids[N // 2:])
    expected = ids + [f"late{i}" for i in range(40)] + [f"d{i}" for i in range(20)]
    await drain(core, rec, running, expected)
    owner = own_cluster.client(target.port)
    assert all(owner.exists(cluster_key(f"tovik:q:task:results:{t}")) for t in expected)
    assert owner.xlen(cluster_key("tovik:q:queues:default")) == 0
    assert own_cluster.client(source.port).dbsize() == 0
    assert len(rec.runs) == len(expected), "a task ran twice across the migration"


async def test_primary_killed_and_its_replica_promoted(own_cluster):
    own_cluster.flush()
    core = core_for(own_cluster.url, concurrency=4, idle_timeout_ms=2000)
    ids = [f"t{i}" for i in range(N)]
    await fill(core_for(own_cluster.url), ids)
    slot = queue_slot("q")
    primary = own_cluster.client(own_cluster.primary_of(slot).port)
    # Every task is on the replica before the kill: what a failover may
    # lose is writes the replica never received, and this test is about the
    # worker.
    assert primary.execute_command("WAIT", 1, 5000) == 1
    rec = Recorder(pause=0.05)
    running = asyncio.ensure_future(core.run(rec))
    while len(rec.runs) < N // 4:
        await asyncio.sleep(0.01)
    killed = await asyncio.to_thread(own_cluster.fail_primary, slot)
    assert len(set(rec.runs)) < N, "the queue drained before the failover"
    await drain(core, rec, running, ids, timeout=60)
    new_owner = own_cluster.primary_of(slot)
    assert new_owner.port != killed.port
    owner = own_cluster.client(new_owner.port)
    assert all(owner.exists(cluster_key(f"tovik:q:task:results:{t}")) for t in ids)
    print(f"tasks run twice across the failover: {len(rec.runs) - N}")
