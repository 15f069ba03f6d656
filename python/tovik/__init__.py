"""Tovik: background tasks for asyncio, with a native core on Redis.

    queue = tovik.Queue("emails", url="redis://localhost:6379/0")

    @queue.task(retries=3)
    async def send_email(to: str, subject: str) -> bool: ...

    job = await send_email.enqueue("a@example.com", subject="hi")
    ok = await job.result(timeout=10)

The native core on its own is `tovik.core.TovikCore`.
"""

from typing import TYPE_CHECKING, Any

from tovik import core as core
from tovik._context import JobContext, current_job
from tovik._core import BrokerError, TovikError, init_logging
from tovik._errors import JobNotFound, Retry, StatusUnreachable, TaskAborted, TaskFailed, WorkerDied
from tovik._headers import OutgoingJob
from tovik._job import Job
from tovik._job_info import JobInfo
from tovik._progress import Progress
from tovik._queue import Queue
from tovik._serializers import JsonSerializer, MsgpackSerializer, PickleSerializer, Serializer
from tovik._status import Status
from tovik._task import AsyncTask, Call, SyncTask, Task, TaskOptions
from tovik._workflow import Chain, Group, GroupJob, Then, ThenGroup, WorkflowJob, chain, group

__all__ = [
    "AsyncTask",
    "BrokerError",
    "Call",
    "Chain",
    "Group",
    "GroupJob",
    "Job",
    "JobContext",
    "JobInfo",
    "JobNotFound",
    "JsonSerializer",
    "MsgpackSerializer",
    "OutgoingJob",
    "PickleSerializer",
    "Progress",
    "Queue",
    "Retry",
    "Serializer",
    "Status",
    "StatusUnreachable",
    "SyncTask",
    "Task",
    "TaskAborted",
    "TaskFailed",
    "TaskOptions",
    "Then",
    "ThenGroup",
    "TovikError",
    "WorkerDied",
    "WorkflowJob",
    "chain",
    "current_job",
    "group",
    "init_logging",
]

# Public names say where users import them from, in reprs, tracebacks and
# stored errors: tovik.Queue, not tovik._queue.Queue. What pickle stores of
# them stays loadable, since every one of them is an attribute of tovik.
for _name in __all__:
    _obj = globals()[_name]
    if getattr(_obj, "__module__", "").startswith("tovik._"):
        _obj.__module__ = "tovik"
del _name, _obj

if not TYPE_CHECKING:
    # Hidden from type checkers: a module __getattr__ would make them accept
    # any misspelt attribute of tovik.

    def __getattr__(name: str) -> Any:
        if name == "TovikCore":
            import warnings

            from tovik.core import TovikCore

            warnings.warn("tovik.TovikCore moved to tovik.core.TovikCore", DeprecationWarning, stacklevel=2)
            return TovikCore
        raise AttributeError(f"module 'tovik' has no attribute {name!r}")
