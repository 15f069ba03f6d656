"""Workflows: jobs that run one after another (`chain`), side by side
(`group`), and a step that takes what a group returned (`Group.then`).

A workflow is enqueued in one server-side call (flow_start.lua): its record
and every job's payload, with only the first stage's jobs in their lanes.
Each later stage is started by the finishing script, in the same atomic
call that stores the result that completes the stage before it
(flow_step.lua); docs/wire-format.md describes the records.
"""

from __future__ import annotations

import inspect
import time
from collections.abc import Iterable, Iterator, Sequence
from typing import TYPE_CHECKING, Any, Generic, TypeVar, overload

from tovik._errors import TovikError
from tovik._ids import new_job_id
from tovik._job import Job
from tovik._task import Call

if TYPE_CHECKING:
    from tovik._runtime import QueueRuntime
    from tovik._task import Task

A = TypeVar("A")
B = TypeVar("B")
C = TypeVar("C")
D = TypeVar("D")
E = TypeVar("E")
F = TypeVar("F")
T = TypeVar("T")
R = TypeVar("R")
T_contra = TypeVar("T_contra", contravariant=True)
R_co = TypeVar("R_co", covariant=True)

_FIRST = object()


class Then(Generic[T_contra, R_co]):
    """A step made by `Task.then`: a job of `task` whose first argument is
    what the step before it returned (a list of the members' results, in
    member order, after a group). Its other arguments are bound and encoded
    when it is made."""

    __slots__ = ("task", "args", "lane")

    def __init__(self, task: Task[Any, Any], args: Any, lane: str) -> None:
        self.task: Task[Any, Any] = task
        self.args = args
        self.lane = lane

    def __repr__(self) -> str:
        return f"<Then {self.task.name}>"


def bind_step(task: Task[Any, Any], args: tuple[Any, ...], kwargs: dict[str, Any]) -> Then[Any, Any]:
    """`Task.then`: the arguments after the first, checked against the
    function and encoded now, as an enqueue does."""
    try:
        signature = inspect.signature(task.fn)
    except (TypeError, ValueError) as e:
        raise TypeError(f"{task.name}: its parameters cannot be read: {e}") from None
    params = list(signature.parameters.values())
    if not params or params[0].kind not in (params[0].POSITIONAL_ONLY, params[0].POSITIONAL_OR_KEYWORD):
        raise TypeError(f"{task.name}() cannot be a step: it takes no first argument for the result before it")
    try:
        bound = signature.bind(_FIRST, *args, **kwargs)
    except TypeError as e:
        raise TypeError(f"{task.name}(): {e}") from None
    values = {name: value for name, value in bound.arguments.items() if name != params[0].name}
    for param in params:
        if param.kind is param.VAR_POSITIONAL and param.name in values:
            values[param.name] = list(values[param.name])
    serializer = task.queue.runtime.serializer
    try:
        encoded = serializer.encode_args(values)
    except Exception as e:
        raise TypeError(f"{task.name}(): arguments cannot be encoded by the {serializer.name} serializer: {e}") from None
    return Then(task, encoded, task.lane)


class _Stage:
    """One stage of a workflow: its members, and whether they make a group
    (the stage after it then gets a list)."""

    __slots__ = ("members", "group")

    def __init__(self, members: Sequence[Call[Any] | Then[Any, Any]], group: bool) -> None:
        self.members = list(members)
        self.group = group


class Group(Generic[R]):
    """Jobs that run side by side, made by `group`."""

    __slots__ = ("stage",)

    def __init__(self, stage: _Stage) -> None:
        self.stage = stage

    def then(self, step: Then[list[R], B]) -> Chain[B]:
        """The step that runs once every member has ended done, with their
        results in member order."""
        return Chain([self.stage, _stage_of(step)])

    async def enqueue(self) -> GroupJob[R]:
        runtime, flow_id, ids = await _start([self.stage])
        return GroupJob(runtime, flow_id, _jobs(runtime, self.stage, ids[0]))

    def __repr__(self) -> str:
        return f"<Group of {len(self.stage.members)}>"


class ThenGroup(Then[T_contra, list[R_co]]):
    """A group of steps (`group` of `Task.then` steps): every member takes
    the result before the group."""

    __slots__ = ("stage",)

    def __init__(self, stage: _Stage) -> None:
        first = stage.members[0]
        super().__init__(first.task, None, first.lane)
        self.stage = stage

    def __repr__(self) -> str:
        return f"<Group of {len(self.stage.members)} steps>"


