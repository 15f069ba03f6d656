"""The operations commands, the dashboard and the metrics exporter read
Redis through the core alone: without redis-py installed, and with URLs
that only the core's parser takes."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap

import pytest
from click.testing import CliRunner

import tovik
from tovik._cli import cli
from tovik.testing import RedisServer

HERE = os.path.dirname(os.path.abspath(__file__))

NO_REDIS_PY = textwrap.dedent("""
    import json, sys
    sys.modules["redis"] = None  # any import of redis-py now fails
    import tovik._cli, tovik._dashboard._app, tovik._prometheus
    from click.testing import CliRunner
    from tovik._cli import cli
    url = sys.argv[1]
    codes = {}
    for command in (["status"], ["doctor"], ["job", "t1"], ["dead", "list"]):
        result = CliRunner().invoke(cli, [*command, "--url", url, "--queue", "q", "--json"])
        codes[command[0]] = (result.exit_code, result.stdout, repr(result.exception))
    print(json.dumps({"codes": codes,
                      "loaded": sorted(m for m, v in sys.modules.items()
                                      if v is not None and (m == "redis" or m.startswith("redis.")))}))
""")


def test_commands_run_without_redis_py(redis_server):
    redis_server.flush()
    async def enqueue():
        core = tovik.core.TovikCore({"redis_url": redis_server.url, "queue_name": "q"})
        await core.enqueue("t1", b'{"task": "add", "args": {"a": 1, "b": 2}}')

    asyncio.run(enqueue())
    out = subprocess.run([sys.executable, "-c", NO_REDIS_PY, redis_server.url], capture_output=True, text=True,
                         cwd=HERE, timeout=60)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout)
    assert report["loaded"] == []
    codes = report["codes"]
    assert codes["status"][0] == 0, codes["status"]
    assert json.loads(codes["status"][1])["lanes"][0]["length"] == 1
    assert codes["job"][0] == 0 and json.loads(codes["job"][1])["status"] == "queued"
    assert codes["dead"][0] == 0
    # No live worker while a job waits: the doctor fails, by its findings.
    assert codes["doctor"][0] == 1 and "no_worker_for_waiting_jobs" in codes["doctor"][1]


@pytest.fixture(scope="module")
def password_server():
    # A password the core's URL parser takes as it is written.
    with RedisServer(extra=["--requirepass", "pa/ss@w?rd"]) as srv:
        yield srv


def test_a_password_with_url_characters_unencoded(password_server):
    url = f"redis://:pa/ss@w?rd@127.0.0.1:{password_server.port}/0"
    result = CliRunner().invoke(cli, ["status", "--url", url, "--queue", "q", "--json"])
    assert result.exit_code == 0, (result.output, result.exception)
    assert json.loads(result.stdout)["queue"] == "q"
