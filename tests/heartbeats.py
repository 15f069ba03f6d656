"""What a worker's heartbeat leaves in Redis, written by hand: its key and
its entry in the queue's workers registry, for tests of the readers."""

from __future__ import annotations

import time
from typing import Any


def beat(r: Any, worker_id: str, text: str, *, prefix: str = "tovik:q", ttl_ms: int = 60_000,
         expires_ms: int | None = None) -> None:
    # The registry first: a replica that shows the key shows the entry too.
    r.zadd(f"{prefix}:workers", {worker_id: expires_ms or int(time.time() * 1000) + ttl_ms})
    r.set(f"{prefix}:health:{worker_id}", text, px=ttl_ms)
