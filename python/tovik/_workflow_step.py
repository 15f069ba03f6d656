"""Running a job of a workflow: a step gets what the stage before it
returned as its first argument, read from the workflow's record when it
starts, and its outcome tells the finishing script where it stands."""

from __future__ import annotations

import inspect
from typing import TYPE_CHECKING, Any

from tovik._envelopes import Aborted, Done
from tovik._serializers import Step
from tovik._workflow_record import fields_of

if TYPE_CHECKING:
    from tovik._runtime import Declared, QueueRuntime

Outcome = tuple[int, bytes, int, str]
#: an outcome and the step word the finishing script reads
StepOutcome = tuple[int, bytes, int, str, str]
_DONE, _ABORTED = 0, 4


def with_step(outcome: Outcome, step: Step) -> StepOutcome:
    """The outcome with the step word the finishing script reads
    (flow_step.lua): whether it ended done, its stage, member and workflow."""
    flow_id, stage, member = step
    code, result, delay_ms, name = outcome
    return (code, result, delay_ms, name, f"{1 if code == _DONE else 0} {stage} {member} {flow_id}")


class Steps:
    """Fills in a step's first argument before the worker runs it."""

    def __init__(self, runtime: QueueRuntime) -> None:
        self._runtime = runtime
        self._serializer = runtime.serializer
        self._decode_any = runtime.serializer.decoder(Any)
        self._args_any = runtime.serializer.args_decoder(Any)
        self._first: dict[str, str] = {}

    async def arguments(self, declared: Declared, raw: Any, tries: int, step: Step) -> tuple[Any, Outcome | None]:
        """The job's stored arguments with its input added, or (None, the
        outcome it ends with unrun): aborted when its workflow has stopped
        or lost its records."""
        flow_id, stage, _member = step
        if stage == 0:
            return raw, None
        task = declared.task
        record_pairs, results_pairs = await self._runtime.core.flow_read(flow_id, ["*", f"r{stage - 1}"])
        record = fields_of(record_pairs)
        stopped = record.get("stopped")
        if stopped is not None:
            reason = f"workflow {flow_id} stopped: job {stopped.decode()} did not end done"
            return None, self._aborted(reason, tries, task.name)
        results = fields_of(results_pairs)
        count = int(record.get(f"n:{stage - 1}", b"0"))
        if not record or len(results) < count:
            reason = f"workflow {flow_id} has no results of the stage before this job (its records expired?)"
            return None, self._aborted(reason, tries, task.name)
        values = [self._value(results[str(i)]) for i in range(count)]
        args = self._args_any(raw)
        args[self._first_name(task)] = values if record.get(f"group:{stage - 1}") == b"1" else values[0]
        return self._serializer.encode_args(args), None

    def _aborted(self, reason: str, tries: int, name: str) -> Outcome:
        return (_ABORTED, self._serializer.encode(Aborted(reason, tries, name)), 0, name)

    def _value(self, data: bytes) -> Any:
        ending = self._decode_any(data)
        return ending.value if isinstance(ending, Done) else ending["value"]

    def _first_name(self, task: Any) -> str:
        name = self._first.get(task.name)
        if name is None:
            name = next(iter(inspect.signature(task.fn).parameters))
            self._first[task.name] = name
        return name
