import os
import sys

import pytest
import redis as redis_py

from tovik.testing import RedisServer

sys.path.insert(0, os.path.dirname(__file__))
from timing import TIME_SCALE  # noqa: E402
from cluster_support import LocalCluster  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "both_modes: run each test against a standalone server and against a local Redis Cluster")
    config.addinivalue_line("markers", "standalone_only: in a both_modes module, run against a standalone server only")


# The modes a both_modes module runs in: both unless TOVIK_TEST_MODES names
# one (the sanitized run, see scripts/sanitize_tests.sh).
MODES = [m for m in ("standalone", "cluster")
         if m in os.environ.get("TOVIK_TEST_MODES", "standalone,cluster").split(",")] or ["standalone", "cluster"]


def pytest_generate_tests(metafunc):
    """Modules marked both_modes run every test that takes redis_url (or r)
    twice: standalone and on the cluster."""
    if "redis_mode" in metafunc.fixturenames and metafunc.definition.get_closest_marker("both_modes"):
        # Tests of one server's own connections (its client list, a server
        # stopped under a client) stay standalone.
        standalone = metafunc.definition.get_closest_marker("standalone_only") is not None
        metafunc.parametrize("redis_mode", ["standalone"] if standalone else MODES, indirect=True)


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


@pytest.fixture(scope="session")
def redis_cluster():
    """Six nodes, three primaries with a replica each, for the session."""
    with LocalCluster() as cluster:
        yield cluster


@pytest.fixture
def redis_mode(request):
    return getattr(request, "param", "standalone")


@pytest.fixture
def redis_url(request, redis_mode):
    if redis_mode == "cluster":
        cluster = request.getfixturevalue("redis_cluster")
        cluster.flush()
        return cluster.url
    server = request.getfixturevalue("redis_server")
    server.flush()
    return server.url


@pytest.fixture
def r(request, redis_url, redis_mode):
    """redis-py client on the flushed server, to inspect state; on the
    cluster it takes the standalone key names and uses their cluster form."""
    if redis_mode == "cluster":
        client = request.getfixturevalue("redis_cluster").inspector()
    else:
        client = redis_py.Redis(port=request.getfixturevalue("redis_server").port)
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
