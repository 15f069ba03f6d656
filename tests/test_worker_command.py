"""`tovik worker` as a process: signals with a job running, a Redis restart
under it, and supervised worker processes that die."""

from __future__ import annotations

import asyncio
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

import tovik
from tovik._heartbeat import read_worker_card
from tovik.testing import RedisServer
from timing import eventually, scaled, wait_until

HERE = Path(__file__).resolve().parent


def build(url: str) -> tovik.Queue:
    """This process's handle on the tasks that `cli_app:queue` runs."""
    os.environ.setdefault("TOVIK_URL", url)  # read by cli_app's own queue at import
    from cli_app import build as build_app

    return build_app(url)


class WorkerCommand:
    """`python -m tovik worker cli_app:queue ...` (or another `app`) run from
    the tests' directory (the command must find the app through the current
    directory alone), its log in a file that the test can poll."""

    def __init__(self, url: str, log_path: Path, *args: str, app: str = "cli_app:queue"):
        self.log_path = log_path
        self.log = open(log_path, "ab")
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        env["TOVIK_URL"] = url
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "tovik", "worker", app, *args],
            cwd=HERE, env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)

    def text(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_for_log(self, pattern: str, count: int = 1, timeout: float = 30) -> list[str]:
        def found() -> list[str] | None:
            matches = re.findall(pattern, self.text())
            if len(matches) >= count:
                return matches
            assert self.proc.poll() is None, f"worker exited with {self.proc.returncode}:\n{self.text()}"
            return None

        return wait_until(found, timeout, what=f"{count} x {pattern!r} in the worker's log")

    def wait(self, timeout: float = 30) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"worker still running after {timeout}s:\n{self.text()}") from None

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


@pytest.fixture
def command(tmp_path):
    started: list[WorkerCommand] = []

    def start(url: str, *args: str, app: str = "cli_app:queue") -> WorkerCommand:
        worker = WorkerCommand(url, tmp_path / f"worker-{len(started)}.log", *args, app=app)
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.close()


@pytest.mark.parametrize("signum, signals, shutdown_timeout", [
    (signal.SIGTERM, 1, "0.5"),   # hangs past --shutdown-timeout
    (signal.SIGINT, 1, "0.5"),
    (signal.SIGTERM, 2, "60"),    # a second signal does not wait for the timeout
    (signal.SIGINT, 2, "60"),
])
async def test_interrupted_job_is_put_back_for_the_next_worker(redis_url, command, tmp_path, signum, signals,
                                                                shutdown_timeout):
    queue = build(redis_url)
    marker = tmp_path / "ran-once"
    job = await queue.tasks["hang_once"].enqueue(str(marker), 21)
    first = command(redis_url, "--shutdown-timeout", shutdown_timeout)

    async def hanging() -> bool:
        return marker.exists()

    await eventually(hanging)
    assert await job.status() == tovik.Status.RUNNING
    for _ in range(signals):
        first.proc.send_signal(signum)
        await asyncio.sleep(0.2)
    assert first.wait(20) == 0
    # Put back, not failed, and ready now rather than after the idle timeout.
    assert await job.status() == tovik.Status.QUEUED
    second = command(redis_url, "--burst")
    assert second.wait(20) == 0
    assert await job.result(timeout=5) == 42
    assert await job.status() == tovik.Status.DONE


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
async def test_first_signal_lets_the_running_job_finish(redis_url, command, signum):
    queue = build(redis_url)
    job = await queue.tasks["slow"].enqueue(7, 1.5)
    worker = command(redis_url, "--shutdown-timeout", "30")
    await eventually(lambda: _is(job, tovik.Status.RUNNING))
    worker.proc.send_signal(signum)
    assert worker.wait(20) == 0
    assert await job.status() == tovik.Status.DONE
    assert await job.result(timeout=1) == 7


async def _is(job, status) -> bool:
    return await job.status() == status


@pytest.fixture
def persistent_redis():
    """A private server that keeps its data across a restart, so that the
    jobs queued before it survive."""
    server = RedisServer(appendonly=True)
    server.start()
    yield server
    server.close()


async def test_worker_carries_on_through_a_redis_restart(persistent_redis, command):
    own_redis = persistent_redis
    queue = build(own_redis.url)
    slow = queue.tasks["slow"]
    worker = command(own_redis.url, "--concurrency", "4")
    before = [await slow.enqueue(i, 0.05) for i in range(40)]
    await eventually(lambda: _is(before[3], tovik.Status.DONE))
    own_redis.stop()
    await asyncio.sleep(1.0)
    own_redis.start()
    after = [await slow.enqueue(100 + i, 0.01) for i in range(10)]
    for job in before + after:
        assert await job.result(timeout=30) in range(200)
    assert [await j.result() for j in before + after] == [*range(40), *range(100, 110)]
    assert worker.proc.poll() is None
    worker.proc.send_signal(signal.SIGTERM)
    assert worker.wait() == 0


