"""doctor(): its own time-limited connection, a PING, and four sections that
fail one at a time."""

import asyncio
import socket
import time

import pytest
import redis as redis_py

import tovik
from tovik.testing import RedisServer
from heartbeats import beat
from test_maintenance import RespProxy
from cores import core_for

P = "tovik:q"
OK_KEYS = ["latency_ms", "version", "lanes", "workers", "write"]


def stream(lane):
    return f"{P}:queues:{lane}"


def delayed(lane):
    return f"{P}:queues:delayed:{lane}"


def keys_with_error(section):
    return [f"{k}_error" if k == section else k for k in OK_KEYS]


async def test_healthy_server_and_empty_queue(redis_url, r):
    core = core_for(redis_url, priorities=["high", "default", "low"])
    report = await core.doctor(2000)
    assert list(report) == OK_KEYS
    assert type(report["latency_ms"]) is float
    assert 0 < report["latency_ms"] < 1000
    assert report["version"] == r.info("server")["redis_version"]
    assert report["lanes"] == [("low", 0, 0, None), ("default", 0, 0, None), ("high", 0, 0, None)]
    assert report["workers"] == []
    assert report["write"] == ()
    # The probe is deleted again.
    assert r.keys("*") == []


async def test_lanes_report_the_workers_group(redis_url, r):
    core = core_for(redis_url, priorities=["a", "b", "c", "d"])
    # a: never read by a worker, so no group.
    for lane, n in (("a", 2), ("b", 5), ("c", 1), ("d", 3)):
        for i in range(n):
            r.xadd(stream(lane), {"task_id": f"{lane}{i}", "enqueue_time": "1"})
    r.zadd(delayed("b"), {"later": 5})
    r.xgroup_create(stream("b"), "workers", id="0")
    r.xreadgroup("workers", "w1", {stream("b"): ">"}, count=2)
    r.xreadgroup("workers", "w2", {stream("b"): ">"}, count=1)
    r.xgroup_createconsumer(stream("b"), "workers", "idle")
    # c: another group only; d: the workers group after another one.
    r.xgroup_create(stream("c"), "other", id="0")
    r.xgroup_create(stream("d"), "another", id="0")
    r.xreadgroup("another", "x", {stream("d"): ">"}, count=3)
    r.xgroup_create(stream("d"), "workers", id="0")
    r.xreadgroup("workers", "w1", {stream("d"): ">"}, count=1)
    beat(r, "w1", "hb w1")
    report = await core.doctor(2000)
    assert list(report) == OK_KEYS
    assert report["lanes"] == [
        ("d", 3, 0, (1, 1)),
        ("c", 1, 0, None),
        ("b", 5, 1, (3, 3)),
        ("a", 2, 0, None),
    ]
    assert report["workers"] == ["hb w1"]
    assert report["write"] == ()


async def test_own_connection_selects_the_configured_database(redis_server, redis_url, r):
    db3 = redis_py.Redis(port=redis_server.port, db=3)
    db3.xadd(stream("default"), {"task_id": "t", "enqueue_time": "1"})
    beat(db3, "w1", "hb in db 3")
    report = await core_for(f"redis://127.0.0.1:{redis_server.port}/3").doctor(2000)
    assert report["lanes"] == [("default", 1, 0, None)]
    assert report["workers"] == ["hb in db 3"]
    assert report["write"] == ()
    assert sorted(db3.keys("*")) == sorted(k.encode() for k in (f"{P}:health:w1", f"{P}:workers", stream("default")))
    assert r.keys("*") == []
    db3.close()


@pytest.mark.parametrize(
    "bad_key",
    [stream("b"), delayed("b"), stream("a"), delayed("a")],
)
async def test_wrong_type_key_fails_the_whole_lanes_section_only(redis_url, r, bad_key):
    core = core_for(redis_url, priorities=["a", "b"])
    r.xadd(stream("b"), {"task_id": "t", "enqueue_time": "1"})
    r.delete(bad_key)
    r.set(bad_key, "not what the schema says")
    beat(r, "w1", "hb")
    report = await core.doctor(2000)
    assert list(report) == keys_with_error("lanes")
    assert report["lanes_error"] == "WRONGTYPE Operation against a key holding the wrong kind of value"
    assert report["version"] == r.info("server")["redis_version"]
    assert report["workers"] == ["hb"]
    assert report["write"] == ()


