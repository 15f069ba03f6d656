"""Reading a pickle queue's payloads and results without unpickling them.

Unpickling runs whatever code the bytes name, and the bytes come from Redis:
whoever may write there would run code in the operator's shell. So the tools
read only the envelope around the values (task name, lane, how the job
ended, its error text), through an unpickler that builds no object but
strings, numbers, containers and the result envelopes themselves. The
values, arguments and results alike, are shown as their size and first
bytes unless the operator asks for real unpickling.
"""

from __future__ import annotations

import io
import pickle
from typing import Any

import msgspec

from tovik._envelopes import Aborted, Dead, Done, Ending, Failed

#: bytes of a pickled value shown, in hex
HEAD_BYTES = 32

_ENDINGS = {"Done": Done, "Failed": Failed, "Dead": Dead, "Aborted": Aborted}


class Pickled(msgspec.Struct):
    """A pickled value left unread: its size and its first bytes."""

    pickled_bytes: int
    head: str

    def __str__(self) -> str:
        more = "…" if self.pickled_bytes > HEAD_BYTES else ""
        return f"<pickled, {self.pickled_bytes} bytes: {self.head}{more}>"


def summary(data: bytes) -> Pickled:
    return Pickled(len(data), data[:HEAD_BYTES].hex())


class _Opaque:
    """Stands for any class or function a pickle names: calling it, or
    restoring its state, runs nothing."""

    def __new__(cls, *args: Any, **kwargs: Any) -> _Opaque:
        return object.__new__(cls)

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        pass

    def __setstate__(self, state: Any) -> None:
        pass


class _EnvelopeUnpickler(pickle.Unpickler):
    """Every global is a fresh inert stand-in, but for the result envelopes."""

    def __init__(self, data: bytes, *, endings: bool) -> None:
        super().__init__(io.BytesIO(data))
        self._endings = endings

    def find_class(self, module: str, name: str) -> Any:
        if self._endings and module == "tovik._envelopes" and name in _ENDINGS:
            return _ENDINGS[name]
        return type(name, (_Opaque,), {})

    def persistent_load(self, pid: Any) -> Any:
        raise pickle.UnpicklingError("persistent ids are not read")


def _load(data: bytes, *, endings: bool) -> Any:
    return _EnvelopeUnpickler(data, endings=endings).load()


def read_payload(data: bytes) -> tuple[str, Pickled, str]:
    """(task, arguments left unread, lane); ValueError when `data` is no
    pickled payload."""
    try:
        triple = _load(data, endings=False)
    except Exception as e:
        raise ValueError(f"not a pickled payload: {e}") from None
    # A fourth element, the job's headers, is there only when it has some.
    if not isinstance(triple, tuple) or len(triple) not in (3, 4):
        raise ValueError("not a pickled (task, args, lane) triple")
    task, args, lane = triple[:3]
    if not isinstance(task, str) or not isinstance(args, bytes) or not isinstance(lane, str):
        raise ValueError("not a pickled (task, args, lane) triple")
    return task, summary(args), lane


def read_ending(data: bytes) -> Ending | None:
    """How the job ended, its value (if any) left unread; None when `data`
    is no pickled result."""
    try:
        ending = _load(data, endings=True)
    except Exception:
        return None
    if isinstance(ending, Done):
        return Done(summary(data), ending.tries if isinstance(ending.tries, int) else 0)
    if isinstance(ending, (Failed, Dead, Aborted)) and _plain_fields(ending):
        return ending
    return None


def _plain_fields(ending: Failed | Dead | Aborted) -> bool:
    """The fields hold what their types say: a stand-in in a text field
    would reach the operator's screen as an object."""
    for name in ending.__struct_fields__:
        value = getattr(ending, name)
        if not isinstance(value, int if name == "tries" else str):
            return False
    return True
