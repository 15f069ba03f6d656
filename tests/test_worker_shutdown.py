"""Stopping a worker: running jobs finish, or are put back for the next
worker without counting the try; a Redis outage does not end a worker."""

import asyncio
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import tovik
from tovik.testing import RedisServer, run_burst, running_worker
from timing import wait_until

pytestmark = pytest.mark.both_modes

APP = Path(__file__).with_name("worker_app.py")


def start_worker(url, shutdown_timeout, slow, *extra):
    env = {**os.environ, "TOVIK_URL": url, "SLOW": str(slow)}
    return subprocess.Popen([sys.executable, str(APP), str(shutdown_timeout), *extra], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def wait_for_lines(path, count, timeout=15):
    def lines():
        got = path.read_text().splitlines() if path.exists() else []
        return got if len(got) >= count else None

    return wait_until(lines, timeout, what=f"{count} lines in {path}")


def finish(proc, timeout=20):
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
        raise AssertionError(f"worker did not exit:\n{out.decode(errors='replace')}")
    return proc.returncode, out.decode(errors="replace")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
async def test_signal_lets_the_running_job_finish(redis_url, tmp_path, signum):
    queue = tovik.Queue("sig", url=redis_url)
    task = queue.task(name="slow")(lambda marker: None)
    marker = tmp_path / "tries"
    job = await task.enqueue(str(marker))
    proc = start_worker(redis_url, 30, 1.0)
    await asyncio.to_thread(wait_for_lines, marker, 1)
    proc.send_signal(signum)
    code, out = await asyncio.to_thread(finish, proc)
    assert code == 0, out
    assert await job.result(timeout=5) == "finished"


@pytest.mark.parametrize(("signum", "twice", "shutdown_timeout"),
                         [(signal.SIGTERM, True, 30), (signal.SIGINT, True, 30), (signal.SIGTERM, False, 0.3)])
async def test_interrupted_job_goes_back_for_the_next_worker(redis_url, tmp_path, signum, twice, shutdown_timeout):
    queue = tovik.Queue("sig", url=redis_url)
    task = queue.task(name="slow")(lambda marker: None)
    marker = tmp_path / "tries"
    job = await task.enqueue(str(marker))
    proc = start_worker(redis_url, shutdown_timeout, 60)
    await asyncio.to_thread(wait_for_lines, marker, 1)
    proc.send_signal(signum)
    if twice:
        await asyncio.sleep(0.2)
        proc.send_signal(signum)
    code, out = await asyncio.to_thread(finish, proc)
    assert code == 0, out
    assert await job.status() == tovik.Status.QUEUED  # at once, not after a reclaim timeout
    second = start_worker(redis_url, 30, 0, "burst")
    code, out = await asyncio.to_thread(finish, second)
    assert code == 0, out
    assert await job.result(timeout=5) == "finished"
    assert marker.read_text().splitlines() == ["1", "1"]  # the interrupted try did not count


async def test_stop_worker_waits_for_running_jobs(redis_url):
    queue = tovik.Queue("stop", url=redis_url)
    started = asyncio.Event()

    @queue.task
    async def short() -> str:
        started.set()
        await asyncio.sleep(0.3)
        return "done"

    job = await short.enqueue()
    worker = asyncio.create_task(queue.run_worker(handle_signals=False, poll_interval=0.05))
    await asyncio.wait_for(started.wait(), 10)
    queue.stop_worker()
    await asyncio.wait_for(worker, 10)
    assert await job.result(timeout=1) == "done"


async def test_shutdown_timeout_interrupts_a_hanging_job(redis_url):
    queue = tovik.Queue("hang", url=redis_url)
    started = asyncio.Event()
    hang = [True]

    @queue.task(retries=0)
    async def stuck() -> int:
        started.set()
        if hang[0]:
            await asyncio.sleep(60)
        return tovik.current_job().tries

    job = await stuck.enqueue()
    worker = asyncio.create_task(queue.run_worker(handle_signals=False, shutdown_timeout=0.2, poll_interval=0.05))
    await asyncio.wait_for(started.wait(), 10)
    queue.stop_worker()
    await asyncio.wait_for(worker, 10)
    assert await job.status() == tovik.Status.QUEUED
    hang[0] = False
    await run_burst(queue)
    assert await job.result(timeout=5) == 1


async def test_worker_survives_a_redis_restart(tmp_path):
    server = RedisServer(appendonly=True)
    server.start()
    try:
        queue = tovik.Queue("restart", url=server.url)

        @queue.task
        async def echo(n: int) -> int:
            return n

        before = [await echo.enqueue(n) for n in range(5)]
        async with running_worker(queue):
            for job in before:
                assert await job.result(timeout=10) == job_n(job, before)
            server.stop()
            await asyncio.sleep(1.0)
            server.start()
            after = []
            deadline = time.monotonic() + 20
            while len(after) < 5 and time.monotonic() < deadline:
                try:
                    after.append(await echo.enqueue(len(after) + 5))
                except tovik.BrokerError:
                    await asyncio.sleep(0.2)
            assert [await job.result(timeout=30) for job in after] == [5, 6, 7, 8, 9]
            # Aborts reach running jobs again once the listener is back.
            started = asyncio.Event()

            @queue.task
            async def long() -> None:
                started.set()
                await asyncio.sleep(60)

            job = await long.enqueue()
            await asyncio.wait_for(started.wait(), 10)
            assert await job.abort()
            with pytest.raises(tovik.TaskAborted):
                await job.result(timeout=20)
    finally:
        server.close()


def job_n(job, jobs):
    return jobs.index(job)
