"""TLS: rediss:// with a CA file, client certificates and name checks,
against a redis-server that speaks only TLS, with certificates made here by
the openssl command line. Also the settings that do not fit a URL's mode."""

import asyncio
import json
import os
import subprocess
import sys
from functools import partial

import pytest
import redis as redis_py
from click.testing import CliRunner

import tovik
from app_files import write_app
from burst_worker import run_worker
from tovik._app import load_queue
from tovik._cli import cli
from tls_support import TlsRedisServer, make_certs
from cores import core_for as core_for_queue

SECRET = "s3cretPassw0rd"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(str(tmp_path_factory.mktemp("certs")))


@pytest.fixture(scope="module")
def tls_server(certs):
    with TlsRedisServer(certs) as srv:
        yield srv


@pytest.fixture(scope="module")
def mtls_server(certs):
    with TlsRedisServer(certs, auth_clients=True) as srv:
        yield srv


def inspect(srv) -> redis_py.Redis:
    c = srv.certs
    return redis_py.Redis(host="127.0.0.1", port=srv.port, ssl=True, ssl_ca_certs=c.path("ca.crt"),
                          ssl_certfile=c.path("client.crt"), ssl_keyfile=c.path("client.key"))


def settings(certs, *names):
    keys = {"ca": ("tls_ca_file", "ca.crt"), "other-ca": ("tls_ca_file", "other-ca.crt"),
            "cert": ("tls_cert_file", "client.crt"), "key": ("tls_key_file", "client.key")}
    return {keys[n][0]: certs.path(keys[n][1]) for n in names}


core_for = partial(core_for_queue, burst=True, poll_block_ms=100)


class Echo:
    def __init__(self):
        self.ids = []

    async def __call__(self, task_id, payload, tries, aborted):
        self.ids.append(task_id)
        return (0, b"done:" + payload, 0, "t")


@pytest.mark.parametrize("mutual", [False, True], ids=["server-auth", "mutual"])
async def test_worker_results_and_aborts_over_tls(request, certs, mutual):
    srv = request.getfixturevalue("mtls_server" if mutual else "tls_server")
    r = inspect(srv)
    r.flushall()
    extra = settings(certs, "ca", "cert", "key") if mutual else settings(certs, "ca")
    core = core_for(srv.url, **extra)

    for i in range(20):
        await core.enqueue(f"t{i}", b"p%d" % i)
    assert r.xlen("tovik:q:queues:default") == 20
    # Subscribed over TLS before the worker runs: the result arrives by pub/sub.
    waiting = asyncio.ensure_future(core.await_result("t7", 20000))
    echo = Echo()
    await run_worker(core, echo)
    assert sorted(echo.ids) == sorted(f"t{i}" for i in range(20))
    assert await waiting == b"done:p7"
    assert r.xlen("tovik:q:queues:default") == 0

    listening = asyncio.ensure_future(core.next_abort(20000))
    await asyncio.sleep(0.2)
    r.set("tovik:q:task:data:x", b"p")
    r.sadd("tovik:q:index:running", "x")
    assert await core.abort("x", b"stop") is True
    assert await listening == "x"
    r.close()


async def test_url_query_parameters_and_host_names(tls_server, certs):
    ca = certs.path("ca.crt")
    for url in (f"rediss://127.0.0.1:{tls_server.port}/0?ssl_ca_certs={ca}&ssl_cert_reqs=required",
                f"rediss://localhost:{tls_server.port}/0?ssl_ca_certs={ca}"):
        assert await core_for(url).queue_size() >= 0


@pytest.mark.parametrize("server, url_host, scheme, names, error_has", [
    ("tls_server", "127.0.0.1", "rediss", ["other-ca"], "certificate verify failed"),
    # The certificate names 127.0.0.1 and localhost, not this address.
    ("tls_server", "127.0.0.2", "rediss", ["ca"], "IP address mismatch"),
    ("mtls_server", "127.0.0.1", "rediss", ["ca"], ""),
    ("tls_server", "127.0.0.1", "redis", [], ""),
], ids=["wrong-ca", "name-mismatch", "no-client-cert", "plain-url"])
async def test_refused_with_broker_error_and_no_password(request, certs, server, url_host, scheme, names,
                                                         error_has):
    srv = request.getfixturevalue(server)
    core = core_for(f"{scheme}://:{SECRET}@{url_host}:{srv.port}/0", **settings(certs, *names))
    with pytest.raises(tovik.BrokerError) as err:
        await core.queue_size()
    assert error_has in str(err.value)
    assert SECRET not in str(err.value)


@pytest.mark.parametrize("password", [SECRET, None], ids=["login", "no-login"])
async def test_a_required_client_certificate_is_named_as_the_reason(mtls_server, certs, password):
    # The server's alert is often lost to its reset: every attempt must
    # still say why, so the refusal is repeated.
    login = f":{password}@" if password else ""
    for _ in range(20):
        core = core_for(f"rediss://{login}127.0.0.1:{mtls_server.port}/0", **settings(certs, "ca"))
        with pytest.raises(tovik.BrokerError) as err:
            await core.queue_size()
        assert "the server closed the TLS handshake; it may require a client certificate" in str(err.value)


async def test_a_certificate_asked_for_but_not_required_can_be_left_out(certs):
    with TlsRedisServer(certs, auth_clients="optional") as srv:
        core = core_for(f"rediss://127.0.0.1:{srv.port}/0", **settings(certs, "ca"))
        assert await core.enqueue("t", b"p") is True
        assert await core.queue_size() == 1


