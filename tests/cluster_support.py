"""A local Redis Cluster for the tests: six redis-server processes on free
loopback ports, three primaries with one replica each, joined with
``redis-cli --cluster create``; and what tests do to it: flush it, move a
slot to another primary, kill a primary and wait for its replica to take
over."""

from __future__ import annotations

import os
import random
import re
import socket
import shutil
import subprocess
import time
from collections.abc import Callable, Iterator
from typing import Any

import redis as redis_py
from redis.cluster import RedisCluster

from tovik.testing import RedisServer

NODE_TIMEOUT_MS = 1000
# A preloaded sanitizer runtime (meant for an instrumented Python extension)
# clashes with the allocators of redis-server and redis-cli.
_SERVER_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def cluster_port() -> int:
    """A free port whose cluster bus port (10000 above it) is free too."""
    while True:
        # Both below the ephemeral range (32768 and up), where client sockets
        # could take one between this check and the server binding it.
        port = random.randrange(12000, 22000)
        if port_is_free(port) and port_is_free(port + 10000):
            return port


def key_slot(key: str) -> int:
    return redis_py.cluster.key_slot(key.encode())


def queue_slot(name: str) -> int:
    return key_slot("tovik:{" + name + "}")


def cluster_key(key: str) -> str:
    """The cluster form of a standalone key name: "tovik:q:..." becomes
    "tovik:{q}:..."."""
    return re.sub(r"^tovik:([^:{}]+)(:|$)", lambda m: "tovik:{" + m.group(1) + "}" + m.group(2), key)


