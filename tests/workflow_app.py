"""Tasks of the workflow tests, on a queue made per test (or per process:
`python workflow_app.py RUNS_FILE` runs a worker of TOVIK_URL's queue "wf"
until killed, and appends "<task> <job id>" to RUNS_FILE as each run
ends)."""

import asyncio
import collections
import os
import sys

import tovik


class Runs(collections.Counter):
    """Runs by task name; `passing` lets the task `doomed` succeed."""

    passing = False


def make_queue(url: str, runs: Runs | None = None, *, serializer: str = "json", name: str = "wf",
               result_ttl: float | None = 300.0, log: str | None = None, **options):
    queue = tovik.Queue(name, url=url, serializer=serializer, result_ttl=result_ttl, **options)
    runs = Runs() if runs is None else runs

    def ran(task: str) -> None:
        runs[task] += 1
        if log is not None:
            with open(log, "a") as f:
                f.write(f"{task} {tovik.current_job().id}\n")

    @queue.task
    async def fetch(url: str) -> dict[str, str]:
        ran("fetch")
        return {"url": url, "body": f"<{url}>"}

    @queue.task
    async def parse(page: dict[str, str], upper: bool = False) -> list[str]:
        ran("parse")
        body = page["body"]
        return [body.upper() if upper else body, page["url"]]

    @queue.task
    def store(words: list[str], bucket: str) -> str:
        ran("store")
        return f"{bucket}:{'|'.join(words)}"

    @queue.task
    async def square(n: int, pause: float = 0.0) -> int:
        ran("square")
        await asyncio.sleep(pause)
        return n * n

    @queue.task
    async def add(total: int, n: int) -> int:
        ran("add")
        return total + n

    @queue.task
    async def total(values: list[int]) -> int:
        ran("total")
        return sum(values)

    @queue.task
    async def gather(values: list[int], label: str = "") -> str:
        ran("gather")
        return f"{label}{values}"

    @queue.task(retries=1, backoff=0.01)
    async def flaky(n: int) -> int:
        ran("flaky")
        if tovik.current_job().tries == 1:
            raise tovik.Retry(0.01)
        return n

    @queue.task(dead_letter=False)
    async def broken(n: int) -> int:
        ran("broken")
        raise ValueError(f"broken {n}")

    @queue.task
    async def doomed(n: int) -> int:
        # Dead-lettered unless the flag key says it may pass: a replay
        # after the flag is set resumes the workflow.
        ran("doomed")
        if not runs.passing:
            raise ValueError(f"doomed {n}")
        return n

    @queue.task(retries=3, backoff=0.01)
    async def slow(n: int, seconds: float) -> int:
        ran("slow")
        await asyncio.sleep(seconds)
        return n

    return queue


if __name__ == "__main__":
    q = make_queue(os.environ["TOVIK_URL"], log=sys.argv[1], idle_timeout=0.5)
    print("ready", flush=True)
    asyncio.run(q.run_worker(concurrency=4, poll_interval=0.05))
