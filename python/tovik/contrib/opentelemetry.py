"""Tracing with OpenTelemetry (``pip install tovik[otel]``).

``instrument(queue)`` makes every enqueue of the queue's jobs a PRODUCER
span whose context travels in the job's headers (under the names of the
global propagator, W3C ``traceparent`` by default), and every run of a job a
CONSUMER span whose parent is that context: the request that enqueued a
job, the enqueue and each of its runs share one trace. Spans carry the
attributes of OpenTelemetry's messaging conventions.
"""

from __future__ import annotations

import weakref
from typing import TYPE_CHECKING, Any

from opentelemetry import propagate, trace
from opentelemetry.trace import SpanKind, Status, StatusCode, Tracer, TracerProvider

from tovik._context import JobContext
from tovik._headers import OutgoingJob
from tovik._middleware import CallNext

if TYPE_CHECKING:
    from tovik import Queue

__all__ = ["SYSTEM", "instrument"]

#: `messaging.system` of every span
SYSTEM = "tovik"

# Tovik's own attributes, named as the conventions name a system's own.
TASK_NAME = "messaging.tovik.task.name"
RETRY_COUNT = "messaging.tovik.message.retry_count"

_instrumented: weakref.WeakSet[Any] = weakref.WeakSet()


def instrument(queue: Queue, *, tracer_provider: TracerProvider | None = None) -> None:
    """Trace the enqueues and runs of `queue`'s jobs, with spans from
    `tracer_provider` (the global one when None). Call it where the queue
    is declared, so that the producers and the workers both have it; a
    second call for the same queue does nothing."""
    runtime = queue.runtime
    if runtime in _instrumented:
        return
    tracer = trace.get_tracer(__name__, tracer_provider=tracer_provider)
    queue.on_enqueue(_Enqueue(tracer, queue.name))
    queue.middleware(_Run(tracer, queue.name))
    _instrumented.add(runtime)


def _attributes(queue: str, lane: str, operation: str, kind: str, job_id: str, task: str) -> dict[str, Any]:
    return {
        "messaging.system": SYSTEM,
        "messaging.operation.type": kind,
        "messaging.operation.name": operation,
        "messaging.destination.name": f"{queue}:{lane}",
        "messaging.message.id": job_id,
        TASK_NAME: task,
    }


class _Enqueue:
    """The enqueue hook: a span for the job's creation, its context put
    into the headers. The enqueue itself goes out with others in one
    batch, so the span is that of the message's creation (the conventions'
    "create" operation), not of the network round trip."""

    def __init__(self, tracer: Tracer, queue: str) -> None:
        self._tracer = tracer
        self._queue = queue

    def __call__(self, job: OutgoingJob) -> None:
        attributes = _attributes(self._queue, job.lane, "enqueue", "create", job.id, job.task)
        name = f"enqueue {attributes['messaging.destination.name']}"
        with self._tracer.start_as_current_span(name, kind=SpanKind.PRODUCER, attributes=attributes):
            propagate.inject(job.headers)


class _Run:
    """The middleware: a span around each run, child of the enqueue's."""

    def __init__(self, tracer: Tracer, queue: str) -> None:
        self._tracer = tracer
        self._queue = queue

    async def __call__(self, job: JobContext, call_next: CallNext) -> Any:
        attributes = _attributes(self._queue, job.lane, "process", "process", job.id, job.task)
        attributes[RETRY_COUNT] = job.tries - 1
        name = f"process {attributes['messaging.destination.name']}"
        parent = propagate.extract(job.headers)
        with self._tracer.start_as_current_span(
            name, context=parent, kind=SpanKind.CONSUMER, attributes=attributes,
            record_exception=False, set_status_on_exception=False,
        ) as span:
            try:
                result = await call_next()
            except BaseException as e:
                # Whatever ended the run (a retry asked for, an abort or a
                # shutdown included) is recorded: it did not complete.
                span.record_exception(e)
                span.set_attribute("error.type", type(e).__qualname__)
                span.set_status(Status(StatusCode.ERROR, f"{type(e).__name__}: {e}"))
                raise
            span.set_status(Status(StatusCode.OK))
            return result