async def test_checking_can_be_narrowed_or_turned_off_explicitly(tls_server, certs):
    by_ip = f"rediss://127.0.0.2:{tls_server.port}/0"
    assert await core_for(by_ip, tls_verify="ca", **settings(certs, "ca")).queue_size() >= 0
    assert await core_for(by_ip, tls_verify=False, **settings(certs, "other-ca")).queue_size() >= 0
    assert await core_for(f"{by_ip}?ssl_cert_reqs=none").queue_size() >= 0
    with pytest.raises(tovik.BrokerError, match="certificate verify failed"):
        await core_for(by_ip, tls_verify="ca", **settings(certs, "other-ca")).queue_size()


UNCHECKED_SCRIPT = """
import asyncio, sys, tovik
tovik.init_logging(False)
core = tovik.core.TovikCore({"redis_url": sys.argv[1], "tls_verify": "none"})
async def main():
    # Two connections: the shared one and a subscription's.
    await core.queue_size()
    await core.await_result("none", 10)
asyncio.run(main())
"""


def test_turned_off_checking_is_logged_once(tls_server):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), NO_COLOR="1")
    env.pop("TOVIK_LOG", None)
    url = f"rediss://127.0.0.1:{tls_server.port}/0"
    child = subprocess.run([sys.executable, "-c", UNCHECKED_SCRIPT, url], env=env, capture_output=True,
                           text=True, timeout=30)
    assert child.returncode == 0, child.stderr
    lines = [line for line in child.stderr.splitlines() if "TLS certificate checking is off" in line]
    assert len(lines) == 1, child.stderr
    assert " WARN _tovik_core: " in lines[0]


@pytest.mark.parametrize("url, extra, message", [
    ("redis://h", {"tls_ca_file": "ca.pem"}, "tls_ca_file is a TLS setting, but redis_url is not a rediss:// URL"),
    ("redis://h?ssl_certfile=c.pem", {}, "ssl_certfile is a TLS setting, but redis_url is not a rediss://"),
    ("redis://h", {"tls_verify": "none"}, "tls_verify is a TLS setting"),
    ("redis+sentinel://h/m", {"tls_ca_file": "ca.pem"}, "TLS with Sentinel is not supported"),
    ("rediss+sentinel://h/m", {}, "TLS with Sentinel is not supported"),
    ("redis://h", {"sentinel_password": SECRET}, "sentinel_password is a Sentinel setting"),
    ("rediss://h", {"tls_cert_file": "c.pem"}, "tls_cert_file needs tls_key_file"),
    ("rediss://h", {"tls_key_file": "k.pem"}, "tls_key_file needs tls_cert_file"),
    ("rediss://h", {"tls_ca_file": "/nonexistent/ca.pem"}, 'tls_ca_file: cannot load "/nonexistent/ca.pem"'),
    ("rediss://h?ssl_ca_certs=a.pem", {"tls_ca_file": "b.pem"}, "tls_ca_file is given twice"),
    ("rediss://h", {"tls_verify": "sometimes"}, "tls_verify must be"),
])
def test_settings_that_do_not_fit_the_url(url, extra, message):
    with pytest.raises(ValueError) as err:
        tovik.core.TovikCore({"redis_url": url, **extra})
    assert message in str(err.value)
    assert SECRET not in str(err.value)


def test_a_key_that_is_not_the_certificates_is_refused(certs):
    with pytest.raises(ValueError, match="tls_key_file: cannot load .*key values mismatch"):
        tovik.core.TovikCore({"redis_url": "rediss://h", "tls_cert_file": certs.path("client.crt"),
                              "tls_key_file": certs.path("server.key")})


async def test_queue_passes_the_settings_through(tls_server, certs):
    queue = tovik.Queue("q", url=tls_server.url, tls_ca_file=certs.path("ca.crt"))
    assert await queue.size() == 0
    with pytest.raises(ValueError, match="tls_ca_file is a TLS setting"):
        tovik.Queue("q", url="redis://127.0.0.1:1/0", tls_ca_file=certs.path("ca.crt"))
    with pytest.raises(tovik.BrokerError, match="certificate verify failed"):
        await tovik.Queue("q", url=tls_server.url, tls_ca_file=certs.path("other-ca.crt")).size()


def test_operations_commands_use_the_queues_tls_settings(mtls_server, certs, tmp_path, monkeypatch):
    r = inspect(mtls_server)
    r.flushall()
    monkeypatch.chdir(tmp_path)
    app = write_app(tmp_path, url=mtls_server.url, **settings(certs, "ca", "cert", "key"))
    queue = load_queue(app)
    job = asyncio.run(queue.tasks["add"].enqueue(1, 2))
    runner = CliRunner()
    status = runner.invoke(cli, ["status", app, "--json"])
    assert status.exit_code == 0, (status.output, status.exception)
    assert json.loads(status.stdout)["lanes"] == [
        {"name": "default", "length": 1, "pending": 0, "scheduled": 0, "next_due": None}]
    shown = runner.invoke(cli, ["job", app, job.id, "--json"])
    assert shown.exit_code == 0 and json.loads(shown.stdout)["args"] == {"a": 1, "b": 2}
    doctor = runner.invoke(cli, ["doctor", app, "--json"])
    codes = {f["code"] for f in json.loads(doctor.stdout)["findings"]}
    assert {"reachable", "writable", "no_worker_for_waiting_jobs"} <= codes
    r.close()