class Chain(Generic[R]):
    """Jobs that run one after another, each given what the one before it
    returned; made by `chain` or `Group.then`."""

    __slots__ = ("stages",)

    def __init__(self, stages: list[_Stage]) -> None:
        self.stages = stages

    def then(self, step: Then[R, B]) -> Chain[B]:
        return Chain([*self.stages, _stage_of(step)])

    async def enqueue(self) -> WorkflowJob[R]:
        """Enqueues the workflow; returns the job of its last step."""
        last = self.stages[-1]
        if last.group:
            raise TypeError(
                "a chain that ends with a group has no last job: end it with a step that takes the group's "
                "results (group(...).then(gather.then()))"
            )
        runtime, flow_id, ids = await _start(self.stages)
        member = last.members[0]
        decode = runtime.declared(member.task).decode_result
        return WorkflowJob(runtime, flow_id, ids[-1][0], member.task.name, True, decode)

    def __repr__(self) -> str:
        return f"<Chain of {len(self.stages)}>"


@overload
def group(members: Iterable[Call[R]], /) -> Group[R]: ...
@overload
def group(members: Iterable[Then[T, R]], /) -> ThenGroup[T, R]: ...


def group(members: Iterable[Any], /) -> Any:
    """Jobs that run side by side: ``group(resize.call(p, 640) for p in
    paths)``, or steps of a chain that each take the result before them:
    ``group(resize.then(w) for w in widths)``."""
    if isinstance(members, (Call, Then)):
        raise TypeError("group takes an iterable of calls, e.g. group(task.call(x) for x in xs)")
    listed = list(members)
    if not listed:
        raise ValueError("a group needs at least one member")
    if all(isinstance(m, Call) for m in listed):
        return Group(_Stage(listed, True))
    if all(isinstance(m, Then) and not isinstance(m, ThenGroup) for m in listed):
        return ThenGroup(_Stage(listed, True))
    raise TypeError("a group's members are all Task.call(...) or all Task.then(...), and not groups")


@overload
def chain(a: Call[A] | Group[Any] | Chain[A], b: Then[A, B], /) -> Chain[B]: ...
@overload
def chain(a: Call[A] | Group[Any] | Chain[A], b: Then[A, B], c: Then[B, C], /) -> Chain[C]: ...
@overload
def chain(a: Call[A] | Group[Any] | Chain[A], b: Then[A, B], c: Then[B, C], d: Then[C, D], /) -> Chain[D]: ...
@overload
def chain(
    a: Call[A] | Group[Any] | Chain[A], b: Then[A, B], c: Then[B, C], d: Then[C, D], e: Then[D, E], /
) -> Chain[E]: ...
@overload
def chain(
    a: Call[A] | Group[Any] | Chain[A], b: Then[A, B], c: Then[B, C], d: Then[C, D], e: Then[D, E],
    f: Then[E, F], /,
) -> Chain[F]: ...
@overload
def chain(
    a: Call[Any] | Group[Any] | Chain[Any], b: Then[Any, Any], c: Then[Any, Any], d: Then[Any, Any],
    e: Then[Any, Any], f: Then[Any, Any], g: Then[Any, Any], /, *steps: Then[Any, Any],
) -> Chain[Any]: ...


def chain(first: Any, /, *steps: Any) -> Any:
    """Jobs that run one after another: ``chain(fetch.call(url),
    parse.then(), store.then(bucket="b"))``; each step gets the result of
    the one before it as its first argument. The first is a `Task.call`,
    a `group` or a chain; the others are `Task.then` steps or groups of
    them."""
    if isinstance(first, Chain):
        stages = list(first.stages)
    elif isinstance(first, Group):
        stages = [first.stage]
    elif isinstance(first, Call):
        stages = [_Stage([first], False)]
    elif isinstance(first, Then):
        raise TypeError(f"a chain starts with a call ({first.task.name}.call(...)), not a step")
    else:
        raise TypeError(f"a chain starts with Task.call(...) or a group, got {type(first).__name__}")
    for step in steps:
        if isinstance(step, Chain):
            raise TypeError("a chain's later steps are Task.then(...) steps or groups of them, not chains")
        stages.append(_stage_of(step))
    return Chain(stages)


def _stage_of(step: object) -> _Stage:
    if isinstance(step, ThenGroup):
        return step.stage
    if isinstance(step, Then):
        return _Stage([step], False)
    if isinstance(step, Call):
        raise TypeError(f"{step.task.name}.call() cannot follow another step: use {step.task.name}.then()")
    raise TypeError(f"a step is made by Task.then(...), got {type(step).__name__}")