@pytest.fixture
def acl_server(own_redis):
    own_redis.start()
    return own_redis


def restricted_core(server, denied):
    c = redis_py.Redis(port=server.port)
    c.acl_setuser("doc", enabled=True, passwords=["+pw"], keys=["*"], commands=["+@all", f"-{denied}"])
    beat(c, "w1", "hb")
    c.close()
    return tovik.core.TovikCore(
        {"redis_url": f"redis://doc:pw@127.0.0.1:{server.port}/0", "queue_name": "q", "worker_id": "wid"}
    )


@pytest.mark.parametrize(
    "denied, section, shown",
    [
        ("info", "version", "info"),
        ("xlen", "lanes", "xlen"),
        ("xinfo", "lanes", "xinfo|groups"),
        ("zrange", "workers", "zrange"),
        ("mget", "workers", "mget"),
        ("set", "write", "set"),
        ("script", "write", "script|load"),
        ("evalsha", "write", "evalsha"),
    ],
)
async def test_a_failing_section_reports_its_error_and_the_rest_still_run(acl_server, denied, section, shown):
    report = await restricted_core(acl_server, denied).doctor(2000)
    assert list(report) == keys_with_error(section)
    assert report[f"{section}_error"] == f"NOPERM this user has no permissions to run the '{shown}' command"
    c = redis_py.Redis(port=acl_server.port)
    healthy = {
        "version": c.info("server")["redis_version"],
        "lanes": [("default", 0, 0, None)],
        "workers": ["hb"],
        "write": (),
    }
    assert {k: v for k, v in report.items() if k in healthy} == {k: v for k, v in healthy.items() if k != section}
    if section == "write" and denied != "set":
        # The delete never ran: the probe is left to expire by itself.
        assert c.get(f"{P}:doctor:wid") == b"1"
        assert 9000 < c.pttl(f"{P}:doctor:wid") <= 10000
    else:
        assert not c.exists(f"{P}:doctor:wid")
    c.close()


async def test_a_refused_ping_fails_the_call_before_any_section(acl_server):
    core = restricted_core(acl_server, "ping")
    c = redis_py.Redis(port=acl_server.port)
    c.config_resetstat()
    with pytest.raises(tovik.TovikError) as err:
        await core.doctor(2000)
    assert not isinstance(err.value, tovik.BrokerError)
    assert str(err.value) == "NOPERM this user has no permissions to run the 'ping' command"
    stats = c.info("commandstats")
    assert not {"cmdstat_info", "cmdstat_xlen", "cmdstat_zrange", "cmdstat_set"} & set(stats)
    c.close()


async def test_a_section_that_times_out_reports_an_error(acl_server):
    core = core_for(acl_server.url)
    c = redis_py.Redis(port=acl_server.port)
    # Reads go on while writes wait for the pause to end.
    c.execute_command("CLIENT", "PAUSE", 5000, "WRITE")
    try:
        started = time.monotonic()
        report = await core.doctor(300)
        elapsed = time.monotonic() - started
    finally:
        c.execute_command("CLIENT", "UNPAUSE")
    assert list(report) == keys_with_error("write")
    assert "timed out" in report["write_error"]
    assert report["lanes"] == [("default", 0, 0, None)]
    assert elapsed < 3
    c.close()


async def test_read_only_replica_reports_write_error(own_redis):
    own_redis.start()
    primary = redis_py.Redis(port=own_redis.port)
    primary.config_set("repl-diskless-sync-delay", 0)
    beat(primary, "w1", "hb")
    with RedisServer(extra=["--replicaof", "127.0.0.1", str(own_redis.port)]) as replica:
        rc = redis_py.Redis(port=replica.port)
        deadline = time.monotonic() + 10
        while rc.get(f"{P}:health:w1") is None and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        report = await core_for(replica.url).doctor(2000)
        rc.close()
    primary.close()
    assert list(report) == keys_with_error("write")
    assert report["write_error"].startswith("READONLY ")
    assert report["version"] == primary.info("server")["redis_version"]
    assert report["lanes"] == [("default", 0, 0, None)]
    assert report["workers"] == ["hb"]


