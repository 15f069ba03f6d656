"""Enqueues started together leave as one staging call; each caller still
gets its own answer, cancellation and error."""

import asyncio
import concurrent.futures
import gc

import pytest

import tovik
from tovik.testing import run_burst


def script_calls(r) -> int:
    stats = r.info("commandstats")
    return sum(stats.get(f"cmdstat_{name}", {}).get("calls", 0) for name in ("evalsha", "eval"))


@pytest.fixture
def queue(redis_url):
    return tovik.Queue("batch", url=redis_url)


@pytest.fixture
def echo(queue):
    @queue.task(name="echo")
    async def echo(n: int) -> int:
        return n

    return echo


async def test_gathered_enqueues_share_one_call_and_keep_their_own_answers(queue, echo, r):
    await echo.enqueue(-1)  # scripts loaded, connection open
    before = script_calls(r)
    jobs = await asyncio.gather(
        *(echo.enqueue(i) for i in range(300)),
        echo.options(id="same").enqueue(1000),
        echo.options(id="same").enqueue(1001),
    )
    assert script_calls(r) - before == 1
    assert [j.enqueued for j in jobs[-2:]] == [True, False]
    assert len({j.id for j in jobs[:300]}) == 300
    await run_burst(queue, concurrency=16)
    assert [await j.result(timeout=5) for j in jobs[:300]] == list(range(300))
    assert await jobs[-1].result(timeout=5) == 1000


async def test_more_than_a_thousand_at_once_are_all_staged(queue, echo, r):
    jobs = await asyncio.gather(*(echo.enqueue(i) for i in range(2500)))
    assert all(j.enqueued for j in jobs)
    assert r.xlen("tovik:batch:queues:default") == 2500


async def test_a_caller_cancelled_before_the_batch_left_enqueues_nothing(queue, echo, r):
    kept = asyncio.ensure_future(echo.options(id="kept").enqueue(1))
    dropped = asyncio.ensure_future(echo.options(id="dropped").enqueue(2))
    await asyncio.sleep(0)  # both have joined the batch, which has not left yet
    dropped.cancel()
    assert (await kept).enqueued
    with pytest.raises(asyncio.CancelledError):
        await dropped
    assert await queue.job("dropped").status() == tovik.Status.NOT_FOUND
    assert await queue.job("kept").status() == tovik.Status.QUEUED


async def test_a_failed_batch_fails_every_caller_with_its_own_error(own_redis):
    queue = tovik.Queue("down", url=own_redis.url)

    @queue.task(name="t")
    async def t(n: int) -> None:
        return None

    results = await asyncio.gather(*(t.enqueue(i) for i in range(3)), return_exceptions=True)
    assert all(isinstance(e, tovik.BrokerError) for e in results)
    assert len({id(e) for e in results}) == 3
    own_redis.start()
    jobs = await asyncio.gather(*(t.enqueue(i) for i in range(3)))
    assert all(j.enqueued for j in jobs)


def test_enqueues_from_loops_in_several_threads(redis_url):
    queue = tovik.Queue("threads", url=redis_url)

    @queue.task(name="t")
    def t(n: int) -> int:
        return n

    async def produce(base: int) -> list[tovik.Job[int]]:
        return list(await asyncio.gather(*(t.enqueue(base + i) for i in range(50))))

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        batches = list(pool.map(lambda b: asyncio.run(produce(b)), range(0, 400, 50)))
    assert sum(j.enqueued for batch in batches for j in batch) == 400
    assert t.enqueue_sync(7).enqueued
    # Finished loops are not kept alive by their batches (the last one seen
    # may be).
    gc.collect()
    assert len(queue.runtime.batcher._batches) <= 1


async def test_an_item_the_core_refuses_fails_alone(queue, echo):
    # Tasks check their options first; this item comes past them to show
    # that one bad item does not sink the batch it joined.
    bad = queue.runtime.batcher.submit(("bad\ud800", b"{}", "default", 0, 0, 0, True))
    results = await asyncio.gather(echo.enqueue(1), bad, echo.enqueue(3), return_exceptions=True)
    assert isinstance(results[1], ValueError) and "utf-8" in str(results[1])
    assert [j.enqueued for j in (results[0], results[2])] == [True, True]
