"""Prometheus metrics of a worker process: `tovik worker --metrics-port`.

Job counters and histograms come from the native core's in-process metrics,
read when Prometheus scrapes; queue gauges come from the queue's overview,
sampled by a task on the worker's event loop so that a scrape never waits
for Redis. Needs the optional dependency: ``pip install tovik[prometheus]``.
"""

from __future__ import annotations

import asyncio
import logging
import threading
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

from prometheus_client import start_http_server
from prometheus_client.core import CollectorRegistry, CounterMetricFamily, GaugeMetricFamily, HistogramMetricFamily
from prometheus_client.registry import Collector

from tovik._core import TovikCore, TovikError
from tovik._supervised import Supervised

if TYPE_CHECKING:
    from tovik._queue import Queue
    from tovik._runtime import QueueRuntime

log = logging.getLogger("tovik.metrics")

_Key = tuple[str, str]
_COUNTERS = ("done", "retried", "failed", "aborted")
#: stuck task threads, and whether each background task is up
Health = tuple[int, dict[str, bool]]


class _Totals:
    """What cores that a worker has retired counted, so that counters keep
    rising across the worker's restarts (each restart has a fresh core)."""

    def __init__(self) -> None:
        self.counts: dict[_Key, list[int]] = {}
        self.histograms: dict[_Key, list[tuple[list[int], float, int]]] = {}
        self.bounds: list[float] = []

    def add(self, records: list[Any]) -> None:
        for task, lane, done, retried, failed, aborted, run, wait in records:
            key = (task, lane)
            counts = self.counts.setdefault(key, [0, 0, 0, 0])
            for i, n in enumerate((done, retried, failed, aborted)):
                counts[i] += n
            previous = self.histograms.get(key)
            merged = []
            for j, (pairs, total, count) in enumerate((run, wait)):
                self.bounds = [bound for bound, _ in pairs]
                cumulative = [n for _, n in pairs]
                if previous is not None:
                    old_cumulative, old_total, old_count = previous[j]
                    cumulative = [a + b for a, b in zip(cumulative, old_cumulative)]
                    total, count = total + old_total, count + old_count
                merged.append((cumulative, total, count))
            self.histograms[key] = merged


class WorkerCollector(Collector):
    """Collects for one queue's worker in this process."""

    def __init__(self, queue: Queue, health: Callable[[], Health] = lambda: (0, {})) -> None:
        self._queue = queue
        self._health = health
        self._lock = threading.Lock()
        self._retired = _Totals()
        self._current: TovikCore | None = None
        #: the last overview, or None while Redis does not answer
        self._facts: dict[str, Any] | None = None

    def track(self, core: TovikCore | None) -> None:
        """Called from the loop with the worker's current core."""
        if core is None or core is self._current:
            return
        with self._lock:
            if self._current is not None:
                self._retired.add(self._current.metrics())
            self._current = core

    def set_facts(self, facts: dict[str, Any] | None) -> None:
        self._facts = facts

    def _totals(self) -> _Totals:
        totals = _Totals()
        with self._lock:
            totals.counts = {k: list(v) for k, v in self._retired.counts.items()}
            totals.histograms = dict(self._retired.histograms)
            totals.bounds = self._retired.bounds
            if self._current is not None:
                totals.add(self._current.metrics())
        return totals

    def collect(self) -> Iterator[Any]:
        name = self._queue.name
        totals = self._totals()
        labels = ["queue", "task", "lane"]
        for i, counter in enumerate(_COUNTERS):
            family = CounterMetricFamily(f"tovik_jobs_{counter}", f"Jobs that ended {counter} in this process.",
                                         labels=labels)
            for (task, lane), counts in sorted(totals.counts.items()):
                family.add_metric([name, task, lane], counts[i])
            yield family
        for j, (metric, text) in enumerate((("tovik_job_run_seconds", "Run time of one try of a job."),
                                            ("tovik_job_wait_seconds", "Time from enqueue to pickup."))):
            histogram = HistogramMetricFamily(metric, text, labels=labels)
            for (task, lane), histograms in sorted(totals.histograms.items()):
                cumulative, total, count = histograms[j]
                buckets: list[tuple[str, float]] = [(_le(b), n) for b, n in zip(totals.bounds, cumulative)]
                histogram.add_metric([name, task, lane], buckets + [("+Inf", count)], total)
            yield histogram
        yield from self._gauges(name)

    def _gauges(self, name: str) -> Iterator[Any]:
        stuck, background = self._health()
        threads = GaugeMetricFamily("tovik_stuck_threads",
                                    "Task threads still running a call the worker gave up on.", labels=["queue"])
        threads.add_metric([name], stuck)
        yield threads
        tasks = GaugeMetricFamily("tovik_background_task_up", "Whether a background task of the worker is up.",
                                  labels=["queue", "task"])
        for task, up in sorted(background.items()):
            tasks.add_metric([name, task], 1 if up else 0)
        yield tasks
        facts = self._facts
        redis_up = GaugeMetricFamily("tovik_redis_up", "Whether the last sample of the queue reached Redis.",
                                     labels=["queue"])
        redis_up.add_metric([name], 0 if facts is None else 1)
        yield redis_up
        if facts is None:
            return
        for field, index, text in (("length", 1, "Entries in the lane's stream, taken or not."),
                                   ("pending", 2, "Jobs taken by a worker and not finished."),
                                   ("scheduled", 3, "Delayed jobs, retries included.")):
            family = GaugeMetricFamily(f"tovik_queue_{field}", text, labels=["queue", "lane"])
            for lane in facts["lanes"]:
                family.add_metric([name, lane[0]], lane[index])
            yield family
        dead = GaugeMetricFamily("tovik_queue_dead", "Dead-lettered jobs.", labels=["queue"])
        dead.add_metric([name], facts["dead"])
        yield dead
        workers = GaugeMetricFamily("tovik_workers_live", "Workers with a live heartbeat.", labels=["queue"])
        workers.add_metric([name], len(facts["workers"]))
        yield workers


