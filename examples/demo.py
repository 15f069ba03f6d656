"""A short tour of Tovik's core.

    python examples/demo.py [redis://host:port/db]

Without a URL it starts a private redis-server on a free port and stops it
afterwards.
"""

from __future__ import annotations

import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))

import tovik  # noqa: E402
from redis_server import RedisServer  # noqa: E402


async def tour(url: str) -> None:
    core = tovik.TovikCore({"redis_url": url, "queue_name": "demo", "priorities": ["high", "default", "low"]})
    print("settings:")
    for name in ("worker_id", "concurrency", "prefetch", "idle_timeout_ms", "poll_block_ms", "result_ttl_ms", "burst"):
        print(f"  {name:16} {getattr(core, name)!r}")
    await core.record_cron("nightly-report", '{"last_run_ms": 0, "status": "ok"}')
    print("recorded a cron record for 'nightly-report'")
    print("tasks in the queue:", await core.queue_size())


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(tour(sys.argv[1]))
        return
    with RedisServer() as server:
        print(f"started a private redis-server on port {server.port}")
        asyncio.run(tour(server.url))


if __name__ == "__main__":
    main()
