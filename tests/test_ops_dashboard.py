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
    options.setdefault("allow_hosts", ["testserver"])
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
        assert f'name="id" value="{dead}"' in page and 'action="dead/replay"' in page
        assert "FileNotFoundError" in page and "Traceback" in page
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
        reply = client.post("/dead/replay", data={"id": dead, "csrf": token}, headers={"Origin": ORIGIN})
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
            assert client.post(f"/dead/{action}", data={"id": dead, **data}, headers=headers).status_code == 403
    assert r.zscore("tovik:ops:index:dead", dead) is not None
    # A Referer of the dashboard itself is as good as its Origin.
    with client_for(queue) as client:
        reply = client.post("/dead/delete", data={"id": dead, "csrf": csrf_of(client)},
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
        assert client.post("/dead/delete", data={"id": dead, "csrf": "x"}, headers={"Origin": ORIGIN}).status_code == 401
        assert client.get("/live", headers={"Authorization": "Bearer s3cret"}).status_code == 200
        # The token once in the address, then a cookie; the address loses it.
        entry = client.get("/", params={"token": "s3cret"})
        assert entry.status_code == 303 and "token" not in entry.headers["location"]
        assert client.get("/").status_code == 200
        reply = client.post("/dead/delete", data={"id": dead, "csrf": csrf_of(client)}, headers={"Origin": ORIGIN})
        assert reply.status_code == 303


def test_replay_of_a_task_the_app_no_longer_declares_is_refused(build, r):
    dead = died(build(retired=True), "retired")
    with client_for(build()) as client:
        client.post("/dead/replay", data={"id": dead, "csrf": csrf_of(client)}, headers={"Origin": ORIGIN})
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


def died_as(queue, job_id: str) -> str:
    from tovik.testing import run_burst

    async def die():
        await queue.tasks["boom"].options(id=job_id).enqueue(0)
        await run_burst(queue)

    asyncio.run(die())
    return job_id


@pytest.mark.parametrize("host", [
    "evil.example",                 # a page of another site, its name rebound to this address
    "evil.example:8000",
    "127.0.0.1.evil.example",
    "testserver.evil.example",
    "",
])
def test_requests_naming_another_host_are_refused(build, r, host):
    queue = build()
    dead = died(queue, "boom", 3)
    with client_for(queue) as client:
        token = csrf_of(client)
        headers = {"Host": host, "Origin": f"http://{host}"}
        for path in ("/", "/live", f"/job?id={dead}", "/nowhere"):
            assert client.get(path, headers=headers).status_code == 400
        for action in ("dead/replay", "dead/delete"):
            reply = client.post(f"/{action}", data={"id": dead, "csrf": token}, headers=headers)
            assert reply.status_code == 400
    assert r.zscore("tovik:ops:index:dead", dead) is not None


@pytest.mark.parametrize("listen, allow, host, served", [
    ("127.0.0.1", [], "localhost:8000", True),
    ("127.0.0.1", [], "[::1]:8000", True),
    ("127.0.0.1", [], "LOCALHOST.:8000", True),
    ("0.0.0.0", [], "10.1.2.3:8000", False),
    ("10.1.2.3", [], "10.1.2.3:8000", True),
    ("10.1.2.3", ["ops.example"], "ops.example", True),
    ("10.1.2.3", ["ops.example"], "ops.example.evil:8000", False),
])
def test_the_hosts_a_dashboard_serves_under(build, listen, allow, host, served):
    with client_for(build(), listen=listen, allow_hosts=allow) as client:
        assert client.get("/live", headers={"Host": host}).status_code == (200 if served else 400)


def test_actions_refuse_get_and_need_the_token(build, r):
    queue = build()
    dead = died(queue, "boom", 4)
    with client_for(queue, token="s3cret") as client:
        for action in ("dead/replay", "dead/delete", "job/abort"):
            assert client.get(f"/{action}", params={"id": dead, "token": "s3cret"}).status_code == 405
        assert client.post("/login", data={"token": "wrong"}).status_code == 401
        # The login form's answer keeps a digest of the token, not the token.
        entry = client.post("/login", data={"token": "s3cret"})
        assert entry.status_code == 303 and "s3cret" not in entry.headers["set-cookie"]
        for action in ("dead/replay", "dead/delete", "job/abort"):
            assert client.get(f"/{action}", params={"id": dead}).status_code == 405
    assert r.zscore("tovik:ops:index:dead", dead) is not None


def test_an_id_outside_latin_1_is_replayed_and_told(build, r):
    queue = build()
    dead = died_as(queue, "заказ-1")
    with client_for(queue) as client:
        reply = client.post("/dead/replay", data={"id": dead, "csrf": csrf_of(client)}, headers={"Origin": ORIGIN})
        assert reply.status_code == 303
        page = client.get("/")
        assert page.status_code == 200 and 'class="flash"' in page.text and "Job заказ-1 replayed." in page.text
    assert r.zscore("tovik:ops:index:dead", dead) is None


def test_abort_a_waiting_job_from_its_page(build):
    queue = build()
    job = asyncio.run(queue.tasks["add"].options(id="a&b#c", delay=60).enqueue(1, 2))
    with client_for(queue) as client:
        page = client.get("/job", params={"id": job.id})
        assert 'name="abort"' in page.text and 'value="a&amp;b#c"' in page.text
        csrf = re.search(r'name="csrf" value="([^"]+)"', page.text).group(1)
        reply = client.post("/job/abort", data={"id": job.id, "csrf": csrf}, headers={"Origin": ORIGIN})
        assert reply.status_code == 303 and reply.headers["location"].endswith("/job?id=a%26b%23c")
        page = client.get(reply.headers["location"])
        assert '<b id="job-status">aborted</b>' in page.text and "Abort of job a&amp;b#c requested." in page.text
        assert 'name="abort"' not in page.text


def test_pickle_queue_is_shown_without_unpickling(redis_url, monkeypatch, tmp_path):
    monkeypatch.setenv("TOVIK_URL", redis_url)
    from ops_app import build
    from tripwire import Tripwire

    queue = build(serializer="pickle")
    marker = tmp_path / "unpickled"
    dead = died(queue, "boom", Tripwire(str(marker)))  # the worker unpickles it, and dies
    marker.unlink()
    with client_for(queue) as client:
        assert "&lt;pickled, " in client.get("/").text and "ValueError" in client.get("/").text
        page = client.get("/job", params={"id": dead}).text
        assert '<b id="job-status">dead</b>' in page and "&lt;pickled, " in page
    assert not marker.exists()


def test_off_loopback_the_command_makes_up_a_token(monkeypatch, redis_url):
    """Listening on more than loopback without --token, the dashboard makes
    one up, prints it, and asks for it."""
    import uvicorn
    from click.testing import CliRunner

    from tovik._cli import cli

    monkeypatch.setenv("TOVIK_URL", redis_url)
    monkeypatch.delenv("TOVIK_DASHBOARD_TOKEN", raising=False)
    served = {}
    monkeypatch.setattr(uvicorn, "run", lambda app, **options: served.update(app=app, **options))
    result = CliRunner().invoke(cli, ["dashboard", "ops_app:queue", "--host", "0.0.0.0", "--allow-host", "ops.example"])
    assert result.exit_code == 0, result.output
    token = re.search(r"\?token=(\S+)", result.stderr).group(1)
    with TestClient(served["app"], base_url="http://ops.example", follow_redirects=False) as client:
        assert client.get("/").status_code == 401
        assert client.get("/", params={"token": token}).status_code == 303
        assert client.get("/").status_code == 200


def test_running_jobs_show_a_bar_of_their_progress(build, r):
    queue = build()
    job_id = asyncio.run(queue.tasks["slow"].enqueue(60)).id
    r.sadd("tovik:ops:index:running", job_id)
    r.set(f"tovik:ops:task:progress:{job_id}", '{"fraction":0.25,"message":"<b>a quarter</b>","updated_at":1765675186}')
    with client_for(queue) as client:
        page = client.get("/").text
        running = re.search(r'<table id="running">.*?</table>', page, re.S).group(0)
        assert job_id in running and '<progress max="1" value="0.2500"' in running
        assert "25%" in running and "&lt;b&gt;a quarter&lt;/b&gt;" in running and "<b>a quarter" not in running
        assert '<progress max="1" value="0.2500"' in client.get("/job", params={"id": job_id}).text
