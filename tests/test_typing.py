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


def run_mypy(tmp_path, source):
    path = tmp_path / "sample.py"
    path.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(path)],
                          capture_output=True, text=True, cwd=tmp_path)


def test_typed_usage_passes_strict_mypy(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout


def test_wrong_arguments_and_result_types_are_caught(tmp_path):
    result = run_mypy(tmp_path, BAD)
    lines = [line for line in result.stdout.splitlines() if ": error:" in line]
    flagged = sorted(int(line.split(":")[1]) for line in lines)
    assert flagged == [11, 12, 14, 15], result.stdout
