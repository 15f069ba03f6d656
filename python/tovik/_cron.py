"""Cron schedules: ``@queue.cron("*/5 * * * *")`` and ``@queue.cron(every=...)``.

Every worker process runs the scheduler. Each tick becomes one job whose id
names the schedule and the tick (``cron:{name}:{tick ms}``), enqueued ahead
as a delayed job due at the tick: whichever worker enqueues it first wins,
the core refuses the id to the others while it waits or runs, and a stored
result refuses it after it ran. Workers agree on the ticks because the
ticks follow from the schedule and the clock alone (interval schedules are
aligned to the Unix epoch), so their clocks must agree to well within the
shortest interval.

A tick that no worker could run in time (all were down) is dropped once its
grace period has passed, unless the schedule asks for back-fill.
"""

from __future__ import annotations

import asyncio
import logging
import time
from collections.abc import Callable, Mapping
from datetime import datetime, timedelta, timezone, tzinfo
from typing import TYPE_CHECKING, Any
from zoneinfo import ZoneInfo, ZoneInfoNotFoundError

import msgspec
from cronsim import CronSim, CronSimError

from tovik._core import TovikError

if TYPE_CHECKING:
    from tovik._queue import Queue
    from tovik._runtime import QueueRuntime
    from tovik._task import Task

log = logging.getLogger("tovik.cron")

#: how long after its tick a job may still start, by default
DEFAULT_GRACE_S = 60.0
#: most missed ticks a back-filling schedule enqueues at start
BACKFILL_LIMIT = 1000
_MAX_SLEEP_S = 1.0
_RECHECK_AHEAD_MS = 2000
# A result must outlive the recheck by this much to count as proof.
_RESULT_MARGIN_MS = 5000


class CronRecord(msgspec.Struct, omit_defaults=True):
    """What `tovik status` shows of a schedule (stored with the core's
    `record_cron`): times in ms since the epoch."""

    schedule: str
    next_run: int
    last_run: int | None = None
    tz: str | None = None


_record_encoder = msgspec.json.Encoder()
_record_decoder = msgspec.json.Decoder(CronRecord)


