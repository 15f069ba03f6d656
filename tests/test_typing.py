"""mypy --strict sees through tasks: enqueue's arguments are checked and
result() has the task's return type."""

import subprocess
import sys
import textwrap

GOOD = '''
import asyncio
import datetime
import tovik
from tovik.core import TovikCore

queue = tovik.Queue("emails", url="redis://localhost:6379/0", lanes=["high", "default"])

@queue.task(retries=3, timeout=30)
async def send_email(to: str, subject: str, when: datetime.datetime | None = None) -> bool:
    return True

@queue.task(lane="default")
def resize(path: str, width: int) -> dict[str, int]:
    return {"width": width}

async def main() -> None:
    job: tovik.Job[bool] = await send_email.enqueue("a@example.com", subject="hi")
    ok: bool = await job.result(timeout=10)
    later = await send_email.options(delay=2.0, lane="high", id="w-42").enqueue("b", subject="x")
    jobs = await queue.enqueue_many([resize.call("a.png", 640), resize.call("b.png", 320)])
    first: dict[str, int] = await jobs[0].result()
    direct: bool = await send_email("a", "b")
    local: dict[str, int] = resize("a.png", 3)
    status: tovik.Status = await later.status()
    sync_job: tovik.Job[bool] = send_email.enqueue_sync("c", "d")
    value: bool = sync_job.result_sync()
    generic: tovik.Task[..., bool] = send_email

@queue.cron("0 3 * * *", kwargs={"day": "monday"})
async def nightly(day: str, dry_run: bool = False) -> int:
    return 0

@queue.cron(every=60)
@queue.task(retries=2)
def cleanup(limit: int = 10) -> list[str]:
    return []

async def crons() -> None:
    report: tovik.Job[int] = await nightly.enqueue("tuesday", dry_run=True)
    count: int = await report.result()
    direct: int = await nightly("x")
    names: list[str] = cleanup(3)
    as_task: tovik.SyncTask[[int], list[str]] = cleanup
    status: tovik.Status = await report.wait_for(tovik.Status.RUNNING, "done", timeout=5)
    named: tovik.Job[object] = await queue.enqueue_by_name("send_email", {"to": "a"}, delay=5, lane="high")

async def low_level() -> None:
    core = TovikCore({"redis_url": "redis://localhost:6379/0", "queue_name": "emails"})
    pending: asyncio.Future[int] = core.queue_size()
    pending.add_done_callback(lambda done: None)
    size: int = await pending
    state, result, payload, tries, due_ms, dead = await core.job_record("job-1")
    found: bool = state != "not_found" and (result is not None or payload is not None or dead is not None)

async def progress(job: tovik.Job[bool]) -> None:
    tovik.current_job().set_progress(0.5, "half")
    latest: tovik.Progress | None = await job.progress()
    async for update in job.updates():
        fraction: float = update.fraction
        message: str = update.message
        at: datetime.datetime = update.updated_at
'''

TESTING = '''
import pytest
import tovik
from tovik.testing import BurstRunner, RedisServer

queue = tovik.Queue("emails")

@queue.task
async def add(a: int, b: int) -> int:
    return a + b

@pytest.fixture
def app_queue(tovik_url: str, monkeypatch: pytest.MonkeyPatch) -> tovik.Queue:
    monkeypatch.setenv("TOVIK_URL", tovik_url)
    return queue

async def test_add(app_queue: tovik.Queue, tovik_worker: BurstRunner, tovik_redis: RedisServer) -> None:
    job = await add.enqueue(2, 3)
    await tovik_worker(app_queue)
    await tovik_worker(app_queue, concurrency=2, timeout=5.0)
    total: int = await job.result(timeout=5)
    port: int = tovik_redis.port
'''

BAD = '''
import tovik

queue = tovik.Queue("emails", url="redis://localhost:6379/0")

@queue.task
async def send_email(to: str, subject: str) -> bool:
    return True

async def main() -> None:
    await send_email.enqueue(1, subject="hi")
    await send_email.enqueue("a", topic="hi")
    job = await send_email.enqueue("a", "b")
    text: str = await job.result()
    send_email.call("a")

@queue.cron("* * * * *")
async def nightly(day: str) -> int:
    return 0

async def crons() -> None:
    await nightly.enqueue(3)
    text: str = await (await nightly.enqueue("monday")).result()
    await queue.enqueue_by_name("nightly", day="monday")

legacy = tovik.TovikCore({})
'''


def test_strict_mypy_checks_arguments_and_result_types(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    (tmp_path / "test_app.py").write_text(textwrap.dedent(TESTING))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "good.py", "bad.py", "test_app.py"],
                            capture_output=True, text=True, cwd=tmp_path)
    errors = [line.split(":") for line in result.stdout.splitlines() if ": error:" in line]
    assert sorted((path, int(line)) for path, line, *_ in errors) == [
        ("bad.py", 11), ("bad.py", 12), ("bad.py", 14), ("bad.py", 15), ("bad.py", 22), ("bad.py", 23),
        ("bad.py", 24), ("bad.py", 26),
    ], result.stdout
