"""The `tovik` command in-process: how it finds the application, what it
says about bad input, and a burst run end to end."""

import asyncio
import logging
import os
import subprocess
import sys
from pathlib import Path

import pytest
from click.testing import CliRunner

from tovik._cli import cli
from tovik._supervisor import RestartBackoff


@pytest.fixture
def app_url(redis_url, monkeypatch):
    """TOVIK_URL for the application module, imported afresh by the command;
    the root logger's handlers come back afterwards, since the command adds
    one bound to the runner's captured stream."""
    monkeypatch.setenv("TOVIK_URL", redis_url)
    for name in ("cli_app", "cli_broken_app"):
        sys.modules.pop(name, None)
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    yield redis_url
    root.handlers[:] = handlers
    root.setLevel(level)


@pytest.mark.parametrize("app, message", [
    ("cli_app", "not of the form 'module.path:attribute'"),
    ("cli_app:", "not of the form"),
    ("no_such_module_here:queue", "No module named 'no_such_module_here'"),
    ("cli_app:missing", "has no attribute 'missing'"),
    ("cli_app:not_a_queue", "is a str, not a tovik.Queue"),
    # A module that exists but fails on its own import shows its traceback.
    ("cli_broken_app:queue", "ModuleNotFoundError: No module named 'tovik_no_such_dependency'"),
])
def test_bad_app_is_a_usage_error(app_url, app, message):
    result = CliRunner().invoke(cli, ["worker", app, "--burst"])
    assert result.exit_code == 2, result.output
    assert message in result.stderr


def test_burst_worker_runs_the_queue_and_logs_each_job(app_url):
    from cli_app import build

    async def enqueue():
        q = build(app_url)
        return [await q.tasks["add"].enqueue(i, 10) for i in range(5)]

    jobs = asyncio.run(enqueue())
    result = CliRunner().invoke(cli, ["worker", "cli_app:queue", "--burst", "--concurrency", "2",
                                      "--log-level", "DEBUG"])
    assert result.exit_code == 0, result.output

    async def results():
        q = build(app_url)
        return [await q.job(j.id).result(timeout=5) for j in jobs]

    assert asyncio.run(results()) == [i + 10 for i in range(5)]
    for job in jobs:
        assert job.id in result.stderr
    assert "tovik." in result.stderr


def test_worker_without_a_url_is_a_usage_error(app_url, monkeypatch):
    # The application imports without TOVIK_URL; the command names what is missing.
    monkeypatch.delenv("TOVIK_URL")
    result = CliRunner().invoke(cli, ["worker", "cli_app:queue", "--burst"])
    assert result.exit_code == 2, result.output
    assert "Queue 'cli' has no Redis URL: pass url=... to tovik.Queue or set TOVIK_URL." in result.stderr


def test_worker_that_cannot_start_exits_1_with_the_reason(app_url):
    result = CliRunner().invoke(cli, ["worker", "cli_app:failing_startup", "--burst"])
    assert result.exit_code == 1
    assert "ConnectionRefusedError: the application's database is down" in result.stderr


@pytest.mark.parametrize("uptimes, delays", [
    # Young deaths back off, doubling up to the cap.
    ([0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1], [0.5, 1, 2, 4, 8, 8, 8]),
    # A long healthy run restarts at once and starts the doubling over.
    ([0.1, 0.1, 60, 0.1], [0.5, 1, 0, 0.5]),
])
def test_restart_backoff(uptimes, delays):
    backoff = RestartBackoff(first=0.5, cap=8, healthy_after=30)
    assert [backoff.next_delay(u) for u in uptimes] == delays


def test_entry_points(tmp_path: Path):
    """The console script and `python -m tovik` both reach the command."""
    script = Path(sys.executable).with_name("tovik")
    for argv in ([str(script)], [sys.executable, "-m", "tovik"]):
        out = subprocess.run([*argv, "worker", "--help"], capture_output=True, text=True, cwd=tmp_path,
                             env={**os.environ, "NO_COLOR": "1"}, timeout=60)
        assert out.returncode == 0, out.stderr
        for option in ("--concurrency", "--processes", "--burst", "--log-level", "--shutdown-timeout"):
            assert option in out.stdout
