"""mypy --strict sees through workflows: a step must take what the step
before it returns, and the workflow's job has the last step's type."""

import subprocess
import sys
import textwrap

SOURCE = '''
import tovik
from tovik import chain, group

queue = tovik.Queue("media")

@queue.task
async def fetch(url: str) -> str: return url

@queue.task
async def parse(html: str, upper: bool = False) -> list[str]: return [html]

@queue.task
def store(words: list[str], bucket: str) -> int: return 1

@queue.task
async def resize(path: str, width: int) -> str: return path

@queue.task
async def zip_all(paths: list[str]) -> bytes: return b""

async def good() -> None:
    job = await chain(fetch.call("u"), parse.then(upper=True), store.then(bucket="b")).enqueue()
    count: int = await job.result()
    g = await group(resize.call(p, 640) for p in ["a", "b"]).enqueue()
    thumbs: list[str] = await g.results()
    first: tovik.Job[str] = g.jobs[0]
    fan_in = await group(resize.call(p, 640) for p in ["a"]).then(zip_all.then()).enqueue()
    archive: bytes = await fan_in.result()
    mid = await chain(fetch.call("u"), group(resize.then(w) for w in (1, 2)), zip_all.then()).enqueue()
    again: bytes = await mid.result()

async def bad() -> None:
    chain(fetch.call("u"), store.then(bucket="b"))
    parse.then(upper="no")
    group(resize.call(p, 640) for p in ["a"]).then(parse.then())
    job = await chain(fetch.call("u"), parse.then()).enqueue()
    text: str = await job.result()
'''


def test_strict_mypy_checks_each_step_against_the_one_before(tmp_path):
    (tmp_path / "flows.py").write_text(textwrap.dedent(SOURCE))
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "flows.py"],
                            capture_output=True, text=True, cwd=tmp_path)
    lines = sorted({int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line})
    first_bad = SOURCE.splitlines().index("async def bad() -> None:") + 1
    assert lines == [first_bad + 1, first_bad + 2, first_bad + 3, first_bad + 5], result.stdout
