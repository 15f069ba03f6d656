"""dramatiq with its Redis broker: one worker process of many threads, and
the Results middleware on a Redis backend when results are read."""

from __future__ import annotations

import sys
import time
from pathlib import Path

import dramatiq
from dramatiq.brokers.redis import RedisBroker
from dramatiq.results import Results
from dramatiq.results.backends import RedisBackend

from bench_common import REDIS_URL, RESULTS, SLEEP_S, noop_body, tracker

SINGLE_HOW = "actor.send(), one call after another"
RESULT_HOW = "Message.get_result(block=True)"

broker = RedisBroker(url=REDIS_URL)
backend = None
if RESULTS:
    backend = RedisBackend(url=REDIS_URL)
    broker.add_middleware(Results(backend=backend))
dramatiq.set_broker(broker)
_opts = {"queue_name": "bench", "max_retries": 0}


@dramatiq.actor(actor_name="noop", **_opts)
def noop() -> None:
    noop_body()


@dramatiq.actor(actor_name="sleep", **_opts)
def sleep() -> None:
    tracker.begin()
    time.sleep(SLEEP_S)
    tracker.end()


@dramatiq.actor(actor_name="stamp", **_opts, **({"store_results": True} if RESULTS else {}))
def stamp() -> float:
    return time.time()


TASKS = {"noop": noop, "sleep": sleep, "stamp": stamp}


def versions() -> dict:
    from importlib.metadata import version
    return {"dramatiq": version("dramatiq"), "redis-py": version("redis"), "hiredis": version("hiredis")}


def enqueue_single(n: int, group: int) -> float:
    t0 = time.perf_counter()
    for _ in range(n):
        noop.send()
    return time.perf_counter() - t0


def enqueue_batch(n: int, chunk: int):
    return None  # dramatiq enqueues one message per call (group() sends them one by one too)


def prequeue(kind: str, n: int) -> None:
    task = TASKS[kind]
    for _ in range(n):
        task.send()


def worker_argv(concurrency: int, kind: str) -> list[str]:
    return [str(Path(sys.executable).with_name("dramatiq")), "dramatiq_driver",
            "--processes", "1", "--threads", str(concurrency), "--path", str(Path(__file__).parent)]


def latency(m: int, warmup: int, gap_s: float) -> list[tuple[float, float, float]]:
    samples = []
    for i in range(warmup + m):
        t0 = time.time()
        msg = stamp.send()
        started = msg.get_result(backend=backend, block=True, timeout=60_000 if i == 0 else 10_000)
        t1 = time.time()
        if i >= warmup:
            samples.append((t0, started, t1))
        if gap_s:
            time.sleep(gap_s)
    return samples
