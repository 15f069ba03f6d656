"""A workflow as its record in Redis says it stands (docs/wire-format.md,
"Workflows"), for the worker that runs a step and for the tools."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tovik._core import TovikCore


@dataclass(frozen=True)
class FlowMember:
    job_id: str
    task: str
    lane: str


@dataclass(frozen=True)
class FlowStage:
    members: list[FlowMember]
    #: whether the stage is a group: the stage after it gets a list
    group: bool
    #: whether its jobs were put in their lanes
    started: bool
    #: members that ended done
    done: int


@dataclass(frozen=True)
class Workflow:
    id: str
    stages: list[FlowStage]
    #: the job whose failure or abort stopped the workflow, if one did
    stopped: str | None
    #: every stage has ended, or a stop has run down to the end
    finished: bool

    def place_of(self, job_id: str) -> tuple[int, int] | None:
        """(stage, member) of a job of this workflow."""
        for k, stage in enumerate(self.stages):
            for i, member in enumerate(stage.members):
                if member.job_id == job_id:
                    return k, i
        return None


def fields_of(pairs: list[bytes]) -> dict[str, bytes]:
    return {pairs[i].decode(): pairs[i + 1] for i in range(0, len(pairs) - 1, 2)}


async def read_workflow(core: TovikCore, flow_id: str) -> Workflow | None:
    """The workflow's record with each stage's count of members done; None
    when there is no such workflow (or its records have expired)."""
    record = fields_of((await core.flow_read(flow_id, ["*"]))[0])
    if "stages" not in record:
        return None
    count = int(record["stages"])
    counts = await core.flow_read(flow_id, [f"n{k}" for k in range(count)]) if count else []
    stages = []
    for k in range(count):
        members = [
            FlowMember(
                record.get(f"id:{k}:{i}", b"").decode(), record.get(f"task:{k}:{i}", b"").decode(),
                record.get(f"lane:{k}:{i}", b"").decode(),
            )
            for i in range(int(record.get(f"n:{k}", b"0")))
        ]
        stages.append(FlowStage(members, record.get(f"group:{k}") == b"1", f"go:{k}" in record,
                                int(counts[k][0]) if counts[k] else 0))
    stopped = record.get("stopped")
    return Workflow(flow_id, stages, stopped.decode() if stopped is not None else None, f"go:{count}" in record)


async def read_place(core: TovikCore, job_id: str) -> tuple[str, int, int] | None:
    """(workflow id, stage, member) of a job of a workflow, from the place
    stored beside the workflow's record: it outlives the job's payload, as
    long as the record lasts. None for a job that is no workflow's."""
    # The script reads the place by the job's id; the workflow id it is
    # given only routes the call, to the shard of every key of the queue.
    found = (await core.flow_read(job_id, ["j" + job_id]))[0]
    if not found:
        return None
    stage, member, flow_id = found[0].decode().split(" ", 2)
    return flow_id, int(stage), int(member)
