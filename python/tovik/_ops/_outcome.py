"""How a finished job ended, as read from its stored result."""

from __future__ import annotations

from typing import Any

import msgspec

from tovik._envelopes import Aborted, Dead, Done, Failed
from tovik._ops._target import Target


class Outcome(msgspec.Struct, omit_defaults=True):
    #: done, failed, dead, aborted, or unreadable when no serializer reads it
    status: str
    value: Any = None
    error: str | None = None
    message: str | None = None
    traceback: str | None = None
    reason: str | None = None
    tries: int | None = None


def read_outcome(target: Target, data: bytes) -> Outcome:
    ending = target.decode_ending(data)
    if isinstance(ending, Done):
        return Outcome("done", value=_plain(ending.value), tries=ending.tries)
    if isinstance(ending, (Failed, Dead)):
        status = "dead" if isinstance(ending, Dead) else "failed"
        return Outcome(status, error=ending.error, message=ending.message, traceback=ending.traceback or None,
                       tries=ending.tries)
    if isinstance(ending, Aborted):
        return Outcome("aborted", reason=ending.reason, tries=ending.tries)
    return Outcome("unreadable", message=f"{len(data)} bytes in no format this queue reads")


def _plain(value: Any) -> Any:
    """A value JSON can show: pickled results may hold any object."""
    try:
        msgspec.json.encode(value)
    except (TypeError, msgspec.EncodeError):
        return repr(value)
    return value
