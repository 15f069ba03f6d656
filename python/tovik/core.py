"""The native core on its own, for programs that work a queue's keys
directly: benchmarks, other languages' producers sharing the wire format,
tools that need no tasks.

    from tovik.core import TovikCore

    core = TovikCore({"redis_url": "redis://localhost:6379/0", "queue_name": "emails"})
    staged = await core.enqueue("job-1", b'{"task":"send","args":{},"lane":"default"}')

Its asynchronous methods return asyncio futures of the running loop
(awaitable, cancellable, with done callbacks), not coroutines. Most programs
want `tovik.Queue`, which builds one of these for itself.
"""

from tovik._core import BrokerError, TovikCore, TovikError, init_logging

__all__ = ["BrokerError", "TovikCore", "TovikError", "init_logging"]
