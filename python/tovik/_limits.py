"""Run limits of a task: a rate limit that holds across every worker, and a
concurrency key that lets at most `max_concurrency` jobs with the same key
run at once.

The workers enforce them at pickup, on the server, before a try is counted
(src/scripts/limits.lua): a job over a limit does not start and waits in
the limit's line until it frees. What the server needs is written with the
job when it is enqueued, as a small JSON descriptor (docs/wire-format.md,
"Run limits"); a task without limits writes none and pays nothing."""

from __future__ import annotations

import inspect
import json
import math
import re
from collections.abc import Callable
from datetime import timedelta
from typing import Any

RateLimit = str | tuple[int, timedelta | float]
ConcurrencyKey = str | Callable[..., object]

_UNITS_MS = {"s": 1000, "m": 60_000, "h": 3_600_000}
_RATE = re.compile(r"^\s*(\d+)\s*/\s*(\d*)\s*([smh])\s*$")
# A count or window beyond these is surely a mistake, and keeps the
# server's arithmetic exact.
_MAX_COUNT = 10**9
_MAX_WINDOW_MS = 366 * 86_400_000


def parse_rate_limit(value: RateLimit) -> tuple[int, int]:
    """(count, window in ms) of ``"100/s"``, ``"5/m"``, ``"1000/h"``,
    ``"10/30s"`` or ``(count, timedelta or seconds)``."""
    if isinstance(value, str):
        m = _RATE.match(value)
        if m is None:
            raise ValueError(f"rate_limit must read like '100/s', '5/m', '1000/h' or '10/30s', got {value!r}")
        count = int(m.group(1))
        window_ms = int(m.group(2) or 1) * _UNITS_MS[m.group(3)]
    elif isinstance(value, tuple) and len(value) == 2:
        count, window = value
        if not isinstance(count, int) or isinstance(count, bool):
            raise TypeError(f"rate_limit's count must be an int, got {count!r}")
        if isinstance(window, timedelta):
            seconds = window.total_seconds()
        elif isinstance(window, (int, float)) and not isinstance(window, bool):
            seconds = float(window)
        else:
            raise TypeError(f"rate_limit's window must be a timedelta or seconds, got {window!r}")
        if not math.isfinite(seconds) or seconds <= 0:
            raise ValueError(f"rate_limit's window must be a positive time, got {window!r}")
        window_ms = max(1, round(seconds * 1000))
    else:
        raise TypeError(f"rate_limit must be a str like '100/s' or a (count, window) tuple, got {value!r}")
    if not 1 <= count <= _MAX_COUNT:
        raise ValueError(f"rate_limit's count must be from 1 to {_MAX_COUNT}, got {count}")
    if window_ms > _MAX_WINDOW_MS:
        raise ValueError(f"rate_limit's window must be at most a year, got {window_ms} ms")
    return count, window_ms


class RunLimits:
    """A task's limits, checked at declaration; `descriptor` is what one
    job of it stores."""

    __slots__ = ("task_name", "rate", "key", "max_concurrency", "_signature", "_head", "_tail", "_position",
                 "_default")

    def __init__(
        self,
        fn: Callable[..., Any],
        task_name: str,
        *,
        rate_limit: RateLimit | None,
        concurrency_key: ConcurrencyKey | None,
        max_concurrency: int | None,
    ) -> None:
        self.task_name = task_name
        self.rate = None if rate_limit is None else parse_rate_limit(rate_limit)
        if max_concurrency is not None and (
            not isinstance(max_concurrency, int) or isinstance(max_concurrency, bool) or max_concurrency < 1
        ):
            raise ValueError(f"max_concurrency must be an int of 1 or more, got {max_concurrency!r}")
        if concurrency_key is None:
            if max_concurrency is not None:
                raise TypeError("max_concurrency needs a concurrency_key (a parameter's name or a function)")
        elif isinstance(concurrency_key, str):
            if concurrency_key not in inspect.signature(fn).parameters:
                raise ValueError(f"concurrency_key {concurrency_key!r} is not a parameter of {task_name}")
        elif not callable(concurrency_key):
            raise TypeError(f"concurrency_key must be a parameter's name or a function, got {concurrency_key!r}")
        self.key = concurrency_key
        self.max_concurrency = 1 if max_concurrency is None else max_concurrency
        self._signature = inspect.signature(fn) if isinstance(concurrency_key, str) else None
        # A parameter that can be passed by position is read from the call
        # without binding it; anything else binds through the signature.
        self._position: int | None = None
        self._default: Any = inspect.Parameter.empty
        if self._signature is not None:
            params = list(self._signature.parameters.values())
            param = self._signature.parameters[str(concurrency_key)]
            if param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD:
                self._position = params.index(param)
                self._default = param.default
        fixed: dict[str, Any] = {"task": task_name}
        if self.rate is not None:
            fixed["rate"] = list(self.rate)
        # The descriptor as text, the key's part written per job between
        # the two halves.
        whole = json.dumps(fixed, separators=(",", ":"))
        self._head = whole if concurrency_key is None else whole[:-1] + ',"key":'
        self._tail = f',"max":{self.max_concurrency}}}'

    def descriptor(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> str:
        """The job's descriptor for these arguments; the concurrency key is
        computed here, once, and stored with the job."""
        key = self.key
        if key is None:
            return self._head
        if isinstance(key, str):
            position = self._position
            if position is not None and position < len(args):
                value = args[position]
            elif key in kwargs:
                value = kwargs[key]
            elif position is not None and self._default is not inspect.Parameter.empty:
                value = self._default
            else:
                assert self._signature is not None
                bound = self._signature.bind(*args, **kwargs)
                bound.apply_defaults()
                value = bound.arguments[key]
        else:
            value = key(*args, **kwargs)
        if value is None:
            raise ValueError(f"{self.task_name}: the concurrency key must not be None")
        return self._head + json.dumps(value if isinstance(value, str) else str(value)) + self._tail

    def describe(self) -> dict[str, Any]:
        """The settings, for the tools."""
        out: dict[str, Any] = {}
        if self.rate is not None:
            out["rate_limit"] = {"count": self.rate[0], "window_ms": self.rate[1]}
        if self.key is not None:
            out["max_concurrency"] = self.max_concurrency
        return out
