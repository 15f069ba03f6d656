"""Job progress: the record a running task reports, its checks, and the
worker's writer that coalesces reports into few writes."""

# Annotations are evaluated, not kept as text: Progress is shown as
# tovik.Progress, whose namespace lacks the names they use.

import asyncio
import json
import logging
import math
import threading
import time
from datetime import datetime, timezone
from typing import TYPE_CHECKING, NamedTuple

if TYPE_CHECKING:
    from tovik._core import TovikCore

log = logging.getLogger("tovik.worker")

#: Longest message a report may carry, in characters.
MAX_MESSAGE = 1000
# Writes of one job are at least this far apart: a task reporting in a
# tight loop costs Redis a few writes a second, the latest value last.
_MIN_INTERVAL_S = 0.2
# While the job runs, each write keeps the record this long: a worker that
# dies leaves nothing behind for good. The finishing gives it the result's.
_RUNNING_TTL_MS = 24 * 3600 * 1000


class Progress(NamedTuple):
    """How far a running job has come, as its task last reported."""

    #: 0.0 to 1.0
    fraction: float
    message: str
    #: when the task reported it (UTC)
    updated_at: datetime


def checked(fraction: object, message: object) -> tuple[float, str]:
    """The report as stored; TypeError or ValueError for one that is not
    a fraction from 0 to 1 and a short str."""
    if isinstance(fraction, bool) or not isinstance(fraction, (int, float)):
        raise TypeError(f"progress must be a number from 0 to 1, got {type(fraction).__name__}")
    value = float(fraction)
    if not 0.0 <= value <= 1.0:  # NaN fails both
        raise ValueError(f"progress must be from 0 to 1, got {fraction!r}")
    if not isinstance(message, str):
        raise TypeError(f"progress message must be a str, got {type(message).__name__}")
    if len(message) > MAX_MESSAGE:
        raise ValueError(f"progress message must be at most {MAX_MESSAGE} characters, got {len(message)}")
    return value, message


def encode(fraction: float, message: str, at: float) -> bytes:
    return json.dumps({"fraction": fraction, "message": message, "updated_at": at},
                      separators=(",", ":"), ensure_ascii=False).encode()


def decode(record: bytes) -> Progress:
    fields = json.loads(record)
    fraction = float(fields["fraction"])
    if not math.isfinite(fraction):
        raise ValueError(f"a progress record holds {fraction}")
    at = datetime.fromtimestamp(float(fields["updated_at"]), timezone.utc)
    return Progress(fraction, str(fields.get("message", "")), at)


_Report = tuple[float, str, float]


class _JobReports:
    """One job's reports on their way: the newest not yet written and the
    task that writes them."""

    __slots__ = ("pending", "pump", "hurry")

    def __init__(self) -> None:
        self.pending: _Report | None = None
        self.pump: asyncio.Task[None] | None = None
        # Set when the job ends: what is left is written without waiting.
        self.hurry = asyncio.Event()


class ProgressWriter:
    """A worker's writer of progress. Reports come from the loop and from
    task threads and are handed to the loop, where a job's report is
    written at once if its last write is `_MIN_INTERVAL_S` old, else when it
    is, as the newest of those that came meanwhile. A write that fails is
    logged: progress is never worth failing a job for."""

    def __init__(self, core: "TovikCore", loop: asyncio.AbstractEventLoop) -> None:
        self._core = core
        self._loop = loop
        self._loop_thread = threading.get_ident()
        self._lock = threading.Lock()
        #: reports not yet taken over by the loop, by job id
        self.inbox: dict[str, _Report] = {}
        #: jobs whose reports are being written, by id
        self.jobs: dict[str, _JobReports] = {}

    def report(self, job_id: str, fraction: object, message: object) -> None:
        # Checked here, to raise at the call; encoded only if written.
        report = (*checked(fraction, message), time.time())
        with self._lock:
            handed = bool(self.inbox)
            self.inbox[job_id] = report
        if handed:
            return  # the loop takes it with the others
        if threading.get_ident() == self._loop_thread:
            self._loop.call_soon(self._take)
            return
        try:
            self._loop.call_soon_threadsafe(self._take)
        except RuntimeError:
            pass  # the loop is closed: the worker is gone

    def _take(self) -> None:
        with self._lock:
            inbox, self.inbox = self.inbox, {}
        for job_id, report in inbox.items():
            reports = self.jobs.get(job_id)
            if reports is None:
                reports = self.jobs[job_id] = _JobReports()
            reports.pending = report
            if reports.pump is None:
                reports.pump = self._loop.create_task(self._pump(job_id, reports))

    async def _pump(self, job_id: str, reports: _JobReports) -> None:
        try:
            while reports.pending is not None:
                report, reports.pending = reports.pending, None
                await self._write(job_id, encode(*report))
                if not reports.hurry.is_set():
                    try:
                        await asyncio.wait_for(reports.hurry.wait(), _MIN_INTERVAL_S)
                    except TimeoutError:
                        pass
        finally:
            reports.pump = None
            if self.jobs.get(job_id) is reports:
                del self.jobs[job_id]

    async def _write(self, job_id: str, record: bytes) -> None:
        try:
            await self._core.set_progress(job_id, record, _RUNNING_TTL_MS)
        except Exception as e:
            log.warning("job %s: its progress was not stored: %s", job_id, e)

    async def flush(self, job_id: str) -> None:
        """Writes at once what the job reported last and is not written
        yet: the job ended, and its finishing must find it in place."""
        self._take()
        reports = self.jobs.pop(job_id, None)
        if reports is None:
            return
        reports.hurry.set()
        if reports.pump is not None:
            await asyncio.shield(reports.pump)
