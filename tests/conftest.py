import os
import sys

import pytest
import redis as redis_py

from tovik.testing import RedisServer

sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def redis_server():
    """One server for the whole session; tests that stop Redis get their own."""
    with RedisServer() as srv:
        yield srv


@pytest.fixture
def redis_url(redis_server):
    redis_server.flush()
    return redis_server.url


@pytest.fixture
def r(redis_url, redis_server):
    """redis-py client on the flushed session server, to inspect state."""
    client = redis_py.Redis(port=redis_server.port)
    yield client
    client.close()


@pytest.fixture
def own_redis():
    """A private server that the test may stop and start again."""
    srv = RedisServer()
    yield srv
    srv.close()


@pytest.fixture(scope="session")
def tovik_redis(redis_server):
    """The testing plugin's fixtures share the session server."""
    return redis_server