def _le(bound: float) -> str:
    return repr(float(bound))


async def sample(runtime: QueueRuntime, collector: WorkerCollector, interval_s: float) -> None:
    """Runs until cancelled: follows the worker's core closely (a retired
    core's counts must be taken before it goes), the overview every
    `interval_s`."""
    loop = asyncio.get_running_loop()
    next_sample = loop.time()
    while True:
        worker = runtime.worker
        collector.track(None if worker is None else worker.core)
        if loop.time() >= next_sample:
            next_sample = loop.time() + interval_s
            try:
                # The gauges need no running job's payload.
                overview = runtime.core.overview(running_limit=0)
                collector.set_facts(await asyncio.wait_for(overview, max(interval_s, 1.0)))
            except (TovikError, TimeoutError) as e:
                log.debug("queue sample failed: %s", e)
                collector.set_facts(None)
        await asyncio.sleep(0.2)


class MetricsServer:
    """The /metrics endpoint of one worker process, on its own thread."""

    def __init__(self, queue: Queue, port: int, host: str = "127.0.0.1", interval_s: float = 5.0) -> None:
        self.queue = queue
        self._runtime = queue.runtime
        self.collector = WorkerCollector(queue, self._health)
        self.registry = CollectorRegistry(auto_describe=False)
        self.registry.register(self.collector)
        self._port = port
        self._host = host
        self._interval_s = interval_s
        self._server: Any = None
        self._sampler: Supervised | None = None

    async def __aenter__(self) -> MetricsServer:
        server, _thread = start_http_server(self._port, self._host, registry=self.registry)
        self._server = server
        self._sampler = Supervised("metrics-sampler", lambda: sample(self._runtime, self.collector, self._interval_s),
                                   logger=log)
        self._sampler.start()
        log.info("metrics for queue %r on http://%s:%d/metrics", self.queue.name, self._host, self._port)
        return self

    def _health(self) -> Health:
        """Read on the scrape's thread: plain values only."""
        worker = self._runtime.worker
        background = {} if worker is None else worker.background()
        if self._sampler is not None:
            background[self._sampler.name] = self._sampler.up
        return (0 if worker is None else worker.stuck_threads), background

    async def __aexit__(self, *exc: object) -> None:
        if self._sampler is not None:
            await self._sampler.stop()
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
