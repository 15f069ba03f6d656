"""The fault-injecting relay of the chaos tests: it must pass every byte on
unchanged except where it cuts deliberately, and a cut must end both sides."""

import os
import socket
import time

import pytest
import redis as redis_py

from fault_proxy import FaultProxy
from timing import scaled, wait_until


@pytest.fixture
def proxy(redis_server):
    redis_server.flush()
    with FaultProxy(redis_server.port, seed=7) as relay:
        yield relay


def port_of(url):
    return int(url.rsplit(":", 1)[1].split("/")[0])


def raw(url):
    s = socket.create_connection(("127.0.0.1", port_of(url)), timeout=scaled(5))
    return s


def read_all(s):
    """Everything the socket delivers until it ends, by reset or by EOF."""
    got = b""
    try:
        while chunk := s.recv(1 << 16):
            got += chunk
    except ConnectionResetError:
        pass
    return got


def clients_named(redis_server, name):
    direct = redis_py.Redis(port=redis_server.port)
    try:
        return [c for c in direct.client_list() if c["name"] == name]
    finally:
        direct.close()


@pytest.mark.parametrize("held", [None, "route", "all"])
def test_bytes_pass_unchanged_and_in_order(proxy, held):
    url = proxy.add_route("a")
    client = redis_py.Redis.from_url(url)
    values = [os.urandom(n) for n in (1, 1000, 300_000, 2_000_000)]
    if held:
        proxy.delay(0.2, "a" if held == "route" else None)
    pipe = client.pipeline(transaction=False)
    for i, value in enumerate(values):
        pipe.set(f"k{i}", value)
        pipe.get(f"k{i}")
    started = time.monotonic()
    replies = pipe.execute()
    assert replies[1::2] == values
    if held:
        assert time.monotonic() - started >= 0.15
        assert proxy.faults["delay"] == 1
    client.close()


def test_a_reset_ends_both_sides(proxy, redis_server):
    url = proxy.add_route("a")
    s = raw(url)
    s.sendall(b"CLIENT SETNAME victim\r\n")
    assert s.recv(64) == b"+OK\r\n"
    assert proxy.reset("now")
    assert read_all(s) == b""
    wait_until(lambda: clients_named(redis_server, "victim") == [])
    assert proxy.faults["reset"] == 1
    assert proxy.open_links() == 0


def test_a_reply_is_cut_short_then_both_sides_end(proxy, redis_server):
    url = proxy.add_route("a")
    value = os.urandom(50_000)
    s = raw(url)
    s.sendall(b"CLIENT SETNAME victim\r\n")
    assert s.recv(64) == b"+OK\r\n"
    redis_py.Redis(port=redis_server.port).set("k", value)
    proxy.reset("reply")
    s.sendall(b"GET k\r\n")
    got = read_all(s)
    whole = b"$%d\r\n%s\r\n" % (len(value), value)
    assert len(got) < len(whole) and whole.startswith(got)
    wait_until(lambda: clients_named(redis_server, "victim") == [])
    assert proxy.faults["reset mid-reply"] == 1


def test_a_half_open_route_swallows_then_resets_and_recovers(proxy, redis_server):
    url = proxy.add_route("a")
    other = redis_py.Redis.from_url(proxy.add_route("b"))
    before = raw(url)
    before.sendall(b"PING\r\n")
    assert before.recv(64) == b"+PONG\r\n"
    began = time.monotonic()
    proxy.half_open("a", 1.0)
    during = raw(url)
    for s in (before, during):
        s.sendall(b"SET swallowed 1\r\n")
        s.settimeout(0.3)
        with pytest.raises(TimeoutError):
            s.recv(64)  # neither an answer nor an end
        s.settimeout(scaled(5))
    assert other.ping()  # other routes go on
    assert read_all(before) == b"" and read_all(during) == b""
    assert time.monotonic() - began >= 0.9
    assert other.exists("swallowed") == 0
    after = raw(url)
    after.sendall(b"PING\r\n")
    assert after.recv(64) == b"+PONG\r\n"
    (start, end), = proxy.cut_offs("a")
    assert end - start >= 0.9 and proxy.cut_offs("b") == []
    other.close()


def test_a_frozen_connection_holds_its_bytes_until_thawed(proxy):
    url = proxy.add_route("a")
    first, second = raw(url), raw(url)
    wait_until(lambda: proxy.connections("a") == 2)
    proxy.freeze("a", 0)
    first.sendall(b"SET frozen 1\r\n")
    first.settimeout(0.3)
    with pytest.raises(TimeoutError):
        first.recv(64)  # neither an answer nor an end
    second.sendall(b"EXISTS frozen\r\n")
    assert second.recv(64) == b":0\r\n"  # the other connection goes on, and the SET is held
    proxy.thaw("a", 0)
    first.settimeout(scaled(5))
    assert first.recv(64) == b"+OK\r\n"
    assert proxy.faults["frozen"] == 1 and proxy.connections("a") == 2


@pytest.mark.parametrize("forward", [True, False])
def test_a_connection_lost_at_a_request_answers_nothing(proxy, redis_server, forward):
    url = proxy.add_route("a")
    proxy.lose_at("a", lambda data: b"lost" in data, forward)
    s = raw(url)
    s.sendall(b"SET kept 1\r\n")
    assert s.recv(64) == b"+OK\r\n"
    s.sendall(b"SET lost 1\r\n")
    assert read_all(s) == b""
    assert proxy.faults["lost at a request"] == 1
    direct = redis_py.Redis(port=redis_server.port)
    assert direct.exists("kept", "lost") == (2 if forward else 1)
    direct.close()
    # Armed once: a new connection passes everything on.
    again = raw(url)
    again.sendall(b"GET lost\r\n")
    assert again.recv(64) == (b"$1\r\n1\r\n" if forward else b"$-1\r\n")
