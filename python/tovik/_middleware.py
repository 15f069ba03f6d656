"""Job middleware: code that runs around every job's execution in the
worker, for error reporting, tracing or a resource per job."""

from __future__ import annotations

import functools
import inspect
from collections.abc import Awaitable, Callable, Sequence
from typing import Any

from tovik._context import JobContext

#: `call_next()` runs the rest of the chain and at its end the task
CallNext = Callable[[], Awaitable[Any]]
Middleware = Callable[[JobContext, CallNext], Awaitable[Any]]
Chain = Callable[[JobContext, CallNext], Awaitable[Any]]


def check_middleware(middleware: object) -> Middleware:
    """What `Queue.middleware` registers: an async function, or an object
    whose ``__call__`` is async; a class is made into an instance."""
    if isinstance(middleware, type):
        cls = middleware
        try:
            middleware = cls()
        except TypeError as e:
            raise TypeError(
                f"middleware class {cls.__qualname__} must be made with no arguments: {e}; "
                "register an instance instead"
            ) from None
    if not callable(middleware) or not (
        inspect.iscoroutinefunction(middleware)
        or inspect.iscoroutinefunction(getattr(middleware, "__call__", None))
    ):
        raise TypeError(
            f"middleware must be an async function (job, call_next) or an object with an async __call__, "
            f"got {middleware!r}"
        )
    checked: Middleware = middleware
    return checked


def build_chain(middleware: Sequence[Middleware]) -> Chain | None:
    """One callable that runs a job through every middleware, the first
    declared outermost; None when there is none, so that the worker calls
    the task directly."""
    if not middleware:
        return None
    layers = tuple(reversed(middleware))

    async def run(job: JobContext, call: CallNext) -> Any:
        for layer in layers:
            call = functools.partial(layer, job, call)
        return await call()

    return run
