"""Cores for the tests that drive `TovikCore` directly."""

import tovik


def core_for(url: str, queue_name: str = "q", **config) -> tovik.core.TovikCore:
    """A core for the queue `queue_name` (default "q") on `url`. A module
    whose tests share more settings binds them with functools.partial, and a
    test's own keyword arguments override those."""
    return tovik.core.TovikCore({"redis_url": url, "queue_name": queue_name, **config})