async def test_missing_version_line_reports_empty_version(redis_server, redis_url):
    def hide_version(data):
        return data.replace(b"redis_version:", b"redis_vers10n:")

    async with RespProxy(redis_server.port, on_reply=hide_version) as proxy:
        report = await core_for(proxy.url).doctor(2000)
    assert list(report) == OK_KEYS
    assert report["version"] == ""


async def test_each_worker_id_probes_its_own_key(acl_server):
    c = redis_py.Redis(port=acl_server.port)
    c.config_set("notify-keyspace-events", "KA")
    sub = c.pubsub()
    sub.psubscribe(f"__keyspace@0__:{P}:doctor:*")
    sub.get_message(timeout=1)
    for wid in ("w-one", "w-two"):
        await core_for(acl_server.url, worker_id=wid).doctor(2000)
    events = []
    deadline = time.monotonic() + 5
    while len(events) < 6 and time.monotonic() < deadline:
        m = sub.get_message(timeout=0.2)
        if m and m["type"] == "pmessage":
            events.append((m["channel"].decode().rsplit(":", 1)[1], m["data"].decode()))
    assert events == [
        ("w-one", "set"), ("w-one", "expire"), ("w-one", "del"),
        ("w-two", "set"), ("w-two", "expire"), ("w-two", "del"),
    ]
    assert c.keys("*") == []
    sub.close()
    c.close()


async def other_clients(c, n):
    """The connections other than `c`, once there are `n` of them."""
    me = c.client_id()
    deadline = time.monotonic() + 5
    while True:
        found = {cl["id"]: cl["cmd"] for cl in c.client_list() if int(cl["id"]) != me}
        if len(found) == n or time.monotonic() > deadline:
            return found
        await asyncio.sleep(0.02)


async def test_doctor_neither_uses_nor_creates_the_shared_connection(acl_server):
    c = redis_py.Redis(port=acl_server.port)
    core = core_for(acl_server.url)
    before = c.info("stats")["total_connections_received"]
    await core.doctor(2000)
    # One connection of its own, dropped when the call ends.
    assert c.info("stats")["total_connections_received"] == before + 1
    assert await other_clients(c, 0) == {}
    await core.queue_size()
    [(shared, cmd)] = (await other_clients(c, 1)).items()
    assert cmd == "zcard"
    await core.doctor(2000)
    assert c.info("stats")["total_connections_received"] == before + 3
    assert await other_clients(c, 1) == {shared: "zcard"}
    c.close()


@pytest.mark.parametrize("mode", ["refused", "silent", "backlog-full"])
async def test_unreachable_server_raises_within_the_timeout(mode):
    holders = []
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    port = listener.getsockname()[1]
    if mode == "refused":
        listener.close()
    elif mode == "silent":
        listener.listen(16)  # accepts, never answers
    else:
        # With its accept queue full, the listener lets new handshakes hang.
        listener.listen(0)
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            holders.append(s)
        await asyncio.sleep(0.05)
    core = core_for(f"redis://127.0.0.1:{port}/0")
    started = time.monotonic()
    try:
        with pytest.raises(tovik.BrokerError):
            await core.doctor(300)
    finally:
        for s in [listener, *holders]:
            s.close()
    assert time.monotonic() - started < 1.5


@pytest.mark.parametrize(
    "args, error",
    [((), TypeError), (("100",), TypeError), ((1.5,), TypeError), ((None,), TypeError), ((-1,), OverflowError),
     ((2**64,), OverflowError)],
    ids=["missing", "str", "float", "none", "negative", "too-big"],
)
def test_timeout_argument_errors_name_the_argument(args, error):
    core = core_for("redis://127.0.0.1:1/0")
    with pytest.raises(error, match=r"\btimeout_ms\b"):
        core.doctor(*args)
