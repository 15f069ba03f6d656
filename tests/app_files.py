"""Application modules written for one test, for the commands that take
an APP path: the queue's settings are whatever the test needs."""

from __future__ import annotations

import itertools
from pathlib import Path
from typing import Any

_serial = itertools.count()


def write_app(directory: Path, **queue_settings: Any) -> str:
    """Writes a module holding `queue = tovik.Queue("q", **queue_settings)`
    with one task, `add`, and returns its APP path. Each module has a name
    of its own, so that no earlier import stands in for it."""
    name = f"app_{next(_serial)}_{id(directory):x}"
    settings = ", ".join(f"{k}={v!r}" for k, v in queue_settings.items())
    (directory / f"{name}.py").write_text(
        "import tovik\n\n"
        f"queue = tovik.Queue('q', {settings})\n\n\n"
        "@queue.task(name='add')\n"
        "async def add(a: int, b: int) -> int:\n"
        "    return a + b\n"
    )
    return f"{name}:queue"
