"""A Sentinel deployment on free loopback ports: one primary, one replica
and one sentinel, with short timings so that a failover takes a second or
two."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile

import redis as redis_py

from tovik.testing import RedisServer, free_port
from timing import wait_until

# Replication starts at once instead of waiting for more replicas to join.
FAST_SYNC = ["--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "0"]


class SentinelDeployment:
    """The primary is monitored as "mymaster". The replica is also monitored
    under the name "replica-only", so that the sentinel names a server that
    is not a primary."""

    def __init__(self):
        self.primary = RedisServer(extra=FAST_SYNC)
        self.replica = RedisServer(extra=FAST_SYNC)
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="tovik-sentinel-")
        self.proc: subprocess.Popen | None = None

    def url(self, name: str = "mymaster", auth: str = "", before: str = "") -> str:
        return f"redis+sentinel://{auth}{before}127.0.0.1:{self.port}/{name}/0"

    def client(self) -> redis_py.Redis:
        return redis_py.Redis(port=self.port, decode_responses=True)

    def start(self) -> "SentinelDeployment":
        self.primary.start()
        self.replica.start()
        r = redis_py.Redis(port=self.replica.port)
        r.replicaof("127.0.0.1", self.primary.port)
        # Linked before the sentinel first asks the primary for its
        # replicas: otherwise it learns of the replica only ten seconds later.
        wait_until(lambda: r.info("replication")["master_link_status"] == "up", 10, "replica linked",
                   ignoring=(redis_py.RedisError,))
        r.close()
        conf = os.path.join(self.dir, "sentinel.conf")
        with open(conf, "w") as f:
            f.write(f"port {self.port}\nbind 127.0.0.1\ndir {self.dir}\n")
            for name, port in (("mymaster", self.primary.port), ("replica-only", self.replica.port)):
                f.write(f"sentinel monitor {name} 127.0.0.1 {port} 1\n"
                        f"sentinel down-after-milliseconds {name} 1000\n"
                        f"sentinel failover-timeout {name} 3000\n")
        exe = shutil.which("redis-sentinel") or "redis-sentinel"
        self.proc = subprocess.Popen([exe, conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s = self.client()
        wait_until(lambda: any(rep["flags"] == "slave" and rep["master-link-status"] == "ok"
                               for rep in s.sentinel_slaves("mymaster")), 15, "sentinel sees the replica",
                   ignoring=(redis_py.RedisError,))
        s.close()
        return self

    def failover(self) -> None:
        """Forces a failover and waits until the sentinel names the replica."""
        s = self.client()
        wait_until(lambda: s.execute_command("SENTINEL", "FAILOVER", "mymaster"), 10, "failover accepted",
                   ignoring=(redis_py.RedisError,))
        wait_until(lambda: int(s.sentinel_get_master_addr_by_name("mymaster")[1]) == self.replica.port,
                   15, "sentinel names the new primary", ignoring=(redis_py.RedisError,))
        s.close()

    def close(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)
        self.replica.close()
        self.primary.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "SentinelDeployment":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()
