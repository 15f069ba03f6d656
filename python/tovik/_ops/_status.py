"""`tovik status`: the core's overview facts, labelled."""

from __future__ import annotations

import time
from datetime import datetime, timezone

import msgspec

from tovik._heartbeat import read_worker_card
from tovik._ops._progress import ProgressFacts, fill_progress
from tovik._ops._limits import LimitFacts, read_limits
from tovik._ops._target import Target


def ms_to_time(ms: int | None) -> datetime | None:
    if ms is None:
        return None
    return datetime.fromtimestamp(ms / 1000, timezone.utc)


class LaneFacts(msgspec.Struct):
    name: str
    #: entries in the lane's stream, taken by a worker or not
    length: int
    #: entries a worker has taken and not finished (running or prefetched)
    pending: int
    #: delayed jobs, retries waiting for their time included
    scheduled: int
    #: when the earliest delayed job is due
    next_due: datetime | None


class RunningJob(msgspec.Struct, omit_defaults=True):
    id: str
    task: str | None
    tries: int
    #: what its task reported last, if anything (left out of JSON when none)
    progress: ProgressFacts | None = None


class WorkerFacts(msgspec.Struct):
    id: str
    info: str | None
    host: str | None
    pid: int | None
    started: datetime | None
    #: jobs delivered to it and not finished (running or prefetched)
    held: int
    #: when it last wrote its heartbeat, when that can be told
    last_beat: datetime | None
    #: task threads still running a call the worker gave up on
    stuck: int = 0
    #: background tasks down after a failure
    down: list[str] = []


class CronFacts(msgspec.Struct):
    name: str
    #: the record as the scheduler wrote it
    record: str
    schedule: str | None = None
    #: the schedule's time zone, when not UTC
    tz: str | None = None
    next_run: datetime | None = None
    last_run: datetime | None = None


class CronRecord(msgspec.Struct):
    """The scheduler's own record; other programs may write other text."""

    schedule: str | None = None
    next_run: int | None = None
    last_run: int | None = None
    tz: str | None = None


class QueueStatus(msgspec.Struct):
    queue: str
    lanes: list[LaneFacts]
    #: the running jobs with the lowest ids, at most `RUNNING_PAGE` of them
    running: list[RunningJob]
    workers: list[WorkerFacts]
    dead: int
    crons: list[CronFacts]
    #: consumer name to the jobs it holds, for consumers that are not live workers too
    held: dict[str, int]
    #: all running jobs, of which `running` lists a page
    running_total: int = 0
    #: run limits in use: each one's use now and the jobs waiting on it
    limits: list[LimitFacts] = []


#: running jobs whose payloads one status read decodes
RUNNING_PAGE = 100


_cron_decoder = msgspec.json.Decoder(CronRecord)


async def read_status(target: Target) -> QueueStatus:
    """The queue's lanes (most urgent first), running jobs, live workers,
    dead count and cron schedules."""
    facts = await target.call(target.core.overview(running_limit=RUNNING_PAGE))
    lanes = [
        LaneFacts(name, length, pending, scheduled, ms_to_time(next_due))
        for name, length, pending, scheduled, next_due in facts["lanes"]
        if name in target.lanes  # a bare queue without keys has no lane, whatever the core was given
    ]
    running = [
        RunningJob(job_id, target.decode_payload(payload)[0], retries)
        for job_id, payload, retries in sorted(facts["running"])
    ]
    await fill_progress(target, running)
    held: dict[str, int] = dict(facts["held"])
    ttls = [ttl for _worker_id, ttl in facts["heartbeats"]]
    beats = sorted(((read_worker_card(text), ttl) for text, ttl in zip(facts["workers"], ttls)),
                   key=lambda beat: (beat[0].started or 0, beat[0].id))
    now_ms = int(time.time() * 1000)
    workers = []
    for card, ttl in beats:
        last_beat = None
        if ttl is not None and card.ttl is not None:
            last_beat = ms_to_time(now_ms - max(0, card.ttl - ttl))
        count = held.get(card.id, 0) if card.id else (card.running or 0)
        workers.append(WorkerFacts(card.id, card.info, card.host, card.pid, ms_to_time(card.started), count, last_beat,
                                   card.stuck or 0, list(card.down or [])))
    crons = [_cron(name, record) for name, record in sorted(facts["crons"].items())]
    limits = await read_limits(target)
    return QueueStatus(target.name, lanes, running, workers, facts["dead"], crons, held, facts["running_total"],
                       limits)


async def finished_per_window(target: Target, window_s: float, windows: int) -> list[int] | None:
    """Jobs that stored a result in each of the last `windows` windows,
    oldest first, or None when results are not kept (then nothing tells)."""
    ttl = target.result_ttl_ms or 0
    if ttl == 0:
        return None
    return await target.call(target.core.finished_counts(ttl, max(1, int(window_s * 1000)), windows))


def _cron(name: str, text: str) -> CronFacts:
    try:
        record = _cron_decoder.decode(text)
    except msgspec.DecodeError:
        return CronFacts(name, text)
    return CronFacts(name, text, record.schedule, record.tz, ms_to_time(record.next_run),
                     ms_to_time(record.last_run))
