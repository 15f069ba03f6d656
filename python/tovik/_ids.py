from __future__ import annotations

import itertools
import os

# A random prefix per process and a counter: unique across processes
# without a system call per job, which uuid4 costs.
_prefix = ""
_counter = itertools.count()


def _reseed() -> None:
    global _prefix, _counter
    _prefix = os.urandom(8).hex()
    _counter = itertools.count()


def new_job_id() -> str:
    return f"{_prefix}{next(_counter):08x}"


_reseed()
os.register_at_fork(after_in_child=_reseed)
