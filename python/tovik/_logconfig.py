"""Logging set-up for the worker command: Python's records and the core's.

The core writes its records as lines on a file descriptor, from its own
threads, without the GIL. Here that descriptor is a pipe whose reader, a
thread of this process, turns each line back into a `logging` record of
``tovik.core`` (``tovik.core.worker`` for the worker's part): one format,
one level and the application's handlers for everything the worker says.
"""

from __future__ import annotations

import atexit
import logging
import os
import re
import sys
import threading
from datetime import datetime

from tovik import _core

LEVELS = ("debug", "info", "warning", "error", "critical")
FORMAT = "%(asctime)s %(levelname)-7s [%(process)d] %(name)s: %(message)s"

# "<RFC 3339 UTC time> <level, 5 wide> <target>: <message>[ name=value]..."
_LINE = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z ([ A-Z]{5}) (\S+?): (.*)", re.DOTALL)
_CORE_LEVELS = {"ERROR": logging.ERROR, "WARN": logging.WARNING, "INFO": logging.INFO, "DEBUG": logging.DEBUG,
                "TRACE": 5}
#: the core's own lines start with this word, which the logger name now says
_PREFIX = "tovik "
# A core that logs faster than the reader can take drops lines instead of
# blocking its threads; a larger pipe makes that rarer.
_PIPE_SIZE = 1 << 20
_F_SETPIPE_SZ = 1031
# Written by `flush` behind the core's lines: the reader has handled every
# line before it once it reads this one.
_FLUSH_MARK = b"\x00flush\n"


class _CommandHandler(logging.StreamHandler):  # type: ignore[type-arg]
    """Marks the handler this module installed, so that a second set-up in
    the same process (tests, a supervisor's child) replaces it instead of
    printing every line twice."""


class CoreLogBridge:
    """The pipe from the core to Python's logging, and its reader thread."""

    def __init__(self) -> None:
        read_fd, write_fd = os.pipe()
        # A full pipe must cost the core a line, never a blocked thread: the
        # reader needs the GIL, whose holder may be waiting on that thread.
        os.set_blocking(write_fd, False)
        try:
            import fcntl

            fcntl.fcntl(write_fd, _F_SETPIPE_SZ, _PIPE_SIZE)
        except (ImportError, OSError):
            pass  # the default size will do
        self.write_fd = write_fd
        self._read_fd = read_fd
        self._pid = os.getpid()
        self._flushed = threading.Event()
        self._thread = threading.Thread(target=self._read, name="tovik-core-log", daemon=True)
        self._thread.start()
        # The reader is a daemon thread: the lines of a worker's last moments
        # would be lost at exit without this.
        atexit.register(self.flush)

    def flush(self, timeout: float = 1.0) -> bool:
        """Waits until the lines the core wrote so far have been handed to
        `logging`; False when that took longer than `timeout` seconds."""
        if os.getpid() != self._pid:
            return False  # a forked child: the reader is its parent's
        self._flushed.clear()
        try:
            os.write(self.write_fd, _FLUSH_MARK)
        except OSError:
            return False  # a full pipe: the reader is far behind anyway
        return self._flushed.wait(timeout)

    def install(self, level: int) -> None:
        """Points the core's output at the pipe, at the core's nearest level
        to `level` (``TOVIK_LOG`` still overrides it)."""
        _core.init_logging_on(self.write_fd, core_level(level))

    def _read(self) -> None:
        pending = b""
        while True:
            try:
                chunk = os.read(self._read_fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            # The core writes a record in one write, ended by a newline; a
            # record of several lines is held until its last one arrives.
            end = pending.rfind(b"\n")
            if end < 0:
                continue
            complete, pending = pending[: end + 1], pending[end + 1 :]
            flushed = _FLUSH_MARK in complete
            if flushed:
                complete = complete.replace(_FLUSH_MARK, b"")
            for record in split_records(complete.decode("utf-8", "replace")):
                try:
                    emit_core_line(record)
                except Exception:
                    pass  # a handler's fault must not end the core's logging
            if flushed:
                self._flushed.set()


def split_records(text: str) -> list[str]:
    """The records in complete lines of the core's output; a line that does
    not start a record continues the one before."""
    records: list[str] = []
    for line in text.splitlines():
        if records and not _LINE.match(line):
            records[-1] += "\n" + line
        else:
            records.append(line)
    return records


def emit_core_line(line: str) -> None:
    """Hands one of the core's records to the `logging` logger of its target."""
    match = _LINE.match(line)
    if match is None:
        logging.getLogger("tovik.core").warning("%s", line)
        return
    stamp, level_name, target, message = match.groups()
    level = _CORE_LEVELS.get(level_name.strip(), logging.INFO)
    name = "tovik.core" + target.removeprefix("_tovik_core").replace("::", ".")
    logger = logging.getLogger(name)
    if not logger.isEnabledFor(level):
        return
    if message.startswith(_PREFIX):
        message = message[len(_PREFIX) :]
    record = logger.makeRecord(name, level, "(core)", 0, message, (), None)
    try:
        created = datetime.fromisoformat(stamp + "+00:00").timestamp()
    except ValueError:
        pass
    else:
        record.created = created
        record.msecs = (created - int(created)) * 1000
    logger.handle(record)


def core_level(level: int) -> str:
    """The core's filter for a Python level: the core has no CRITICAL."""
    if level <= logging.DEBUG:
        return "debug"
    if level <= logging.INFO:
        return "info"
    if level <= logging.WARNING:
        return "warn"
    return "error"


_bridge: CoreLogBridge | None = None
_bridge_lock = threading.Lock()


def _forget_bridge() -> None:
    # A forked child has the pipe but not the thread that reads it: its own
    # set-up makes a bridge of its own.
    global _bridge, _bridge_lock
    _bridge = None
    _bridge_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_bridge)


def core_bridge() -> CoreLogBridge:
    """This process's bridge, made on first use: the core's output is one
    per process."""
    global _bridge
    with _bridge_lock:
        if _bridge is None:
            _bridge = CoreLogBridge()
        return _bridge


def setup_logging(level: str) -> None:
    """Sends records at `level` and above to standard error, the application's
    own loggers and the core's included."""
    numeric = logging.getLevelName(level.upper())
    if not isinstance(numeric, int):
        raise ValueError(f"Unknown log level {level!r}: choose one of {', '.join(LEVELS)}.")
    root = logging.getLogger()
    for handler in [h for h in root.handlers if isinstance(h, _CommandHandler)]:
        root.removeHandler(handler)
    handler = _CommandHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(FORMAT))
    root.addHandler(handler)
    root.setLevel(numeric)
    core_bridge().install(numeric)
