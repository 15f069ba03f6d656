"""The newsletter example, in one command:

    .venv/bin/python examples/newsletter/run.py

Starts a private redis-server on a free port, a `tovik worker tasks:queue`
process beside it, enqueues the newsletter's jobs and prints how each ended,
then stops the worker with SIGTERM while a job runs: the job finishes, and
the worker exits with status 0.
"""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
from pathlib import Path

import tovik
from tovik.testing import redis_server

HERE = Path(__file__).resolve().parent


async def stop_gracefully(worker: subprocess.Popen[bytes]) -> None:
    from tasks import compile_archive

    archive = await compile_archive.enqueue(42)
    await archive.wait_for(tovik.Status.RUNNING, timeout=30)
    worker.send_signal(signal.SIGTERM)
    print(f"SIGTERM sent while {archive.id} runs")
    print(f"archive: {await archive.result(timeout=30)} issues, status {await archive.status()}")


def main() -> int:
    with redis_server() as redis:
        print(f"private redis-server on port {redis.port}")
        os.environ["TOVIK_URL"] = redis.url
        worker = subprocess.Popen([sys.executable, "-m", "tovik", "worker", "tasks:queue", "--concurrency", "32",
                                   "--log-level", "warning"], cwd=HERE)
        try:
            from producer import produce

            asyncio.run(produce())
            asyncio.run(stop_gracefully(worker))
            status = worker.wait(60)
            print(f"worker exited with status {status}")
            return status
        finally:
            if worker.poll() is None:
                worker.kill()
                worker.wait()


if __name__ == "__main__":
    sys.exit(main())
