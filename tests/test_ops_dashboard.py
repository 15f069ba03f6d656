"""The dashboard over plain HTTP: what it shows, who may see it, which
requests may change the queue, and a Redis outage."""

from __future__ import annotations

import asyncio
import re

import pytest
from starlette.testclient import TestClient

from tovik._dashboard import create_app
from tovik._ops._target import target_of

ORIGIN = "http://testserver"


@pytest.fixture
def build(redis_url, monkeypatch):
    monkeypatch.setenv("TOVIK_URL", redis_url)
    from ops_app import build

    return build


def died(queue, task: str, *args) -> str:
    from tovik.testing import run_burst

    async def die():
        job = await queue.tasks[task].enqueue(*args)
        await run_burst(queue)
        return job.id

    return asyncio.run(die())


def client_for(queue, **options) -> TestClient:
    return TestClient(create_app(target_of(queue, timeout_s=2.0), refresh_s=1.0, **options), follow_redirects=False)


def csrf_of(client: TestClient) -> str:
    page = client.get("/")
    assert page.status_code == 200
    return re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)


def test_page_shows_lanes_throughput_dead_jobs_and_lookup(build, tmp_path):
    queue = build()
    asyncio.run(queue.tasks["add"].enqueue(1, 2))
    dead = died(queue, "needs_file", str(tmp_path / "missing"))
    asyncio.run(queue.tasks["add"].enqueue(3, 4))
    with client_for(queue) as client:
        page = client.get("/").text
        assert re.search(r'<table id="lanes">.*<td>high</td><td>1</td>.*<td>default</td>', page, re.S)
        # Both jobs finished just now: in the chart's last window (or two).
        bars = [int(n) for n in re.findall(r"<title>(\d+) jobs</title>", page)]
        assert len(bars) == 30 and sum(bars[-2:]) == 2 and not any(bars[:-2])
        assert f'action="dead/{dead}/replay"' in page and "FileNotFoundError" in page and "Traceback" in page
        live = client.get("/live").text
        assert 'id="lanes"' in live and 'id="throughput"' in live and "<html" not in live
        shown = client.get("/job", params={"id": dead})
        assert shown.status_code == 200
        assert '<b id="job-status">dead</b>' in shown.text and "FileNotFoundError" in shown.text
        assert client.get("/job", params={"id": "nope"}).status_code == 404


def test_replay_from_the_page_runs_the_job_again(build, tmp_path, r):
    queue = build()
    path = tmp_path / "input.txt"
    dead = died(queue, "needs_file", str(path))
    path.write_text("fixed")
    with client_for(queue) as client:
        token = csrf_of(client)
        reply = client.post(f"/dead/{dead}/replay", data={"csrf": token}, headers={"Origin": ORIGIN})
        assert reply.status_code == 303
        assert f"Job {dead} replayed." in client.get("/").text
    from tovik.testing import run_burst

    asyncio.run(run_burst(queue))
    assert asyncio.run(queue.job(dead).result(timeout=5)) == "fixed"
    assert r.zcard("tovik:ops:index:dead") == 0


@pytest.mark.parametrize("form, headers", [
    ({}, {"Origin": ORIGIN}),                                      # no CSRF field
    ({"csrf": "forged"}, {"Origin": ORIGIN}),                      # field does not match the cookie
    ("token", {"Origin": "http://evil.example"}),                  # another site
    ("token", {"Referer": "http://evil.example/page"}),
    ("token", {}),                                                 # neither Origin nor Referer
])
def test_cross_site_requests_change_nothing(build, r, form, headers):
    queue = build()
    dead = died(queue, "boom", 1)
    with client_for(queue) as client:
        token = csrf_of(client)
        data = {"csrf": token} if form == "token" else form
        for action in ("replay", "delete"):
            assert client.post(f"/dead/{dead}/{action}", data=data, headers=headers).status_code == 403
    assert r.zscore("tovik:ops:index:dead", dead) is not None
    # A Referer of the dashboard itself is as good as its Origin.
    with client_for(queue) as client:
        reply = client.post(f"/dead/{dead}/delete", data={"csrf": csrf_of(client)},
                            headers={"Referer": ORIGIN + "/"})
        assert reply.status_code == 303
    assert r.zscore("tovik:ops:index:dead", dead) is None


def test_access_token_guards_every_page(build):
    queue = build()
    dead = died(queue, "boom", 2)
    with client_for(queue, token="s3cret") as client:
        for path in ("/", "/live", "/job?id=x"):
            assert client.get(path).status_code == 401
        assert client.get("/", params={"token": "wrong"}).status_code == 401
        assert client.post(f"/dead/{dead}/delete", data={"csrf": "x"}, headers={"Origin": ORIGIN}).status_code == 401
        assert client.get("/live", headers={"Authorization": "Bearer s3cret"}).status_code == 200
        # The token once in the address, then a cookie; the address loses it.
        entry = client.get("/", params={"token": "s3cret"})
        assert entry.status_code == 303 and "token" not in entry.headers["location"]
        assert client.get("/").status_code == 200
        reply = client.post(f"/dead/{dead}/delete", data={"csrf": csrf_of(client)}, headers={"Origin": ORIGIN})
        assert reply.status_code == 303


def test_replay_of_a_task_the_app_no_longer_declares_is_refused(build, r):
    dead = died(build(retired=True), "retired")
    with client_for(build()) as client:
        client.post(f"/dead/{dead}/replay", data={"csrf": csrf_of(client)}, headers={"Origin": ORIGIN})
        page = client.get("/").text
    assert "no longer declares" in page and 'class="flash error"' in page
    assert r.zscore("tovik:ops:index:dead", dead) is not None


def test_outage_shows_on_the_page_and_it_recovers(own_redis, monkeypatch):
    monkeypatch.setenv("TOVIK_URL", own_redis.url)
    from ops_app import build

    own_redis.start()
    with client_for(build()) as client:
        assert 'id="lanes"' in client.get("/").text
        own_redis.stop()
        for path in ("/", "/live"):
            page = client.get(path)
            assert page.status_code == 200 and 'id="outage"' in page.text and "Redis is unreachable" in page.text
        own_redis.start()
        page = client.get("/live").text
        assert 'id="lanes"' in page and "outage" not in page
