"""pytest fixtures for applications built on Tovik.

- ``tovik_redis``: a private redis-server for the session.
- ``tovik_url``: its URL, with Redis emptied before the test.
- ``tovik_queue``: a fresh ``Queue("test")`` on that server, for tests that
  declare their tasks on it.
- ``tovik_worker``: an async function ``await tovik_worker(queue)`` that runs
  the queue's ready jobs in burst mode and returns when none is left
  (annotate it as ``tovik.testing.BurstRunner``).

Point your queue at ``tovik_url`` (for example through the ``TOVIK_URL``
environment variable with ``monkeypatch.setenv``).
"""

from __future__ import annotations

from collections.abc import Iterator

import pytest

from tovik._queue import Queue
from tovik.testing._workers import BurstRunner, run_burst
from tovik.testing._redis_server import RedisServer


@pytest.fixture(scope="session")
def tovik_redis() -> Iterator[RedisServer]:
    server = RedisServer()
    server.start()
    try:
        yield server
    finally:
        server.close()


@pytest.fixture
def tovik_url(tovik_redis: RedisServer) -> str:
    tovik_redis.flush()
    return tovik_redis.url


@pytest.fixture
def tovik_worker(tovik_url: str) -> BurstRunner:
    return run_burst


@pytest.fixture
def tovik_queue(tovik_url: str) -> Queue:
    return Queue("test", url=tovik_url)
