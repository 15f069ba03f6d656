"""Enqueues made in the same turn of an event loop leave as one batch.

A web handler that enqueues one job pays one round trip, as before; a
producer that starts many enqueues at once (asyncio.gather, a TaskGroup, many
requests served together) sends them as a single staging call per thousand
instead of one script call each, which is most of what an enqueue costs the
client, the server and the wire. The batch is flushed by a callback at the
end of the loop turn, so nothing waits for a timer."""

from __future__ import annotations

import asyncio
import copy
import weakref
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from tovik._runtime import QueueRuntime

# The job's fields, and its run limits descriptor when it has one.
Item = tuple[str, bytes, str, int, int, int, bool] | tuple[str, bytes, str, int, int, int, bool, str]

# The staging call takes at most this many tasks per script call; a larger
# batch would become several calls that succeed or fail one by one.
_MAX_BATCH = 1000


class _LoopBatch:
    """The enqueues waiting to go out on one event loop."""

    # No reference to the loop itself: the batch is the value of a weak
    # mapping keyed by the loop, and would keep its key alive.
    __slots__ = ("_runtime", "_items", "_waiters", "_scheduled")

    def __init__(self, runtime: QueueRuntime) -> None:
        self._runtime = runtime
        self._items: list[Item] = []
        self._waiters: list[asyncio.Future[bool]] = []
        self._scheduled = False

    def add(self, loop: asyncio.AbstractEventLoop, item: Item) -> asyncio.Future[bool]:
        waiter = loop.create_future()
        self._items.append(item)
        self._waiters.append(waiter)
        if len(self._items) >= _MAX_BATCH:
            self._flush()
        elif not self._scheduled:
            self._scheduled = True
            loop.call_soon(self._flush)
        return waiter

    def _flush(self) -> None:
        self._scheduled = False
        items, waiters = self._items, self._waiters
        if not items:
            return
        self._items, self._waiters = [], []
        # A caller cancelled before its job left has not enqueued it.
        if any(w.done() for w in waiters):
            kept = [(i, w) for i, w in zip(items, waiters) if not w.done()]
            if not kept:
                return
            items = [i for i, _ in kept]
            waiters = [w for _, w in kept]
        if not self._send(items, waiters) and len(items) > 1:
            # The core refused the batch before sending anything (a value
            # out of its range): sent one by one, only the culprit fails.
            for item, waiter in zip(items, waiters):
                self._send([item], [waiter])

    def _send(self, items: list[Item], waiters: list[asyncio.Future[bool]]) -> bool:
        try:
            staging = self._runtime.core.enqueue_many(items)
        except Exception as e:
            if len(items) == 1:
                _fail(waiters, e)
            return False
        staging.add_done_callback(_delivery(waiters))
        return True


def _delivery(waiters: list[asyncio.Future[bool]]) -> Callable[[asyncio.Future[list[bool]]], None]:
    def deliver(staging: asyncio.Future[list[bool]]) -> None:
        if staging.cancelled():
            for w in waiters:
                w.cancel()
            return
        error = staging.exception()
        if error is not None:
            _fail(waiters, error)
            return
        for w, staged in zip(waiters, staging.result()):
            if not w.done():
                w.set_result(staged)

    return deliver


def _fail(waiters: list[asyncio.Future[bool]], error: BaseException) -> None:
    for w in waiters:
        if not w.done():
            # One exception object per caller: each raise writes its own
            # traceback into the object it raises.
            w.set_exception(copy.copy(error) if len(waiters) > 1 else error)


class EnqueueBatcher:
    """Per queue: one pending batch for each event loop that enqueues."""

    __slots__ = ("_runtime", "_last", "_batches", "_pinned")

    def __init__(self, runtime: QueueRuntime) -> None:
        self._runtime = runtime
        # The loop seen last and its batch, checked before the mapping:
        # almost every program enqueues from one loop.
        self._last: tuple[Any, _LoopBatch | None] = (None, None)
        self._batches: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, _LoopBatch] = (
            weakref.WeakKeyDictionary()
        )
        self._pinned: dict[asyncio.AbstractEventLoop, _LoopBatch] = {}

    def submit(self, item: Item) -> asyncio.Future[bool]:
        """Queues one item for the running loop's next batch; the future
        resolves to True when it was staged, False when its id exists."""
        loop = asyncio.get_running_loop()
        last_loop, batch = self._last
        if last_loop is not loop or batch is None:
            batch = self._batch_of(loop)
            self._last = (loop, batch)
        return batch.add(loop, item)

    def _batch_of(self, loop: asyncio.AbstractEventLoop) -> _LoopBatch:
        try:
            batch = self._batches.get(loop)
            if batch is None:
                batch = self._batches[loop] = _LoopBatch(self._runtime)
            return batch
        except TypeError:
            # A loop that cannot be weakly referenced keeps its batch for good.
            batch = self._pinned.get(loop)
            if batch is None:
                batch = self._pinned[loop] = _LoopBatch(self._runtime)
            return batch
