"""A tour of Tovik's core: enqueue a mix of tasks, work them, and report.

    python examples/demo.py [redis://host:port/db]

Without a URL it starts a private redis-server on a free port and stops it
afterwards.
"""

from __future__ import annotations

import asyncio
import random
import sys
import time

import tovik  # noqa: E402
from tovik.testing import RedisServer  # noqa: E402

LANES = ["high", "default", "low"]
# Outcome codes the task callback returns.
DONE, FAILED, RETRY, DEAD, ABORTED = 0, 1, 2, 3, 4


def table(rows: list[tuple], headers: tuple) -> str:
    cells = [tuple(str(c) for c in headers)] + [tuple(str(c) for c in r) for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(headers))]
    line = "  ".join("-" * w for w in widths)
    out = ["  ".join(c.ljust(w) for c, w in zip(cells[0], widths)), line]
    out += ["  ".join(c.ljust(w) for c, w in zip(r, widths)) for r in cells[1:]]
    return "\n".join(out)


async def callback(task_id: str, payload: bytes, tries: int, aborted: bool):
    kind = payload.split(b":", 1)[0]
    if aborted:
        return (ABORTED, b"aborted by the demo", 0, "abortable")
    if kind == b"flaky" and tries < 3:
        return (RETRY, b"not yet", 50, "flaky")  # retry after 50 ms
    if kind == b"doomed":
        return (DEAD, b"gave up", 0, "doomed")
    if kind == b"failing":
        return (FAILED, b"boom", 0, "failing")
    await asyncio.sleep(random.random() * 0.002)  # a little I/O
    return (DONE, b"ok:" + payload, 0, kind.decode())


async def tour(url: str) -> None:
    core = tovik.TovikCore({
        "redis_url": url, "queue_name": "demo", "priorities": LANES,
        "weights": {"high": 5, "default": 3, "low": 1},
        "concurrency": 64, "poll_block_ms": 100, "idle_timeout_ms": 5000,
    })
    await core.purge()
    print("settings:")
    for name in ("worker_id", "concurrency", "prefetch", "idle_timeout_ms", "poll_block_ms", "result_ttl_ms"):
        print(f"  {name:16} {getattr(core, name)!r}")

    items = []
    for i in range(20_000):
        lane = LANES[i % 3]
        items.append((f"job-{i}", b"work:%d" % i, lane, 0, 0, 0, True))
    for i in range(200):
        items.append((f"later-{i}", b"later:%d" % i, "low", 200 + i, 0, 0, True))  # delayed
    for i in range(100):
        items.append((f"flaky-{i}", b"flaky:%d" % i, "default", 0, 0, 0, True))
    for i in range(20):
        items.append((f"doomed-{i}", b"doomed:%d" % i, "high", 0, 0, 0, True))
        items.append((f"failing-{i}", b"failing:%d" % i, "high", 0, 0, 0, True))
    items.append(("abort-me", b"abortable:1", "low", 0, 0, 0, True))
    started = time.perf_counter()
    staged = await core.enqueue_many(items)
    enqueue_s = time.perf_counter() - started
    await core.abort("abort-me", b"aborted before it ran")
    print(f"\nenqueued {sum(staged)} tasks in {enqueue_s:.3f}s ({sum(staged) / enqueue_s:,.0f} tasks/s)")

    ov = await core.overview()
    print("\nbefore the worker runs:")
    print(table(ov["lanes"], ("lane", "length", "pending", "scheduled", "next_due")))

    async def stop_when_drained():
        # Like burst mode, but it also waits for delayed tasks and retries.
        while await core.queue_size() > 0:
            await asyncio.sleep(0.05)
        core.stop()

    started = time.perf_counter()
    await asyncio.gather(core.run(callback, info="demo worker"), stop_when_drained())
    work_s = time.perf_counter() - started
    ran = sum(m[2] + m[3] + m[4] + m[5] for m in core.metrics())
    print(f"\nworker ran {ran} executions in {work_s:.2f}s ({ran / work_s:,.0f} per second)")

    ov = await core.overview()
    print("\nafter:")
    print(table(ov["lanes"], ("lane", "length", "pending", "scheduled", "next_due")))
    print(f"dead tasks: {ov['dead']}   running: {len(ov['running'])}   live workers: {ov['workers']}")
    print("aborted task status:", await core.status("abort-me"), await core.result("abort-me"))
    print("a dead task:", (await core.dead_list(1))[0][:4])

    rows = []
    for name, lane, done, retried, failed, aborted, duration, wait in core.metrics():
        count, total = duration[2], duration[1]
        p = lambda h, q: next((b for b, c in h[0] if c >= q * h[2]), float("inf"))  # noqa: E731
        rows.append((name or "-", lane, done, retried, failed, aborted,
                     f"{total / count * 1000:.2f}" if count else "-",
                     f"<={p(wait, 0.5)}" if wait[2] else "-"))
    print("\nmetrics:")
    print(table(rows, ("task", "lane", "done", "retried", "failed", "aborted", "avg run ms", "p50 wait s")))


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(tour(sys.argv[1]))
        return
    with RedisServer() as server:
        print(f"started a private redis-server on port {server.port}")
        asyncio.run(tour(server.url))


if __name__ == "__main__":
    main()
