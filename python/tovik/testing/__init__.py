"""Testing support: a private Redis for the test run and a way to run the
queue's jobs to completion inside a test.

    from tovik.testing import redis_server, run_burst

    with redis_server() as redis:
        queue = tovik.Queue("test", url=redis.url)
        ...
        await run_burst(queue)   # runs every job that is ready, then returns

With pytest, the plugin (loaded automatically once tovik is installed)
gives the fixtures ``tovik_redis`` (one server for the session, a
`RedisServer`), ``tovik_url`` (its URL, emptied for each test, a ``str``),
``tovik_queue`` (a fresh ``tovik.Queue``) and ``tovik_worker`` (runs a
queue's jobs in burst mode, a `BurstRunner`); these are the types to
annotate a test's arguments with.
"""

from tovik.testing._workers import BurstRunner, run_burst, running_worker
from tovik.testing._redis_server import RedisServer, free_port, redis_server

__all__ = ["BurstRunner", "RedisServer", "free_port", "redis_server", "run_burst", "running_worker"]

# Named after the public module, as tovik's own exports are.
for _name in __all__:
    _obj = globals()[_name]
    if getattr(_obj, "__module__", "").startswith("tovik.testing._"):
        _obj.__module__ = "tovik.testing"
del _name, _obj
