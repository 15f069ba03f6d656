"""Tovik: background tasks for asyncio, with a native core on Redis.

    queue = tovik.Queue("emails", url="redis://localhost:6379/0")

    @queue.task(retries=3)
    async def send_email(to: str, subject: str) -> bool: ...

    job = await send_email.enqueue("a@example.com", subject="hi")
    ok = await job.result(timeout=10)
"""

from tovik._context import JobContext, current_job
from tovik._core import BrokerError, TovikCore, TovikError, init_logging
from tovik._errors import JobNotFound, Retry, StatusUnreachable, TaskAborted, TaskFailed, WorkerDied
from tovik._job import Job, JobInfo
from tovik._queue import Queue
from tovik._serializers import JsonSerializer, MsgpackSerializer, PickleSerializer, Serializer
from tovik._status import Status
from tovik._task import AsyncTask, Call, SyncTask, Task, TaskOptions

__all__ = [
    "AsyncTask",
    "BrokerError",
    "Call",
    "Job",
    "JobContext",
    "JobInfo",
    "JobNotFound",
    "JsonSerializer",
    "MsgpackSerializer",
    "PickleSerializer",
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
    "TovikCore",
    "TovikError",
    "WorkerDied",
    "current_job",
    "init_logging",
]

# Errors name their public home in tracebacks and stored results.
for _cls in (JobNotFound, Retry, StatusUnreachable, TaskAborted, TaskFailed, WorkerDied):
    _cls.__module__ = "tovik"
del _cls
