"""The few reads that the core's operations do not offer: which lanes a
bare queue has, how long ago each worker beat, and how many jobs finished in
a window of time. They go through redis-py, each a handful of commands."""

from __future__ import annotations

import time
from collections.abc import Sequence

import redis.asyncio as aioredis
from redis.asyncio.cluster import RedisCluster

# A result kept without expiry is indexed this far in the future.
_NO_EXPIRY_MS = 100_000_000_000


def is_cluster_url(url: str) -> bool:
    return url.partition("://")[0].lower() in ("redis+cluster", "rediss+cluster")


def queue_prefix(name: str, cluster: bool) -> str:
    """What every key of the queue starts with: on a cluster the name is the
    keys' hash tag, so that they share one slot."""
    return f"tovik:{{{name}}}" if cluster else f"tovik:{name}"


def seed_url(url: str) -> str:
    """A redis:// or rediss:// URL of the first seed node of a cluster URL,
    which is the form redis-py's cluster client starts from."""
    scheme, _, rest = url.partition("://")
    plain = "rediss" if scheme.lower().startswith("rediss") else "redis"
    at = rest.rfind("@")
    userinfo, hosts = (rest[: at + 1], rest[at + 1:]) if at >= 0 else ("", rest)
    for sep in "/?":
        hosts, cut, tail = hosts.partition(sep)
        if cut:
            return f"{plain}://{userinfo}{hosts.split(',')[0]}{cut}{tail}"
    return f"{plain}://{userinfo}{hosts.split(',')[0]}"


def _glob_escape(text: str) -> str:
    return "".join("\\" + c if c in "*?[]\\" else c for c in text)


def _text(value: bytes | str) -> str:
    return value.decode() if isinstance(value, bytes) else value


class Keyspace:
    """Reads under one queue's prefix. Holds one connection pool; close it."""

    def __init__(self, url: str, prefix: str, timeout_s: float, *, cluster: bool = False) -> None:
        self.prefix = prefix
        self._client: aioredis.Redis | RedisCluster
        if cluster:
            self._client = RedisCluster.from_url(
                seed_url(url), socket_timeout=timeout_s, socket_connect_timeout=timeout_s, decode_responses=False
            )
        else:
            self._client = aioredis.Redis.from_url(
                url, socket_timeout=timeout_s, socket_connect_timeout=timeout_s, decode_responses=False
            )

    async def close(self) -> None:
        await self._client.aclose()

    async def lanes(self) -> list[str]:
        """Lanes that hold a stream or a delayed set, in name order. A lane
        that never held a job leaves no key, so it is not found. A key of
        another type under the lanes' names is a lane too: reading it then
        fails and says so, instead of the lane being left out unseen."""
        head = f"{self.prefix}:queues:"
        found: set[str] = set()
        async for key in self._client.scan_iter(match=_glob_escape(head) + "*", count=500):
            name = _text(key)[len(head):]
            kind = _text(await self._client.type(key))
            if kind == "zset" and name.startswith("delayed:"):
                found.add(name[len("delayed:"):])
            elif kind == "stream" or not name.startswith("delayed:"):
                found.add(name)
            else:
                found.add(name[len("delayed:"):])
        return sorted(found)

    async def any_key(self) -> bool:
        """Whether any key of the queue exists."""
        async for _key in self._client.scan_iter(match=_glob_escape(self.prefix) + ":*", count=1000):
            return True
        return False

    async def heartbeat_ttls_ms(self, worker_ids: Sequence[str]) -> list[int | None]:
        """Remaining time to live of each worker's heartbeat key, None when
        the key is gone or has no expiry."""
        if not worker_ids:
            return []
        pipe = self._client.pipeline(transaction=False)
        for worker_id in worker_ids:
            pipe.pttl(f"{self.prefix}:health:{worker_id}")
        replies = await pipe.execute()
        return [ttl if isinstance(ttl, int) and ttl >= 0 else None for ttl in replies]

    async def finished_per_window(self, result_ttl_ms: int, window_s: float, windows: int) -> list[int] | None:
        """Jobs that stored a result in each of the last `windows` windows,
        oldest first, or None when results are not kept (then nothing tells).

        Each result is indexed by its expiry time, which is its finishing
        time plus the queue's result time to live; shifting the windows by
        that time to live counts finishes.
        """
        if result_ttl_ms == 0:
            return None
        shift = _NO_EXPIRY_MS if result_ttl_ms < 0 else result_ttl_ms
        now_ms = int(time.time() * 1000)
        window_ms = int(window_s * 1000)
        pipe = self._client.pipeline(transaction=False)
        for i in range(windows, 0, -1):
            low = now_ms - i * window_ms + shift
            pipe.zcount(f"{self.prefix}:index:results", f"({low}", low + window_ms)
        return [int(n) for n in await pipe.execute()]
