"""tovik.testing: the private server and the pytest plugin's fixtures."""

import pytest
import redis as redis_py

import tovik
from tovik.testing import BurstRunner, redis_server

# As an application module makes its queue: at import, with no URL.
app_queue = tovik.Queue("app")


@app_queue.task
async def double(x: int) -> int:
    return 2 * x


@pytest.fixture
def app(tovik_url: str, monkeypatch: pytest.MonkeyPatch) -> tovik.Queue:
    monkeypatch.setenv("TOVIK_URL", tovik_url)
    return app_queue


async def test_plugin_fixtures_run_a_queue(tovik_queue, tovik_worker):
    @tovik_queue.task
    async def add(a: int, b: int) -> int:
        return a + b

    job = await add.enqueue(2, 3)
    await tovik_worker(tovik_queue)
    assert await job.result(timeout=5) == 5


async def test_an_application_queue_made_at_import_runs_in_a_test(app: tovik.Queue, tovik_worker: BurstRunner,
                                                                  tovik_url: str):
    job = await double.enqueue(21)
    await tovik_worker(app)
    assert await job.result(timeout=5) == 42
    assert app.url == tovik_url


def test_private_server_restarts_on_its_port_and_keeps_data_with_appendonly():
    with redis_server(appendonly=True) as server:
        port = server.port
        client = redis_py.Redis(port=port)
        client.set("k", "v")
        client.close()
        server.stop()
        server.start()
        client = redis_py.Redis(port=server.port)
        assert server.port == port and client.get("k") == b"v"
        client.close()
    assert server.proc is None
