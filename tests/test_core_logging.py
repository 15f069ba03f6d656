"""The core's records go through Python's logging when `tovik worker` runs:
one format, one level, and an outage is logged once as it starts and once
as it ends."""

from __future__ import annotations

import asyncio
import functools
import logging
import os
import re
import subprocess
import sys
from datetime import datetime, timezone
from pathlib import Path

import pytest

import tovik
from tovik._logconfig import emit_core_line, split_records
from tovik.testing import RedisServer, running_worker
from timing import eventually, scaled

HERE = Path(__file__).resolve().parent


@pytest.mark.parametrize(("line", "logger", "level", "message"), [
    ("2026-03-01T10:20:30.123456Z  INFO _tovik_core::worker: tovik worker started worker_id=ab concurrency=4",
     "tovik.core.worker", logging.INFO, "worker started worker_id=ab concurrency=4"),
    ("2026-03-01T10:20:30.123456Z  WARN _tovik_core: tovik heartbeat failed: timeout",
     "tovik.core", logging.WARNING, "heartbeat failed: timeout"),
    ("2026-03-01T10:20:30.123456Z ERROR _tovik_core: tovik task raised: Traceback\n  line 1\nValueError: 50%",
     "tovik.core", logging.ERROR, "task raised: Traceback\n  line 1\nValueError: 50%"),
    ("2026-03-01T10:20:30.123456Z TRACE _tovik_core::worker::producer: tovik read 3 entries",
     "tovik.core.worker.producer", 5, "read 3 entries"),
])
def test_a_core_line_becomes_a_record_of_its_target(caplog, line, logger, level, message):
    caplog.set_level(1)
    (record_text,) = split_records(line + "\n")
    emit_core_line(record_text)
    (record,) = caplog.records
    assert (record.name, record.levelno, record.getMessage()) == (logger, level, message)
    assert record.created == datetime(2026, 3, 1, 10, 20, 30, 123456, timezone.utc).timestamp()


def test_lines_of_one_read_split_into_records():
    text = ("2026-03-01T10:20:30.000001Z ERROR _tovik_core: tovik one\nmore of one\n"
            "2026-03-01T10:20:30.000002Z  INFO _tovik_core: tovik two\n")
    assert [r.split(": ", 1)[1] for r in split_records(text)] == ["tovik one\nmore of one", "tovik two"]


def run_worker_command(url: str, level: str, **env_extra: str) -> str:
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TOVIK_LOG")}
    env.update(TOVIK_URL=url, **env_extra)
    done = subprocess.run([sys.executable, "-m", "tovik", "worker", "cli_app:queue", "--burst", "--log-level", level],
                          cwd=HERE, env=env, capture_output=True, text=True, timeout=scaled(60))
    assert done.returncode == 0, done.stderr
    return done.stderr


def test_the_worker_command_logs_the_core_in_its_own_format_and_level(redis_url):
    shown = run_worker_command(redis_url, "info")
    lines = [line for line in shown.splitlines() if "tovik.core.worker: worker started" in line]
    assert len(lines) == 1, shown
    assert " INFO    [" in lines[0]
    # Nothing in the core's own format: every line is Python's.
    assert "_tovik_core" not in shown
    # One line for the start of the worker, however it runs.
    assert shown.count("serving queue 'cli'") == 1
    quiet = run_worker_command(redis_url, "warning")
    assert "tovik.core" not in quiet and "_tovik_core" not in quiet and "INFO" not in quiet, quiet
    # TOVIK_LOG still sets the core's own filter.
    core_quiet = run_worker_command(redis_url, "info", TOVIK_LOG="warn")
    assert "tovik.core" not in core_quiet and "serving queue 'cli'" in core_quiet, core_quiet


async def test_an_outage_is_logged_once_as_it_starts_and_once_as_it_ends(caplog):
    caplog.set_level(logging.INFO, logger="tovik")
    server = RedisServer()
    server.start()
    try:
        queue = tovik.Queue("outage", url=server.url)
        # The core rides out short outages itself and logs them once; the
        # worker's own path starts when the core gives up.
        runtime = queue.runtime
        runtime.core_config = functools.partial(type(runtime).core_config, runtime, reconnect_timeout_ms=200)

        @queue.cron(every=1)
        async def tick() -> None: ...

        async with running_worker(queue, shutdown_timeout=1):
            await wait_for_log(caplog, "serving queue")
            server.stop()
            await wait_for_log(caplog, "lost Redis")
            await wait_for_log(caplog, "cron scheduler cannot reach Redis")
            # Several restarts and scheduler rounds go by meanwhile.
            await asyncio.sleep(3)
            server.start()
            await wait_for_log(caplog, "worker .* reached Redis again")
            await wait_for_log(caplog, "cron scheduler reached Redis again")
    finally:
        server.close()
    messages = [r.getMessage() for r in caplog.records if r.name in ("tovik.worker", "tovik.cron")]
    for pattern in ("serving queue", "lost Redis", r"^worker \S+ reached Redis again",
                    "cron scheduler cannot reach Redis", "cron scheduler reached Redis again"):
        assert sum(bool(re.search(pattern, m)) for m in messages) == 1, (pattern, messages)


async def wait_for_log(caplog, pattern: str, timeout: float = 30) -> None:
    await eventually(lambda: any(re.search(pattern, r.getMessage()) for r in caplog.records), timeout,
                     what=f"a log record matching {pattern!r}")
