"""The application that the tracing test runs in a `tovik worker` process
(`otel_app:queue` from the tests' directory). Its spans go, one JSON object
a line, to the file named by OTEL_SPANS_FILE; the test builds its own handle
on the same tasks with `build(url)`."""

from __future__ import annotations

import os
from collections.abc import Sequence

from opentelemetry import trace
from opentelemetry.sdk.trace import ReadableSpan, TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor, SpanExporter, SpanExportResult

import tovik
from tovik.contrib.opentelemetry import instrument


class FileExporter(SpanExporter):
    def __init__(self, path: str) -> None:
        self.path = path

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        with open(self.path, "a") as out:
            for span in spans:
                out.write(span.to_json(indent=None) + "\n")
        return SpanExportResult.SUCCESS


def build(url: str | None = None, provider: TracerProvider | None = None) -> tovik.Queue:
    queue = tovik.Queue("otel", url=url)
    tracer = (provider or trace.get_tracer_provider()).get_tracer("otel_app")

    @queue.task(name="greet")
    async def greet(name: str) -> str:
        with tracer.start_as_current_span("greeting"):
            return f"hello {name}"

    instrument(queue, tracer_provider=provider)
    return queue


def _worker_provider() -> TracerProvider | None:
    path = os.environ.get("OTEL_SPANS_FILE")
    if path is None:
        return None
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(FileExporter(path)))
    return provider


queue = build(provider=_worker_provider())
