"""The README's quick start and the example application run as written."""

import http.server
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

from timing import scaled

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


def guide_example(section: str) -> str:
    text = (ROOT / "docs" / "guide.md").read_text()
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, re.S)[-1]


def run_example(tmp_path, code: str, **env: str) -> str:
    (tmp_path / "example.py").write_text(code)
    out = subprocess.run([sys.executable, "example.py"], cwd=tmp_path, env={**os.environ, **env},
                         capture_output=True, text=True, timeout=scaled(60))
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout


def test_guide_middleware_example_reports_to_an_error_tracker(tmp_path, redis_url):
    reports = []

    class Tracker(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            reports.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(204)
            self.end_headers()

    with http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tracker) as tracker:
        threading.Thread(target=tracker.serve_forever, daemon=True).start()
        try:
            out = run_example(tmp_path, guide_example("Middleware"), TOVIK_URL=redis_url,
                              ERROR_TRACKER_URL=f"http://127.0.0.1:{tracker.server_port}/api/errors")
        finally:
            tracker.shutdown()
    assert out.strip() == "dead"
    [report] = reports
    assert (report["task"], report["try"], report["request"]) == ("charge", 1, "req-42")
    assert report["error"] == "ValueError: cannot charge -5 cents" and "raise ValueError" in report["traceback"]


def test_guide_tracing_example_makes_one_trace(tmp_path, redis_url):
    out = run_example(tmp_path, guide_example("Tracing"), TOVIK_URL=redis_url)
    decoder, spans, at = json.JSONDecoder(), [], 0
    while (start := out.find("{", at)) != -1:
        span, at = decoder.raw_decode(out, start)
        spans.append(span)
    assert out.rstrip().endswith("order 7 shipped")
    names = {s["name"]: s for s in spans}
    assert set(names) == {"POST /orders", "enqueue shop:default", "process shop:default", "book the courier"}
    assert len({s["context"]["trace_id"] for s in spans}) == 1
    assert names["process shop:default"]["parent_id"] == names["enqueue shop:default"]["context"]["span_id"]


def test_guide_progress_example(tmp_path, redis_url):
    text = (ROOT / "docs" / "guide.md").read_text()
    code = re.search(r"```python\n(.*?)```", text.split("## Progress", 1)[1], re.S).group(1)
    lines = run_example(tmp_path, code, TOVIK_URL=redis_url).strip().splitlines()
    # Each report is its own write here; a waiter between two waits may
    # still see only the newer of two.
    assert lines[-2:] == ["100% resized 4 of 4", "done: 4"]
    assert all(re.fullmatch(r"\d+% resized \d of 4", line) for line in lines[:-1])