async def _start(stages: list[_Stage]) -> tuple[QueueRuntime, str, list[list[str]]]:
    """Enqueues the workflow; its id and its jobs' ids, by stage."""
    runtime = stages[0].members[0].task.queue.runtime
    serializer = runtime.serializer
    flow_id = new_job_id()
    now_ms = int(time.time() * 1000)
    record: list[str | bytes] = ["stages", str(len(stages)), "go:0", str(now_ms)]
    jobs: list[str | bytes] = []
    ids: list[list[str]] = []
    for k, stage in enumerate(stages):
        record += [f"n:{k}", str(len(stage.members)), f"group:{k}", "1" if stage.group else "0"]
        stage_ids: list[str] = []
        for i, member in enumerate(stage.members):
            task = member.task
            if task.queue.runtime is not runtime:
                # Keys of one queue share a slot on a cluster; the scripts
                # that move a workflow on reach no other queue's.
                raise ValueError(
                    f"a workflow stays within one queue: {task.name} belongs to queue {task.queue.name!r}, "
                    f"the workflow to {runtime.name!r}"
                )
            if isinstance(member, Call):
                if k > 0:
                    raise TypeError(f"{task.name}.call() cannot follow another step: use {task.name}.then()")
                if member.expire_ms:
                    # An expired job is dropped unrun, with no end that could
                    # move the workflow on or stop it.
                    raise ValueError(f"{task.name}: a workflow's jobs cannot expire (options(expires=...))")
                job_id = member.job_id
                name, args, lane = serializer.decode_payload(member.payload)
                score = member.schedule_ms or (now_ms + member.delay_ms if member.delay_ms else 0)
                expire = member.expire_ms
            else:
                if k == 0:
                    raise TypeError(f"a workflow starts with calls, not with the step {task.name}.then()")
                job_id, name, args, lane, score, expire = new_job_id(), task.name, member.args, member.lane, 0, 0
            payload = serializer.encode_step_payload(name, args, lane, (flow_id, k, i))
            record += [f"id:{k}:{i}", job_id, f"lane:{k}:{i}", lane, f"task:{k}:{i}", name]
            jobs += [job_id, payload, lane, str(score), str(expire), "1" if k == 0 else "0"]
            stage_ids.append(job_id)
        ids.append(stage_ids)
    taken = await runtime.core.flow_start(flow_id, [str(now_ms), str(len(record)), *record, *jobs])
    if taken:
        raise TovikError(f"job id {taken[0][0].decode(errors='replace')!r} is taken: the workflow was not enqueued")
    return runtime, flow_id, ids


def _jobs(runtime: QueueRuntime, stage: _Stage, ids: list[str]) -> list[Job[Any]]:
    return [
        Job(runtime, job_id, member.task.name, True, runtime.declared(member.task).decode_result)
        for member, job_id in zip(stage.members, ids)
    ]


class WorkflowJob(Job[R]):
    """The job of a workflow's last step. `abort` aborts every job of the
    workflow not yet done."""

    __slots__ = ("workflow_id",)

    def __init__(
        self, runtime: QueueRuntime, flow_id: str, job_id: str, task: str | None, enqueued: bool,
        decode: Any,
    ) -> None:
        super().__init__(runtime, job_id, task, enqueued, decode)
        self.workflow_id = flow_id

    async def abort(self, reason: str = "") -> bool:
        """Aborts every job of the workflow that has not finished; True when
        there was one."""
        return await abort_workflow(self._runtime, self.workflow_id, reason)


class GroupJob(Generic[R]):
    """A group as enqueued: its members' jobs, in order."""

    __slots__ = ("workflow_id", "jobs", "_runtime")

    def __init__(self, runtime: QueueRuntime, flow_id: str, jobs: list[Job[Any]]) -> None:
        self.workflow_id = flow_id
        self.jobs: list[Job[R]] = jobs
        self._runtime = runtime

    def __repr__(self) -> str:
        return f"<GroupJob {self.workflow_id} of {len(self.jobs)}>"

    def __iter__(self) -> Iterator[Job[R]]:
        return iter(self.jobs)

    def __len__(self) -> int:
        return len(self.jobs)

    async def results(self, timeout: float | None = None) -> list[R]:
        """Every member's result, in member order; raises as `Job.result`
        does for the first member that did not end done."""
        return [await job.result(timeout) for job in self.jobs]

    async def abort(self, reason: str = "") -> bool:
        """Aborts every member that has not finished; True when there was one."""
        return await abort_workflow(self._runtime, self.workflow_id, reason)


async def abort_workflow(runtime: QueueRuntime, flow_id: str, reason: str) -> bool:
    from tovik._workflow_record import read_workflow

    flow = await read_workflow(runtime.core, flow_id)
    if flow is None:
        return False
    aborted = False
    # Last stages first: a running job aborted first could end, and stop
    # the jobs after it with its own reason, before they got the caller's.
    for stage in reversed(flow.stages):
        for member in stage.members:
            if await Job(runtime, member.job_id, member.task, True).abort(reason):
                aborted = True
    return aborted
