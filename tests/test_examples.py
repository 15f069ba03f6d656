"""The README's quick start and the example application run as written."""

import os
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def quick_start() -> tuple[str, str, list[str]]:
    text = (ROOT / "README.md").read_text()
    section = text.split("## Quick start", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    shell = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
    worker = next(line for line in shell.splitlines() if "tovik worker" in line)
    args = worker.split("tovik", 1)[1].split("&", 1)[0].split()
    return code, shell, args


def test_readme_quick_start(tmp_path, redis_url):
    code, shell, worker_args = quick_start()
    assert len(code.strip().splitlines()) + len(shell.strip().splitlines()) < 20
    (tmp_path / "hello.py").write_text(code)
    env = {**os.environ, "TOVIK_URL": redis_url}
    worker = subprocess.Popen([sys.executable, "-m", "tovik", *worker_args], cwd=tmp_path, env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        out = subprocess.run([sys.executable, "hello.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                             timeout=30)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "2 + 3 = 5"
    finally:
        worker.terminate()
        _, err = worker.communicate(timeout=30)
    assert worker.returncode == 0, err.decode()


def test_example_application():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "newsletter" / "run.py")], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    # One line per scenario, as it ends when it goes right; scripts/example.sh
    # checks the same lines.
    for line in (ROOT / "examples" / "newsletter" / "expected.txt").read_text().splitlines():
        assert line in out.stdout, out.stdout + out.stderr


def test_guide_progress_example(tmp_path, redis_url):
    text = (ROOT / "docs" / "guide.md").read_text()
    code = re.search(r"```python\n(.*?)```", text.split("## Progress", 1)[1], re.S).group(1)
    (tmp_path / "progress.py").write_text(code)
    out = subprocess.run([sys.executable, "progress.py"], cwd=tmp_path, env={**os.environ, "TOVIK_URL": redis_url},
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.strip().splitlines()
    # Each report is its own write here; a waiter between two waits may
    # still see only the newer of two.
    assert lines[-2:] == ["100% resized 4 of 4", "done: 4"]
    assert all(re.fullmatch(r"\d+% resized \d of 4", line) for line in lines[:-1])