class LocalCluster:
    def __init__(self, primaries: int = 3, replicas: int = 1, *, password: str | None = None,
                 tls: Any = None) -> None:
        """`tls`: certificates (tls_support.Certs) for a cluster that speaks
        only TLS, to its clients, on its bus and for replication."""
        self.password = password
        self.tls = tls
        if shutil.which("redis-cli") is None:
            raise RuntimeError("redis-cli is not installed (Debian/Ubuntu: apt install redis-tools)")
        extra = ["--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf",
                 "--cluster-node-timeout", str(NODE_TIMEOUT_MS)]
        if password is not None:
            extra += ["--requirepass", password, "--masterauth", password]
        if tls is not None:
            extra += ["--tls-cluster", "yes", "--tls-replication", "yes", "--tls-auth-clients", "no",
                      "--tls-cert-file", tls.path("server.crt"), "--tls-key-file", tls.path("server.key"),
                      "--tls-ca-cert-file", tls.path("ca.crt")]
        self.nodes = []
        for _ in range(primaries * (1 + replicas)):
            port = cluster_port()
            self.nodes.append(RedisServer(port, extra=extra + (["--port", "0", "--tls-port", str(port)] if tls else [])))
        try:
            for node in self.nodes:
                if tls is not None:
                    _start_tls(node, self.client)
                else:
                    node.start()
            addresses = [f"127.0.0.1:{n.port}" for n in self.nodes]
            auth = ["-a", password, "--no-auth-warning"] if password is not None else []
            if tls is not None:
                auth += ["--tls", "--cacert", tls.path("ca.crt")]
            subprocess.run(["redis-cli", *auth, "--cluster", "create", *addresses, "--cluster-replicas",
                            str(replicas), "--cluster-yes"], check=True, capture_output=True, timeout=60,
                           env=_SERVER_ENV)
            self.wait_ready()
        except BaseException:
            self.close()
            raise

    @property
    def url(self) -> str:
        seeds = ",".join(f"127.0.0.1:{n.port}" for n in self.nodes[:3])
        auth = f":{self.password}@" if self.password is not None else ""
        if self.tls is not None:
            return f"rediss+cluster://{auth}{seeds}?ssl_ca_certs={self.tls.path('ca.crt')}"
        return f"redis+cluster://{auth}{seeds}"

    def client(self, port: int) -> redis_py.Redis:
        if self.tls is not None:
            return redis_py.Redis(port=port, password=self.password, socket_timeout=5, ssl=True,
                                  ssl_ca_certs=self.tls.path("ca.crt"))
        return redis_py.Redis(port=port, password=self.password, socket_timeout=5)

    def live_nodes(self) -> list[RedisServer]:
        return [n for n in self.nodes if n.proc is not None and n.proc.poll() is None]

    def wait_ready(self, timeout: float = 30.0) -> None:
        """Every live node sees a healthy cluster and agrees on the slot map."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                states = []
                maps = []
                for n in self.live_nodes():
                    with self.client(n.port) as c:
                        states.append(c.execute_command("CLUSTER INFO")["cluster_state"])
                        maps.append(_slot_map(c))
                if all(s == "ok" for s in states) and all(m == maps[0] for m in maps) and maps:
                    return
            except redis_py.RedisError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the local cluster did not become ready")
            time.sleep(0.1)

    def primary_of(self, slot: int) -> RedisServer:
        for n in self.live_nodes():
            with self.client(n.port) as c:
                for lo, hi, port in _slot_map(c):
                    if lo <= slot <= hi:
                        return next(x for x in self.nodes if x.port == port)
        raise RuntimeError(f"no primary serves slot {slot}")

    def node_id(self, node: RedisServer) -> str:
        with self.client(node.port) as c:
            return str(c.execute_command("CLUSTER MYID").decode())

    def primaries(self) -> list[RedisServer]:
        out = []
        for n in self.live_nodes():
            with self.client(n.port) as c:
                if c.execute_command("ROLE")[0] == b"master":
                    out.append(n)
        return out

    def flush(self) -> None:
        for n in self.primaries():
            with self.client(n.port) as c:
                c.flushall()

    def inspector(self) -> KeyMappingClient:
        return KeyMappingClient(RedisCluster(host="127.0.0.1", port=self.live_nodes()[0].port))

    def migrate_slot(self, slot: int, to: RedisServer, *, batch: int = 10, pause: float = 0.0,
                     during: Callable[[], None] | None = None) -> None:
        """Moves `slot` to the primary `to` as redis-cli's resharding does:
        importing and migrating marks, the keys in batches (with `pause`
        between them, so that clients see the slot half moved), then the
        new owner announced to every node."""
        src = self.primary_of(slot)
        if src.port == to.port:
            raise ValueError("the slot is on that node already")
        src_id, dst_id = self.node_id(src), self.node_id(to)
        with self.client(src.port) as s, self.client(to.port) as d:
            d.execute_command("CLUSTER SETSLOT", slot, "IMPORTING", src_id)
            s.execute_command("CLUSTER SETSLOT", slot, "MIGRATING", dst_id)
            while True:
                keys = s.execute_command("CLUSTER GETKEYSINSLOT", slot, batch)
                if not keys:
                    break
                s.execute_command("MIGRATE", "127.0.0.1", to.port, "", 0, 5000, "REPLACE", "KEYS", *keys)
                if during is not None:
                    during()
                time.sleep(pause)
            d.execute_command("CLUSTER SETSLOT", slot, "NODE", dst_id)
            s.execute_command("CLUSTER SETSLOT", slot, "NODE", dst_id)
        for n in self.primaries():
            with self.client(n.port) as c:
                c.execute_command("CLUSTER SETSLOT", slot, "NODE", dst_id)
        self.wait_ready()

    def fail_primary(self, slot: int) -> RedisServer:
        """Kills the primary of `slot` and waits until its replica serves
        the slot. Returns the killed node."""
        victim = self.primary_of(slot)
        victim.kill()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self.primary_of(slot).port != victim.port:
                    self.wait_ready()
                    return victim
            except (redis_py.RedisError, RuntimeError):
                pass
            time.sleep(0.1)
        raise RuntimeError("no replica took over the slot")

    def close(self) -> None:
        for n in self.nodes:
            n.close()

    def __enter__(self) -> LocalCluster:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _start_tls(node: RedisServer, client: Callable[[int], redis_py.Redis]) -> None:
    """Starts a node that has no plain port: its readiness is asked over TLS."""
    exe = shutil.which("redis-server") or "redis-server"
    node.proc = subprocess.Popen([exe, "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", node.dir,
                                  "--daemonize", "no", "--protected-mode", "no", *node.extra],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=_SERVER_ENV)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if node.proc.poll() is not None:
            raise RuntimeError(f"redis-server exited with {node.proc.returncode}")
        try:
            with client(node.port) as c:
                if c.ping():
                    return
        except redis_py.RedisError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"redis-server with TLS did not start on port {node.port}")


def _slot_map(c: redis_py.Redis) -> list[tuple[int, int, int]]:
    """(first slot, last slot, primary's port) of every range."""
    return sorted((int(r[0]), int(r[1]), int(r[2][1])) for r in c.execute_command("CLUSTER SLOTS"))


class KeyMappingClient:
    """A redis-py cluster client that takes the standalone key names tests
    are written with ("tovik:q:...") and uses their cluster form."""

    def __init__(self, client: RedisCluster) -> None:
        self._client = client

    def __getattr__(self, name: str) -> Any:
        method = getattr(self._client, name)
        if not callable(method):
            return method

        def call(*args: Any, **kwargs: Any) -> Any:
            result = method(*(_map(a) for a in args), **kwargs)
            # A pipeline's commands return the pipeline, for chaining.
            return self if result is self._client else result

        return call

    def pipeline(self, *args: Any, **kwargs: Any) -> KeyMappingClient:
        return KeyMappingClient(self._client.pipeline(*args, **kwargs))

    def pubsub(self) -> ShardedPubSub:
        return ShardedPubSub(self._client.pubsub())

    def keys(self, pattern: str = "*") -> list[bytes]:
        found = self._client.keys(_map(pattern), target_nodes=RedisCluster.PRIMARIES)
        return [_unmap(k) for k in found]

    def scan_iter(self, match: str = "*", **kwargs: Any) -> Iterator[bytes]:
        return iter(self.keys(match))

    def _nodes(self) -> list[redis_py.Redis]:
        return [n.redis_connection for n in self._client.get_nodes() if n.redis_connection is not None]

    def client_list(self) -> list[dict[str, Any]]:
        """Every node's clients, with ids made unique across nodes."""
        out = []
        for conn in self._nodes():
            port = conn.connection_pool.connection_kwargs["port"]
            out += [{**c, "id": f"{port}:{c['id']}"} for c in conn.client_list()]
        return out

    def client_kill_filter(self, **kwargs: Any) -> int:
        return sum(int(conn.client_kill_filter(**kwargs)) for conn in self._nodes())

    def pubsub_numsub(self, *channels: str) -> list[tuple[bytes, int]]:
        mapped = [_map(c) for c in channels]
        node = self._client.get_node_from_key(mapped[0])
        flat = node.redis_connection.execute_command("PUBSUB", "SHARDNUMSUB", *mapped)
        if isinstance(flat, dict):
            flat = [x for kv in flat.items() for x in kv]
        return [(_unmap(flat[i]), int(flat[i + 1])) for i in range(0, len(flat), 2)]

    def publish(self, channel: str, message: Any) -> Any:
        return self._client.spublish(_map(channel), message)

    def close(self) -> None:
        self._client.close()


class ShardedPubSub:
    """A subscription on the cluster in the shape tests use: sharded
    channels, with standalone channel names in and out."""

    def __init__(self, ps: Any) -> None:
        self._ps = ps

    def subscribe(self, *channels: str) -> None:
        self._ps.ssubscribe(*(_map(c) for c in channels))

    def get_message(self, timeout: float = 0.0) -> dict[str, Any] | None:
        msg = self._ps.get_sharded_message(timeout=timeout)
        if msg is None:
            return None
        kind = {"smessage": "message", "ssubscribe": "subscribe", "sunsubscribe": "unsubscribe"}
        channel = msg["channel"]
        return {**msg, "type": kind.get(msg["type"], msg["type"]),
                "channel": _unmap(channel) if isinstance(channel, bytes) else channel}

    def close(self) -> None:
        self._ps.close()


def _map(value: Any) -> Any:
    if isinstance(value, str):
        return cluster_key(value)
    if isinstance(value, bytes) and value.startswith(b"tovik:"):
        return cluster_key(value.decode()).encode()
    if isinstance(value, (list, tuple)):
        return type(value)(_map(v) for v in value)
    if isinstance(value, dict):
        return {_map(k): v for k, v in value.items()}
    return value


def _unmap(key: bytes) -> bytes:
    return re.sub(rb"^tovik:\{([^}]*)\}", rb"tovik:\1", key)
