"""Job headers: short text carried beside a job's arguments from the
enqueue to its runs (trace context, a request id, a tenant), and the hooks
that add them to every enqueue."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from types import MappingProxyType
from typing import Any, NamedTuple

Headers = Mapping[str, str]

#: what a job without headers reads, shared: no mapping built per job
NO_HEADERS: Headers = MappingProxyType({})


class OutgoingJob(NamedTuple):
    """A job about to be enqueued, as an enqueue hook sees it. `headers`
    holds those given with `Task.options(headers=...)`; the hook may add
    to it or change it."""

    id: str
    task: str
    lane: str
    headers: dict[str, str]


EnqueueHook = Callable[[OutgoingJob], Any]


def checked_headers(headers: object, what: str = "headers") -> dict[str, str] | None:
    """A copy of `headers` (None when empty), or TypeError when it is not a
    mapping of str to str."""
    if headers is None:
        return None
    if not isinstance(headers, Mapping):
        raise TypeError(f"{what} must be a mapping of str to str, got {type(headers).__name__}")
    copy: dict[str, str] = {}
    for key, value in headers.items():
        if not isinstance(key, str) or not key:
            raise TypeError(f"{what} must be keyed by non-empty str, got {key!r}")
        if not isinstance(value, str):
            raise TypeError(f"{what}: the value of {key!r} must be a str, got {type(value).__name__}")
        copy[key] = value
    return copy or None


def outgoing_headers(
    hooks: list[EnqueueHook], headers: dict[str, str] | None, task: str, job_id: str, lane: str
) -> dict[str, str] | None:
    """The headers a job goes out with once every enqueue hook had its say
    (in the order they were declared); None when there are none. An
    exception from a hook stops the enqueue."""
    job = OutgoingJob(job_id, task, lane, dict(headers) if headers else {})
    for hook in hooks:
        hook(job)
    return checked_headers(job.headers, "headers set by an enqueue hook")
