"""Sentinel: a primary named through redis+sentinel://, found by asking the
sentinels in turn, checked with ROLE, and found again after a failover while
a worker runs under load. Real redis-server and redis-sentinel processes."""

import asyncio
import json
import time
from functools import partial

import pytest
import redis as redis_py
from click.testing import CliRunner

import tovik
from app_files import write_app
from tovik._cli import cli
from tovik.testing import free_port
from sentinel_support import SentinelDeployment
from cores import core_for as core_for_queue

SECRET = "s3cretPassw0rd"
N = 200


@pytest.fixture(scope="module")
def deployment():
    with SentinelDeployment() as d:
        yield d


core_for = partial(core_for_queue, poll_block_ms=100)


async def test_found_through_the_sentinels_in_turn(deployment):
    # The first sentinel listed is not running: the next one is asked.
    dead = free_port()
    core = core_for(deployment.url(before=f"127.0.0.1:{dead},"))
    await core.enqueue("t1", b"p")
    primary = redis_py.Redis(port=deployment.primary.port)
    assert primary.exists("tovik:q:task:data:t1") == 1
    primary.delete("tovik:q:task:data:t1", "tovik:q:queues:default")
    primary.close()


@pytest.mark.parametrize("name, sentinels, error_has", [
    ("nosuch", None, 'knows no primary named "nosuch"'),
    # The sentinel names the replica: its ROLE says otherwise, and after
    # asking again for a while the connection gives up. The servers have no
    # password, so this URL has none.
    ("replica-only", None, 'is not the primary of "replica-only" (its role is slave)'),
    ("mymaster", "dead", "no sentinel of \"mymaster\" answered"),
], ids=["unknown-name", "not-a-primary", "no-sentinel"])
async def test_refused_with_broker_error_and_no_password(deployment, name, sentinels, error_has):
    if sentinels == "dead":
        url = f"redis+sentinel://:{SECRET}@127.0.0.1:{free_port()},127.0.0.1:{free_port()}/{name}"
    else:
        url = deployment.url(name, auth="" if name == "replica-only" else f":{SECRET}@")
    core = core_for(url)
    started = time.monotonic()
    with pytest.raises(tovik.BrokerError) as err:
        await core.queue_size()
    assert error_has in str(err.value)
    assert SECRET not in str(err.value)
    assert time.monotonic() - started < 15


@pytest.mark.parametrize("named_by", ["app", "url"])
def test_operations_commands_find_the_primary_through_sentinel(deployment, tmp_path, monkeypatch, named_by):
    url = deployment.url()
    core = core_for(url)

    async def enqueue():
        await core.enqueue("s1", b'{"task": "add", "args": {"a": 1, "b": 2}}')

    async def purge():
        await core.purge()

    asyncio.run(enqueue())
    monkeypatch.chdir(tmp_path)
    target = [write_app(tmp_path, url=url)] if named_by == "app" else ["--url", url, "--queue", "q"]
    runner = CliRunner()
    try:
        status = runner.invoke(cli, ["status", *target, "--json"])
        assert status.exit_code == 0, (status.output, status.exception)
        assert [(lane["name"], lane["length"]) for lane in json.loads(status.stdout)["lanes"]] == [("default", 1)]
        shown = runner.invoke(cli, ["job", *target, "s1", "--json"])
        assert shown.exit_code == 0 and json.loads(shown.stdout)["status"] == "queued"
    finally:
        asyncio.run(purge())


class Slow:
    """Records every run; the queue takes seconds to drain, so the failover
    lands in the middle of it."""

    def __init__(self):
        self.runs = []

    async def __call__(self, task_id, payload, tries, aborted):
        self.runs.append(task_id)
        await asyncio.sleep(0.1)
        return (0, payload, 0, "t")


async def test_worker_under_load_survives_a_forced_failover(deployment):
    core = core_for(deployment.url(), concurrency=4, idle_timeout_ms=2000)
    ids = [f"t{i}" for i in range(N)]
    for i in range(0, N, 50):
        await asyncio.gather(*(core.enqueue(t, t.encode()) for t in ids[i:i + 50]))
    # Every task is on the replica before the switch: what a failover may
    # lose is writes it never received, and this test is about the worker.
    primary = redis_py.Redis(port=deployment.primary.port)
    assert primary.execute_command("WAIT", 1, 5000) == 1
    primary.close()

    slow = Slow()
    running = asyncio.ensure_future(core.run(slow))
    while len(slow.runs) < N // 4:
        await asyncio.sleep(0.01)
    await asyncio.to_thread(deployment.failover)
    ran_before_switch = len(slow.runs)
    assert ran_before_switch < N, "the queue drained before the failover"

    new_primary = redis_py.Redis(port=deployment.replica.port)
    deadline = time.monotonic() + 25
    while set(slow.runs) != set(ids) or new_primary.xlen("tovik:q:queues:default") != 0:
        assert time.monotonic() < deadline, f"{len(set(slow.runs))} of {N} tasks ran"
        assert not running.done(), running.exception()
        await asyncio.sleep(0.05)
    core.stop()
    assert await asyncio.wait_for(running, 10) == ()
    # The results of the tasks run after the switch exist only if the worker
    # wrote them to the new primary.
    assert all(new_primary.exists(f"tovik:q:task:results:{t}") for t in ids)
    assert new_primary.execute_command("ROLE")[0] == b"master"
    twice = len(slow.runs) - N
    print(f"tasks run twice across the failover: {twice}")
    new_primary.close()
