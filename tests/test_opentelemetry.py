"""Tracing with OpenTelemetry: an enqueue is a PRODUCER span whose context
the job carries, each run a CONSUMER span under it, in this process and
across a real `tovik worker` process."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode

import tovik
from tovik.contrib.opentelemetry import instrument
from tovik.testing import run_burst, running_worker
from otel_app import build
from timing import scaled

HERE = Path(__file__).resolve().parent


@pytest.fixture
def spans():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    exporter.provider = provider
    yield exporter
    provider.shutdown()


def by_name(finished):
    return {span.name: span for span in finished}


@pytest.mark.parametrize("sync", [False, True])
async def test_one_trace_holds_the_request_the_enqueue_and_the_run(redis_url, spans, sync):
    queue = tovik.Queue("traced", url=redis_url, lanes=["high", "default"])
    tracer = spans.provider.get_tracer("test")
    instrument(queue, tracer_provider=spans.provider)
    instrument(queue, tracer_provider=spans.provider)  # once is enough

    def work(n: int) -> int:
        with tracer.start_as_current_span("inside the task"):
            return n * 2

    if sync:
        task = queue.task(name="double")(work)
    else:
        async def double(n: int) -> int:
            return work(n)
        task = queue.task(name="double")(double)

    with tracer.start_as_current_span("request"):
        job = await task.options(lane="high").enqueue(21)
    await run_burst(queue)
    assert await job.result(timeout=5) == 42

    found = by_name(spans.get_finished_spans())
    assert set(found) == {"request", "enqueue traced:high", "process traced:high", "inside the task"}
    request, enqueue = found["request"], found["enqueue traced:high"]
    run, inner = found["process traced:high"], found["inside the task"]
    assert {s.context.trace_id for s in found.values()} == {request.context.trace_id}
    assert enqueue.parent.span_id == request.context.span_id
    assert run.parent.span_id == enqueue.context.span_id
    assert inner.parent.span_id == run.context.span_id
    assert (enqueue.kind, run.kind) == (SpanKind.PRODUCER, SpanKind.CONSUMER)
    common = {"messaging.system": "tovik", "messaging.destination.name": "traced:high",
              "messaging.message.id": job.id, "messaging.tovik.task.name": "double"}
    assert dict(enqueue.attributes) == {**common, "messaging.operation.type": "create",
                                        "messaging.operation.name": "enqueue"}
    assert dict(run.attributes) == {**common, "messaging.operation.type": "process",
                                    "messaging.operation.name": "process", "messaging.tovik.message.retry_count": 0}
    assert run.status.status_code == StatusCode.OK


async def test_failed_runs_record_their_exception_under_the_one_enqueue(redis_url, spans):
    queue = tovik.Queue("traced", url=redis_url)
    instrument(queue, tracer_provider=spans.provider)

    @queue.task(name="broken", retries=1, backoff=0.01)
    async def broken() -> None:
        raise ValueError("broken")

    job = await broken.enqueue()
    async with running_worker(queue):
        with pytest.raises(tovik.TaskFailed):
            await job.result(timeout=10)

    [enqueue] = [s for s in spans.get_finished_spans() if s.kind == SpanKind.PRODUCER]
    runs = sorted((s for s in spans.get_finished_spans() if s.kind == SpanKind.CONSUMER),
                  key=lambda s: s.attributes["messaging.tovik.message.retry_count"])
    assert [s.attributes["messaging.tovik.message.retry_count"] for s in runs] == [0, 1]
    for run in runs:
        assert run.parent.span_id == enqueue.context.span_id
        assert (run.status.status_code, run.status.description) == (StatusCode.ERROR, "ValueError: broken")
        assert run.attributes["error.type"] == "ValueError"
        [event] = run.events
        assert (event.name, event.attributes["exception.type"]) == ("exception", "ValueError")


async def test_the_trace_crosses_into_a_worker_process(redis_url, spans, tmp_path):
    queue = build(redis_url, spans.provider)
    with spans.provider.get_tracer("test").start_as_current_span("request"):
        job = await queue.tasks["greet"].enqueue("world")

    spans_file = tmp_path / "worker-spans.jsonl"
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(TOVIK_URL=redis_url, OTEL_SPANS_FILE=str(spans_file))
    worker = subprocess.run([sys.executable, "-m", "tovik", "worker", "otel_app:queue", "--burst"], cwd=HERE,
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=scaled(60))
    assert worker.returncode == 0, worker.stderr
    assert await job.result(timeout=5) == "hello world"

    here = by_name(spans.get_finished_spans())
    there = {s["name"]: s for s in map(json.loads, spans_file.read_text().splitlines())}
    assert set(there) == {"process otel:default", "greeting"}
    request, enqueue, run = here["request"], here["enqueue otel:default"], there["process otel:default"]
    trace_id = f"0x{request.context.trace_id:032x}"
    assert run["context"]["trace_id"] == there["greeting"]["context"]["trace_id"] == trace_id
    assert run["parent_id"] == f"0x{enqueue.context.span_id:016x}"
    assert there["greeting"]["parent_id"] == run["context"]["span_id"]
    assert (run["kind"], run["status"]["status_code"]) == ("SpanKind.CONSUMER", "OK")
    assert run["attributes"]["messaging.message.id"] == job.id
