import asyncio

import pytest

import tovik
from cores import core_for

pytestmark = pytest.mark.both_modes

P = "tovik:q"


class RespProxy:
    """A TCP relay in front of Redis, on the test's event loop. `on_request`
    runs before each chunk from the client is passed on, so a test can change
    Redis at an exact point between two commands of an operation; `on_reply`
    may rewrite what the server sends back."""

    def __init__(self, target_port, on_request=None, on_reply=None):
        self.target_port = target_port
        self.on_request = on_request
        self.on_reply = on_reply
        self.tasks = []
        self.writers = []

    @property
    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        for t in self.tasks:
            t.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for w in self.writers:
            w.close()

    async def _serve(self, reader, writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        self.writers += [writer, up_writer]

        async def pump(src, dst, hook):
            try:
                while data := await src.read(1 << 16):
                    if hook is not None:
                        data = hook(data)
                    dst.write(data)
                    await dst.drain()
            except ConnectionError:
                pass
            finally:
                dst.close()

        self.tasks += [
            asyncio.create_task(pump(reader, up_writer, self.on_request)),
            asyncio.create_task(pump(up_reader, writer, self.on_reply)),
        ]


async def test_queue_size_counts_streams_and_delayed_sets_of_every_lane(redis_url, r):
    core = tovik.core.TovikCore({"redis_url": redis_url, "queue_name": "q", "priorities": ["a", "b"]})
    assert await core.queue_size() == 0
    r.xadd("tovik:q:queues:a", {"task_id": "1", "enqueue_time": "0"})
    r.xadd("tovik:q:queues:b", {"task_id": "2", "enqueue_time": "0"})
    r.zadd("tovik:q:queues:delayed:b", {"3": 10, "4": 20})
    r.xadd("tovik:q:queues:other", {"task_id": "5", "enqueue_time": "0"})  # not a configured lane
    assert await core.queue_size() == 4


async def test_record_cron_replaces_the_record_of_a_name(redis_url, r):
    core = tovik.core.TovikCore({"redis_url": redis_url})
    assert await core.record_cron("job", "first") == ()
    assert await core.record_cron("job", "second") == ()
    await core.record_cron("other", "x")
    assert r.hgetall("tovik:default:cron:last") == {b"job": b"second", b"other": b"x"}


@pytest.mark.parametrize(
    "args, kwargs, name",
    [((1, "r"), {}, "name"), (("n", b"r"), {}, "record"), (("n",), {}, "record"), ((), {"name": "n"}, "record")],
)
def test_record_cron_argument_errors_name_the_argument(redis_url, args, kwargs, name):
    core = tovik.core.TovikCore({"redis_url": redis_url})
    with pytest.raises(TypeError, match=name):
        core.record_cron(*args, **kwargs)


def stream(lane):
    return f"{P}:queues:{lane}"


def delayed(lane):
    return f"{P}:queues:delayed:{lane}"


def task_keys(task_id):
    return [f"{P}:task:{kind}:{task_id}" for kind in ("data", "retry", "abort")]


def add_waiting(r, lane, ids):
    p = r.pipeline(transaction=False)
    for i in ids:
        data, retry, abort = task_keys(i)
        p.set(data, b"payload").set(retry, 1).set(abort, 1)
        p.xadd(stream(lane), {"task_id": i, "enqueue_time": "1"})
    p.execute()


def add_delayed(r, lane, scores):
    p = r.pipeline(transaction=False)
    for i in scores:
        p.set(task_keys(i)[0], b"payload")
    if scores:
        p.zadd(delayed(lane), scores)
    p.execute()


THREE_LANES = ["high", "default", "low"]


@pytest.mark.parametrize(
    "call",
    [lambda c: c.purge(), lambda c: c.purge(None), lambda c: c.purge(lane=None)],
    ids=["no-argument", "none", "keyword-none"],
)
async def test_purge_all_lanes_in_configured_order(redis_url, r, call):
    core = core_for(redis_url, priorities=THREE_LANES)
    add_waiting(r, "high", ["h1", "h2"])
    add_delayed(r, "low", {"l1": 50})
    assert await call(core) == [("high", 2, 0), ("default", 0, 0), ("low", 0, 1)]
    # XDEL leaves the emptied stream in place.
    assert r.keys(f"{P}:*") == [stream("high").encode()]
    assert r.xlen(stream("high")) == 0


async def test_purge_of_one_lane_leaves_the_others(redis_url, r):
    core = core_for(redis_url, priorities=THREE_LANES)
    add_waiting(r, "high", ["h1"])
    add_delayed(r, "high", {"h2": 10})
    add_waiting(r, "low", ["l1", "l2"])
    assert await core.purge("low") == [("low", 2, 0)]
    assert r.xlen(stream("low")) == 0
    assert r.xlen(stream("high")) == 1 and r.zcard(delayed("high")) == 1
    assert all(r.exists(k) for k in task_keys("h1"))
    assert not any(r.exists(k) for k in task_keys("l1") + task_keys("l2"))


@pytest.mark.parametrize(
    "priorities, lane, message",
    [
        (THREE_LANES, "nope", 'no lane "nope" in ["high", "default", "low"]'),
        (THREE_LANES, "High", 'no lane "High" in ["high", "default", "low"]'),
        (["b", "a"], 'x"y\\z\n', 'no lane "x\\"y\\\\z\\n" in ["b", "a"]'),
        (['q"1', "p"], "", 'no lane "" in ["q\\"1", "p"]'),
    ],
)
async def test_purge_of_an_unknown_lane_is_refused_before_any_redis_work(redis_url, r, priorities, lane, message):
    core = core_for(redis_url, priorities=priorities)
    add_waiting(r, priorities[0], ["t1"])
    connections = r.info("stats")["total_connections_received"]
    with pytest.raises(ValueError) as err:
        core.purge(lane)
    assert str(err.value) == message
    await asyncio.sleep(0.05)
    assert r.info("stats")["total_connections_received"] == connections
    assert r.xlen(stream(priorities[0])) == 1


async def test_empty_priorities_purge_the_lane_enqueue_uses(redis_url, r):
    core = core_for(redis_url, priorities=[])
    assert await core.enqueue("t1", b"p") is True
    with pytest.raises(ValueError) as err:
        core.purge("x")
    assert str(err.value) == 'no lane "x" in ["default"]'
    assert await core.purge() == [("default", 1, 0)]
    assert r.xlen(stream("default")) == 0 and not r.exists(task_keys("t1")[0])


@pytest.mark.parametrize(
    "waiting, scheduled, script_calls, delayed_reads",
    [
        (0, 1200, 4, 3),  # 500, 500, 200, then (0, 0)
        (1200, 700, 4, 2),
        (500, 0, 2, 0),
        (0, 0, 1, 0),
    ],
)
@pytest.mark.standalone_only
async def test_purge_works_in_chunks_of_500(redis_url, r, waiting, scheduled, script_calls, delayed_reads):
    core = core_for(redis_url)
    await core.purge()  # loads the script, so no NOSCRIPT round shows in the counts
    add_waiting(r, "default", [f"w{i}" for i in range(waiting)])
    add_delayed(r, "default", {f"d{i}": 1000 + i for i in range(scheduled)})
    r.config_resetstat()
    assert await core.purge("default") == [("default", waiting, scheduled)]
    stats = r.info("commandstats")
    assert stats["cmdstat_evalsha"]["calls"] == script_calls
    assert stats["cmdstat_xrevrange"]["calls"] == 1
    # The script reads the delayed set only while the budget taken from the
    # first ZCARD lasts.
    assert stats.get("cmdstat_zrange", {"calls": 0})["calls"] == delayed_reads
    assert r.zcard(delayed("default")) == 0 and r.xlen(stream("default")) == 0
    assert r.keys(f"{P}:task:*") == []


async def test_delivered_entries_survive_purge_and_still_count(redis_url, r):
    core = core_for(redis_url)
    for i in range(5):
        assert await core.enqueue(f"t{i}", b"p") is True
    r.set(task_keys("t4")[1], 1)
    r.set(task_keys("t4")[2], 1)
    r.xgroup_create(stream("default"), "workers", id="0")
    delivered = r.xreadgroup("workers", "w1", {stream("default"): ">"}, count=2)
    assert len(delivered[0][1]) == 2
    assert await core.purge() == [("default", 3, 0)]
    assert [f[b"task_id"] for _, f in r.xrange(stream("default"))] == [b"t0", b"t1"]
    assert r.xpending(stream("default"), "workers")["pending"] == 2
    assert r.get(task_keys("t0")[0]) == b"p" and r.get(task_keys("t1")[0]) == b"p"
    assert not any(r.exists(k) for i in (2, 3, 4) for k in task_keys(f"t{i}"))
    assert await core.queue_size() == 2


@pytest.mark.standalone_only
async def test_purge_bounds_its_work_by_the_first_snapshots(redis_server, redis_url, r):
    # Work that arrives after the lane's XREVRANGE and ZCARD is not the
    # purge's: newer entries stay, and the delayed budget stays at its size
    # even when an earlier-due task jumps in ahead.
    add_waiting(r, "default", ["e1", "e2", "e3"])
    add_delayed(r, "default", {"d1": 10, "d2": 20, "d3": 30})
    fired = []

    def arrive(data):
        if not fired and b"EVALSHA" in data.upper():
            fired.append(True)
            add_waiting(r, "default", ["late1", "late2"])
            add_delayed(r, "default", {"early": 1})
        return data

    async with RespProxy(redis_server.port, on_request=arrive) as proxy:
        core = core_for(proxy.url)
        assert await core.purge() == [("default", 3, 3)]
    assert fired
    assert [f[b"task_id"] for _, f in r.xrange(stream("default"))] == [b"late1", b"late2"]
    assert r.zrange(delayed("default"), 0, -1) == [b"d3"]
    assert sorted(r.keys(f"{P}:task:data:*")) == [
        f"{P}:task:data:{i}".encode() for i in ("d3", "late1", "late2")
    ]


async def test_failing_lane_ends_purge_after_earlier_lanes_were_dropped(redis_url, r):
    core = core_for(redis_url, priorities=["a", "b", "c"])
    add_delayed(r, "a", {"a1": 1, "a2": 2})
    r.set(stream("b"), "not a stream")
    add_waiting(r, "c", ["c1"])
    with pytest.raises(tovik.TovikError) as err:
        await core.purge()
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value).startswith("WRONGTYPE")
    assert r.zcard(delayed("a")) == 0
    assert r.xlen(stream("c")) == 1


