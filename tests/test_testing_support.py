"""tovik.testing: the private server and the pytest plugin's fixtures."""

import redis as redis_py

from tovik.testing import redis_server


async def test_plugin_fixtures_run_a_queue(tovik_queue, tovik_worker):
    @tovik_queue.task
    async def add(a: int, b: int) -> int:
        return a + b

    job = await add.enqueue(2, 3)
    await tovik_worker(tovik_queue)
    assert await job.result(timeout=5) == 5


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
