"""Job headers: given at the enqueue or added by enqueue hooks, carried in
the payload only when there are some, and read by the job's runs."""

import json
import pickle

import msgspec
import pytest

import tovik
from tovik.testing import run_burst

pytestmark = pytest.mark.both_modes

TRACE = {"traceparent": "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", "tenant": "acme"}


def stored_payload(r, queue, job_id):
    raw = r.get(f"tovik:{queue.name}:task:data:{job_id}")
    if queue.serializer == "json":
        return json.loads(raw)
    if queue.serializer == "msgpack":
        return msgspec.msgpack.decode(raw)
    return pickle.loads(raw)


@pytest.fixture(params=["json", "msgpack", "pickle"])
def queue(redis_url, request):
    return tovik.Queue("h", url=redis_url, serializer=request.param)


@pytest.fixture
def echo(queue):
    @queue.task(name="echo")
    async def echo(n: int) -> dict[str, str]:
        headers = tovik.current_job().headers
        with pytest.raises(TypeError):
            headers["x"] = "y"  # type: ignore[index]
        return dict(headers)

    return echo


ENQUEUES = {
    "options": lambda q, t, h: t.options(headers=h).enqueue(1),
    "enqueue_many": lambda q, t, h: _first(q.enqueue_many([t.options(headers=h).call(1)])),
    "by name": lambda q, t, h: q.enqueue_by_name("echo", {"n": 1}, headers=h),
}


async def _first(jobs):
    return (await jobs)[0]


@pytest.mark.parametrize("how", ENQUEUES)
async def test_headers_travel_from_the_enqueue_to_the_run(queue, echo, r, how):
    job = await ENQUEUES[how](queue, echo, TRACE)
    plain = await echo.enqueue(2)
    stored, stored_plain = stored_payload(r, queue, job.id), stored_payload(r, queue, plain.id)
    await run_burst(queue)
    assert await job.result(timeout=5) == TRACE
    assert await plain.result(timeout=5) == {}
    if queue.serializer == "pickle":
        assert stored[3] == TRACE and len(stored_plain) == 3
    else:
        assert stored["headers"] == TRACE
        # A job without headers is stored exactly as before: no field at all.
        assert set(stored_plain) == {"task", "args", "lane"}


async def test_a_payload_written_by_another_producer_may_carry_headers(queue, echo, r):
    if queue.serializer == "pickle":
        payload = pickle.dumps(("echo", pickle.dumps({"n": 1}), "default", TRACE))
    else:
        payload = queue.runtime.serializer.encode({"task": "echo", "args": {"n": 1}, "headers": TRACE})
    r.set("tovik:h:task:data:other", payload)
    r.xadd("tovik:h:queues:default", {"task_id": "other", "enqueue_time": "0"})
    await run_burst(queue)
    assert await queue.job("other").result(timeout=5) == TRACE


async def test_enqueue_hooks_add_headers_to_every_enqueue(queue, echo, r):
    seen = []

    @queue.on_enqueue
    def request_id(job: tovik.OutgoingJob) -> None:
        seen.append((job.task, job.lane, dict(job.headers)))
        job.headers["request"] = f"req-{job.id}"

    @queue.on_enqueue
    def tenant(job: tovik.OutgoingJob) -> None:
        job.headers.setdefault("tenant", "default-tenant")

    jobs = [
        await echo.enqueue(1),
        await echo.options(headers={"tenant": "acme"}, id="given").enqueue(2),
        *(await queue.enqueue_many([echo.call(3)])),
        await queue.enqueue_by_name("unknown", {}),
    ]
    await run_burst(queue)
    assert [await j.result(timeout=5) for j in jobs[:3]] == [
        {"request": f"req-{jobs[0].id}", "tenant": "default-tenant"},
        {"request": "req-given", "tenant": "acme"},
        {"request": f"req-{jobs[2].id}", "tenant": "default-tenant"},
    ]
    assert seen[1] == ("echo", "default", {"tenant": "acme"})
    assert seen[3] == ("unknown", "default", {})


@pytest.mark.parametrize(("headers", "match"), [
    ("traceparent=1", "headers must be a mapping of str to str, got str"),
    ({"n": 1}, "the value of 'n' must be a str, got int"),
    ({1: "x"}, "keyed by non-empty str, got 1"),
    ({"": "x"}, "keyed by non-empty str, got ''"),
])
async def test_bad_headers_are_refused_at_the_call(queue, echo, r, headers, match):
    with pytest.raises(TypeError, match=match):
        await echo.options(headers=headers).enqueue(1)
    with pytest.raises(TypeError, match=match):
        await queue.enqueue_by_name("other", {}, headers=headers)
    if isinstance(headers, dict):
        @queue.on_enqueue
        def bad(job: tovik.OutgoingJob) -> None:
            job.headers.update(headers)

        with pytest.raises(TypeError, match="headers set by an enqueue hook"):
            await echo.enqueue(1)
    assert r.keys("*") == []


async def add_later(job):
    job.headers["late"] = "yes"


@pytest.mark.parametrize("hook", [add_later, "tenant"])
def test_enqueue_hooks_are_plain_functions(queue, hook):
    with pytest.raises(TypeError, match="an enqueue hook must be a plain function"):
        queue.on_enqueue(hook)


async def test_a_failing_enqueue_hook_stops_the_enqueue(queue, echo, r):
    @queue.on_enqueue
    def refuse(job: tovik.OutgoingJob) -> None:
        raise PermissionError(f"no enqueue of {job.task} for you")

    with pytest.raises(PermissionError, match="no enqueue of echo"):
        await echo.enqueue(1)
    with pytest.raises(PermissionError):
        echo.call(1)
    assert r.keys("*") == []
