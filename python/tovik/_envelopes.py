"""What a job looks like in Redis: the payload a producer stores and the
result a worker stores. docs/wire-format.md describes both for other
languages; keep the two in step."""

from __future__ import annotations

from typing import Any, Generic, TypeVar

import msgspec

R = TypeVar("R")


class Payload(msgspec.Struct):
    """A job as enqueued. ``args`` maps parameter names to values."""

    task: str
    args: msgspec.Raw
    lane: str = ""


class HeadedPayload(msgspec.Struct):
    """A payload that carries headers. A separate shape so that a job
    without headers is written exactly as before: no field at all."""

    task: str
    args: msgspec.Raw
    lane: str
    headers: dict[str, str]


class StepPayload(msgspec.Struct, omit_defaults=True):
    """A job of a workflow: a payload and the job's place in its workflow,
    as (workflow id, stage, member), with its headers when it has some."""

    task: str
    args: msgspec.Raw
    lane: str
    step: tuple[str, int, int]
    headers: dict[str, str] | None = None


class PayloadHead(msgspec.Struct):
    """The payload as a worker first reads it: the arguments stay undecoded
    until the task, and so their types, are known."""

    task: str
    args: msgspec.Raw = msgspec.field(default_factory=msgspec.Raw)
    lane: str = ""
    headers: dict[str, str] | None = None
    step: tuple[str, int, int] | None = None


class Done(msgspec.Struct, Generic[R], tag_field="status", tag="done"):
    value: R
    tries: int = 0
    #: the task's name; results stored before it was recorded have none
    task: str = ""


class Failed(msgspec.Struct, tag_field="status", tag="failed"):
    error: str
    message: str
    traceback: str = ""
    tries: int = 0
    #: the task's name; results stored before it was recorded have none
    task: str = ""


class Dead(msgspec.Struct, tag_field="status", tag="dead"):
    error: str
    message: str
    traceback: str = ""
    tries: int = 0
    #: the task's name; results stored before it was recorded have none
    task: str = ""


class Aborted(msgspec.Struct, tag_field="status", tag="aborted"):
    reason: str = ""
    tries: int = 0
    #: the task's name; results stored before it was recorded have none
    task: str = ""


class StatusOnly(msgspec.Struct):
    """Enough of a result to tell how the job ended, without decoding its value."""

    status: str


Ending = Done[Any] | Failed | Dead | Aborted