@pytest.mark.parametrize(
    "setup",
    [lambda r: r.set(stream("b"), "x"), lambda r: r.hset(delayed("a"), "f", "v")],
    ids=["stream", "delayed"],
)
async def test_queue_size_of_a_wrong_type_key_raises_the_server_error(redis_url, r, setup):
    setup(r)
    core = core_for(redis_url, priorities=["a", "b"])
    with pytest.raises(tovik.TovikError) as err:
        await core.queue_size()
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value).startswith("WRONGTYPE")


@pytest.mark.parametrize("lane", [b"default", 1, ["default"]], ids=["bytes", "int", "list"])
def test_purge_lane_of_the_wrong_type_names_the_argument(redis_url, lane):
    core = core_for(redis_url)
    with pytest.raises(TypeError, match=r"\blane\b"):
        core.purge(lane)
    with pytest.raises(TypeError, match=r"\blane\b"):
        core.purge(lane=lane)


@pytest.mark.parametrize(
    "call",
    [lambda c: c.purge(), lambda c: c.purge("default"), lambda c: c.queue_size(), lambda c: c.record_cron("n", "r")],
    ids=["purge-all", "purge-lane", "queue_size", "record_cron"],
)
async def test_unreachable_server_is_a_broker_error(own_redis, call):
    with pytest.raises(tovik.BrokerError):
        await call(core_for(own_redis.url))
