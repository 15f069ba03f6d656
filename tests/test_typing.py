"""mypy --strict sees through tasks: enqueue's arguments are checked and
result() has the task's return type."""

import subprocess
import sys
import textwrap

GOOD = '''
import datetime
import tovik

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
'''


def test_strict_mypy_checks_arguments_and_result_types(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "good.py", "bad.py"],
                            capture_output=True, text=True, cwd=tmp_path)
    errors = [line.split(":") for line in result.stdout.splitlines() if ": error:" in line]
    assert sorted((path, int(line)) for path, line, *_ in errors) == [
        ("bad.py", 11), ("bad.py", 12), ("bad.py", 14), ("bad.py", 15)
    ], result.stdout
