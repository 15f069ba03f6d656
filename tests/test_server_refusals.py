"""States a server passes through reach callers as BrokerError, the error
an application retries on, with the server's own sentence and nothing of
a script's internals."""

import pytest

import tovik
from tovik.testing import RedisServer
from cores import core_for


@pytest.fixture(scope="module")
def cut_off_primary():
    """A primary that refuses writes for want of a replica."""
    with RedisServer(extra=["--min-replicas-to-write", "1"]) as srv:
        yield srv


@pytest.fixture(scope="module")
def replica(redis_server):
    with RedisServer(extra=["--replicaof", "127.0.0.1", str(redis_server.port)]) as srv:
        yield srv


# A script's write, a transaction's and a plain command's.
WRITES = {
    "enqueue": lambda core: core.enqueue("t", b"p"),
    "record_cron": lambda core: core.record_cron("nightly", "{}"),
    "dead_delete": lambda core: core.dead_delete("t"),
}


@pytest.mark.parametrize("server, state", [
    ("cut_off_primary", "NOREPLICAS Not enough good replicas to write."),
    ("replica", "READONLY You can't write against a read only replica."),
])
@pytest.mark.parametrize("op", list(WRITES))
async def test_refusal_is_a_broker_error_with_the_servers_sentence(request, server, state, op):
    srv = request.getfixturevalue(server)
    core = core_for(srv.url)
    with pytest.raises(tovik.BrokerError) as refused:
        await WRITES[op](core)
    assert str(refused.value) == state
    # Reads still go through on the same object.
    assert await core.queue_size() == 0
