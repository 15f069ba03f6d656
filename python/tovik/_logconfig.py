"""Logging set-up for the worker command: Python's records and the core's."""

from __future__ import annotations

import logging
import sys

LEVELS = ("debug", "info", "warning", "error", "critical")
FORMAT = "%(asctime)s %(levelname)-7s [%(process)d] %(name)s: %(message)s"


class _CommandHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """Marks the handler this module installed, so that a second set-up in
    the same process (tests, a supervisor's child) replaces it instead of
    printing every line twice."""


def setup_logging(level: str) -> None:
    """Sends records at `level` and above to standard error, the application's
    own loggers included, and turns on the core's output (verbose at debug)."""
    import tovik

    numeric = logging.getLevelName(level.upper())
    if not isinstance(numeric, int):
        raise ValueError(f"unknown log level {level!r}; choose one of {', '.join(LEVELS)}")
    root = logging.getLogger()
    for handler in [h for h in root.handlers if isinstance(h, _CommandHandler)]:
        root.removeHandler(handler)
    handler = _CommandHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(FORMAT))
    root.addHandler(handler)
    root.setLevel(numeric)
    tovik.init_logging(numeric <= logging.DEBUG)
