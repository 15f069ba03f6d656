import os
import sys

import pytest
import redis as redis_py

from tovik.testing import RedisServer

sys.path.insert(0, os.path.dirname(__file__))
from timing import TIME_SCALE  # noqa: E402


def pytest_collection_modifyitems(config, items):
    """Stretches every test's timeout on slow builds (sanitizers)."""
    if TIME_SCALE == 1:
        return
    default = config.getoption("timeout", None)
    if default is None:
        default = float(config.getini("timeout") or 0)
    for item in items:
        marker = item.get_closest_marker("timeout")
        base = marker.args[0] if marker is not None and marker.args else default
        if base:
            item.add_marker(pytest.mark.timeout(base * TIME_SCALE), append=False)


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
