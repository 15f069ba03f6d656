"""A worker process for the signal tests: `python worker_app.py SHUTDOWN_TIMEOUT [burst]`.

The task writes its tries to the file it is given when it starts, sleeps
for $SLOW seconds, and returns "finished".
"""

import asyncio
import os
import sys

import tovik

queue = tovik.Queue("sig", url=os.environ["TOVIK_URL"])


@queue.task(name="slow")
async def slow(marker: str) -> str:
    with open(marker, "a") as f:
        f.write(f"{tovik.current_job().tries}\n")
    await asyncio.sleep(float(os.environ.get("SLOW", "0")))
    return "finished"


if __name__ == "__main__":
    burst = len(sys.argv) > 2 and sys.argv[2] == "burst"
    asyncio.run(queue.run_worker(shutdown_timeout=float(sys.argv[1]), burst=burst, poll_interval=0.05))