class CronSchedule:
    """One schedule of one task, checked when declared."""

    def __init__(
        self,
        task: Task[Any, Any],
        *,
        expression: str | None,
        every: timedelta | float | None,
        tz: str | tzinfo | None,
        kwargs: Mapping[str, Any] | None,
        name: str | None,
        backfill: bool,
        grace: timedelta | float | None,
    ) -> None:
        if (expression is None) == (every is None):
            raise ValueError("give a cron expression or every=, not both or neither")
        self.task = task
        self.name = name or task.name
        self.kwargs = dict(kwargs or {})
        self.backfill = bool(backfill)
        self.tz = _zone(tz)
        self.expression = expression
        self.every_ms = 0
        if expression is not None:
            if not isinstance(expression, str):
                raise TypeError(f"the cron expression must be a str, got {type(expression).__name__}")
            try:
                CronSim(expression, datetime.now(self.tz))
            except CronSimError as e:
                raise ValueError(f"invalid cron expression {expression!r} for {self.name!r}: {e}") from None
            self.text = expression
        else:
            self.every_ms = _milliseconds(every, "every")
            if self.every_ms < 1000:
                raise ValueError(f"every must be at least one second, got {every!r}")
            self.text = f"every {self.every_ms / 1000:g}s"
        grace_ms = _milliseconds(grace, "grace") if grace is not None else int(DEFAULT_GRACE_S * 1000)
        self.grace_ms = max(1, grace_ms)
        # Binding and encoding the arguments now makes a mismatch fail at
        # declaration, not at the first tick.
        self.payload = task.call(**self.kwargs).payload

    def job_id(self, tick_ms: int) -> str:
        return f"cron:{self.name}:{tick_ms}"

    def next_after(self, now_ms: int) -> int:
        """The first tick strictly after `now_ms`."""
        if self.every_ms:
            return (now_ms // self.every_ms + 1) * self.every_ms
        assert self.expression is not None
        start = datetime.fromtimestamp(now_ms / 1000, self.tz)
        return int(next(CronSim(self.expression, start)).timestamp() * 1000)

    def previous_before(self, tick_ms: int) -> int | None:
        if self.every_ms:
            return tick_ms - self.every_ms
        assert self.expression is not None
        start = datetime.fromtimestamp(tick_ms / 1000, self.tz)
        try:
            return int(next(CronSim(self.expression, start, reverse=True)).timestamp() * 1000)
        except StopIteration:
            return None

    def record(self, next_ms: int) -> str:
        tz = None if self.every_ms or self.tz is timezone.utc else str(self.tz)
        record = CronRecord(self.text, next_ms, self.previous_before(next_ms), tz)
        return _record_encoder.encode(record).decode()


def declare(
    queue: Queue,
    expression: str | None,
    *,
    every: timedelta | float | None,
    tz: str | tzinfo | None,
    kwargs: Mapping[str, Any] | None,
    name: str | None,
    backfill: bool,
    grace: timedelta | float | None,
) -> Callable[[Any], Any]:
    from tovik._task import Task

    def decorate(target: Any) -> Task[Any, Any]:
        task: Task[Any, Any]
        if isinstance(target, Task):
            if target.queue is not queue:
                raise ValueError(f"{target!r} belongs to queue {target.queue.name!r}, not {queue.name!r}")
            task = target
        elif callable(target):
            task = queue.task(target)
        else:
            raise TypeError(f"@queue.cron decorates a task or a function, got {type(target).__name__}")
        schedule = CronSchedule(task, expression=expression, every=every, tz=tz, kwargs=kwargs, name=name,
                                backfill=backfill, grace=grace)
        crons = queue.runtime.crons
        if any(s.name == schedule.name for s in crons):
            raise ValueError(f"queue {queue.name!r} already has a cron schedule named {schedule.name!r}; "
                             "give one a name=")
        crons.append(schedule)
        return task

    return decorate


async def run_scheduler(runtime: QueueRuntime, stopped: asyncio.Event) -> None:
    """Keeps the next tick of every schedule enqueued until `stopped`."""
    schedules = list(runtime.crons)
    if not schedules:
        return
    ensured: dict[str, int] = {}
    # A purge drops the delayed job of a tick: each tick is looked at again
    # shortly before it is due, and once it has passed.
    rechecked: dict[str, int] = {}
    pending_backfill = [s for s in schedules if s.backfill]
    # An outage is logged as it starts and as it ends, not at every try.
    outage_since: float | None = None
    while not stopped.is_set():
        now_ms = _now_ms()
        try:
            if pending_backfill:
                await _backfill(runtime, pending_backfill, now_ms)
                pending_backfill = []
            for schedule in schedules:
                tick = schedule.next_after(now_ms)
                last = ensured.get(schedule.name)
                if last != tick:
                    if last is not None:
                        await _ensure_passed(runtime, schedule, last, tick, now_ms)
                    await _ensure(runtime, schedule, tick, now_ms)
                    ensured[schedule.name] = tick
                elif tick - now_ms <= _RECHECK_AHEAD_MS and rechecked.get(schedule.name) != tick:
                    await _ensure(runtime, schedule, tick, now_ms)
                    rechecked[schedule.name] = tick
        except TovikError as e:
            if outage_since is None:
                outage_since = time.monotonic()
                log.warning("cron scheduler cannot reach Redis (%s); trying again every second", e)
            ensured.clear()
        else:
            if outage_since is not None:
                log.info("cron scheduler reached Redis again after %.1f s", time.monotonic() - outage_since)
                outage_since = None
        wake_ms = min(ensured.values(), default=now_ms + 1000) - _now_ms()
        try:
            await asyncio.wait_for(stopped.wait(), min(max(wake_ms, 5) / 1000, _MAX_SLEEP_S))
        except TimeoutError:
            pass


def _may_recheck_passed(runtime: QueueRuntime, schedule: CronSchedule, tick_ms: int, now_ms: int) -> bool:
    """Whether a tick that has just passed can be enqueued again if it is
    gone: only while its result, the proof that it ran, is surely kept."""
    late_ms = now_ms - tick_ms
    if late_ms >= schedule.grace_ms and not schedule.backfill:
        return False
    ttl = runtime.result_ttl
    return ttl is None or ttl * 1000 > late_ms + _RESULT_MARGIN_MS


async def _ensure_passed(runtime: QueueRuntime, schedule: CronSchedule, last_ms: int, tick_ms: int,
                         now_ms: int) -> None:
    """The ticks from `last_ms` (enqueued ahead) up to `tick_ms` have
    passed. Those after `last_ms` were never enqueued when the loop woke
    later than an interval (it was kept busy, or the process was paused):
    each of them, and `last_ms` itself, is enqueued if nothing of it is
    left and it may still start."""
    passed = last_ms
    if not schedule.backfill:
        # Older ticks can no longer start: the walk begins within the grace.
        passed = max(last_ms, schedule.next_after(now_ms - schedule.grace_ms))
    count = 0
    while passed < tick_ms and count < BACKFILL_LIMIT:
        if _may_recheck_passed(runtime, schedule, passed, now_ms):
            await _ensure(runtime, schedule, passed, now_ms, only_if_gone=True)
        passed = schedule.next_after(passed)
        count += 1


async def _ensure(runtime: QueueRuntime, schedule: CronSchedule, tick_ms: int, now_ms: int, *,
                  only_if_gone: bool = False) -> bool:
    """Enqueues the tick's job unless it exists or already ran; True when
    this call enqueued it.

    `only_if_gone`, for a tick that is already due: its job may be running
    on another worker and finish between a look at its result and the
    enqueue, which would then run it twice; so it is enqueued again only
    when nothing of it is left (no result, no data, not running), as after
    a purge."""
    core = runtime.core
    job_id = schedule.job_id(tick_ms)
    if only_if_gone:
        if await core.status(job_id) != "not_found":
            return False
    elif await core.result(job_id) is not None:
        return False
    expire_ms = 0 if schedule.backfill else max(1, tick_ms - now_ms + schedule.grace_ms)
    limits = schedule.task.limits
    if limits is None:
        staged = await core.enqueue(job_id, schedule.payload, schedule.task.lane, 0, max(1, tick_ms), expire_ms, False)
    else:
        # A limited task's tick carries its limits, which the batch call takes.
        [staged] = await core.enqueue_many([(job_id, schedule.payload, schedule.task.lane, 0, max(1, tick_ms),
                                             expire_ms, False, limits.descriptor((), schedule.kwargs))])
    if staged:
        await core.record_cron(schedule.name, schedule.record(tick_ms))
        log.debug("cron %s: tick %s enqueued as %s", schedule.name, _iso(tick_ms), job_id)
    return bool(staged)


async def _backfill(runtime: QueueRuntime, schedules: list[CronSchedule], now_ms: int) -> None:
    """Enqueues, to run now, the ticks missed since each schedule's record."""
    facts = await runtime.core.overview()
    records: dict[str, str] = facts["crons"]
    for schedule in schedules:
        text = records.get(schedule.name)
        if text is None:
            continue
        try:
            last = _record_decoder.decode(text).next_run
        except msgspec.DecodeError:
            continue
        # The recorded tick was enqueued without expiry: it ran or still
        # waits. The ones after it were never enqueued.
        tick, count = schedule.next_after(last), 0
        while tick <= now_ms and count < BACKFILL_LIMIT:
            if await _ensure(runtime, schedule, tick, now_ms):
                log.info("cron %s: back-filling the tick of %s", schedule.name, _iso(tick))
            tick = schedule.next_after(tick)
            count += 1


def _zone(tz: str | tzinfo | None) -> tzinfo:
    if tz is None:
        return timezone.utc
    if isinstance(tz, tzinfo):
        return tz
    if not isinstance(tz, str):
        raise TypeError(f"tz must be a time zone name or a tzinfo, got {type(tz).__name__}")
    try:
        return ZoneInfo(tz)
    except (ZoneInfoNotFoundError, ValueError):
        raise ValueError(f"unknown time zone {tz!r}") from None


def _milliseconds(value: timedelta | float | None, what: str) -> int:
    if isinstance(value, timedelta):
        return int(value.total_seconds() * 1000)
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return int(value * 1000)
    raise TypeError(f"{what} must be a timedelta or seconds, got {type(value).__name__}")


def _now_ms() -> int:
    return int(time.time() * 1000)


def _iso(ms: int) -> str:
    return datetime.fromtimestamp(ms / 1000, timezone.utc).isoformat()