async def test_processes_restart_a_killed_worker_process(redis_url, command):
    queue = build(redis_url)
    slow = queue.tasks["slow"]
    supervisor = command(redis_url, "--processes", "2", "--concurrency", "4", "--shutdown-timeout", "5")
    pids = [int(p) for p in supervisor.wait_for_log(r"worker process \d started \(pid (\d+)\)", 2)]
    jobs = [await slow.enqueue(i, 0.2) for i in range(30)]
    await eventually(lambda: _is(jobs[0], tovik.Status.DONE))
    os.kill(pids[0], signal.SIGKILL)
    supervisor.wait_for_log(r"died \(killed by SIGKILL\); restarting it")
    supervisor.wait_for_log(r"worker process \d started \(pid \d+\)", 3)
    # The killed process's jobs are handed back as soon as the supervisor sees it die.
    assert [await j.result(timeout=30) for j in jobs] == list(range(30))
    supervisor.proc.send_signal(signal.SIGTERM)
    assert supervisor.wait() == 0
    for pid in pids[1:]:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)


async def test_processes_in_burst_mode_exit_once_all_are_done(redis_url, command):
    add = build(redis_url).tasks["add"]
    jobs = [await add.enqueue(i, i) for i in range(40)]
    supervisor = command(redis_url, "--processes", "2", "--burst")
    assert supervisor.wait(60) == 0
    assert len(re.findall(r"finished its burst", supervisor.text())) == 2
    assert [await j.result(timeout=1) for j in jobs] == [2 * i for i in range(40)]


async def test_worker_processes_stop_when_the_supervisor_is_killed(redis_url, command):
    supervisor = command(redis_url, "--processes", "1")
    pid = int(supervisor.wait_for_log(r"worker process 1 started \(pid (\d+)\)")[0])
    supervisor.wait_for_log(r"serving queue")
    supervisor.proc.kill()
    supervisor.wait()
    try:
        await eventually(lambda: not _alive(pid), 20, what=f"the end of worker process {pid} after its supervisor's")
    finally:
        if _alive(pid):
            os.kill(pid, signal.SIGKILL)
    assert "worker" in supervisor.text() and "stopped" in supervisor.text()


def crash_queue(url: str) -> tovik.Queue:
    """This process's handle on the tasks that `cli_app:crash_queue` runs."""
    os.environ.setdefault("TOVIK_URL", url)
    from cli_app import build_crash

    return build_crash(url)


async def test_a_job_that_kills_its_worker_is_dead_lettered_after_its_tries(redis_url, command, tmp_path):
    crash = crash_queue(redis_url).tasks["crash"]
    marker = tmp_path / "tries"
    supervisor = command(redis_url, "--processes", "2", app="cli_app:crash_queue")
    job = await crash.enqueue(str(marker))
    with pytest.raises(tovik.TaskFailed) as failed:
        await job.result(timeout=scaled(60))
    error = failed.value
    assert (error.error_type, error.tries, error.dead) == ("tovik.WorkerDied", 3, True)
    assert error.message == "the worker died while running this job (killed by SIGKILL)"
    # retries=2: three runs, and none after the last death.
    assert marker.read_text().split() == ["1", "2", "3"]
    assert await job.status() == tovik.Status.DEAD
    assert len(supervisor.wait_for_log(r"died \(killed by SIGKILL\)", 3)) == 3
    supervisor.proc.send_signal(signal.SIGTERM)
    assert supervisor.wait() == 0


async def test_a_killed_worker_process_hands_back_its_job_at_once(redis_url, command, tmp_path, r):
    hang_once = crash_queue(redis_url).tasks["hang_once"]
    marker = tmp_path / "pid"
    supervisor = command(redis_url, "--processes", "2", app="cli_app:crash_queue")
    job = await hang_once.enqueue(str(marker), 21)
    await eventually(lambda: marker.exists() and marker.read_text(), 30, what="the crashing task's pid")
    pid = int(marker.read_text())
    os.kill(pid, signal.SIGKILL)
    # The queue's idle timeout is 600 s: only the hand-back brings it back.
    assert await job.result(timeout=scaled(30)) == 42
    supervisor.wait_for_log(r"held 1 job\(s\), 1 of them running: handed back")
    cards = [read_worker_card(r.get(key).decode()) for key in r.scan_iter("tovik:crash:health:*")]
    assert pid not in [card.pid for card in cards]
    supervisor.proc.send_signal(signal.SIGTERM)
    assert supervisor.wait() == 0


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # An orphan that has exited but is not reaped yet counts as gone.
    return Path(f"/proc/{pid}/stat").read_text().split(") ", 1)[1][0] != "Z"
