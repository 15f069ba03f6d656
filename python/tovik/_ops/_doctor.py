"""`tovik doctor`: the core's diagnostics as findings an operator can act on."""

from __future__ import annotations

from enum import StrEnum
from typing import Any

import msgspec

from tovik._core import TovikError
from tovik._heartbeat import read_worker_card
from tovik._ops._target import RedisUnreachable, Target
from tovik._wording import plural

#: the oldest server with what the queue relies on (XAUTOCLAIM, ZRANGE BYSCORE)
MIN_REDIS = (6, 2)
SLOW_PING_MS = 50.0


class Severity(StrEnum):
    OK = "ok"
    WARNING = "warning"
    ERROR = "error"


class Finding(msgspec.Struct):
    check: str
    severity: Severity
    message: str
    #: what to do about it; empty when nothing needs doing
    hint: str = ""
    #: which finding this is, for scripts: stable where the message is not
    code: str = ""


def unreachable(error: Exception) -> Finding:
    """The one finding when Redis cannot be reached."""
    return Finding("redis", Severity.ERROR, str(error),
                   "check the URL, that redis-server runs, and that this host may connect to it", "unreachable")


class DoctorReport(msgspec.Struct):
    queue: str
    findings: list[Finding]

    @property
    def healthy(self) -> bool:
        return all(f.severity != Severity.ERROR for f in self.findings)


async def diagnose(target: Target) -> DoctorReport:
    """Never raises for an outage: an unreachable Redis is a finding."""
    timeout_ms = int(target.timeout_s * 1000)
    try:
        facts = await target.call(target.core.doctor(timeout_ms))
    except (RedisUnreachable, TovikError) as e:
        return DoctorReport(target.name, [unreachable(e)])
    findings = [_latency(facts["latency_ms"])]
    findings.append(_version(facts))
    waiting = 0
    if "lanes" in facts:
        # A bare queue without keys has no lane, whatever the core was given.
        lane_facts = [row for row in facts["lanes"] if row[0] in target.lanes]
        lane_findings, waiting = _lanes(target, lane_facts)
        findings += lane_findings
    else:
        findings.append(Finding(
            "lanes", Severity.ERROR, f"the lanes cannot be read: {facts['lanes_error']}",
            f"a key under {target.prefix}:queues: holds the wrong type; inspect it with redis-cli TYPE",
            "lanes_unreadable",
        ))
    live: list[str] = []
    if "workers" in facts:
        live = [read_worker_card(text).id for text in facts["workers"]]
        findings.append(_workers(len(live), waiting))
    else:
        findings.append(Finding("workers", Severity.ERROR, f"live workers cannot be read: {facts['workers_error']}",
                                code="workers_unreadable"))
    if "write" in facts:
        findings.append(Finding("write", Severity.OK, "Redis accepts writes", code="writable"))
    else:
        findings.append(Finding(
            "write", Severity.ERROR, f"Redis refuses writes: {facts['write_error']}",
            "point the queue at the primary, not a read-only replica; check maxmemory and disk space",
            "read_only",
        ))
    try:
        overview = await target.call(target.core.overview())
    except (RedisUnreachable, TovikError) as e:
        findings.append(Finding("queue", Severity.ERROR, f"the queue's facts cannot be read: {e}",
                                code="queue_unreadable"))
        return DoctorReport(target.name, findings)
    findings += _queue(overview, set(live), "workers" in facts)
    if "lanes" in facts and "workers" in facts and not live and _nothing_in(lane_facts, overview):
        try:
            used = await target.call(target.core.ever_used())
        except RedisUnreachable as e:
            findings.append(Finding("queue", Severity.ERROR, f"the queue's keys cannot be listed: {e}",
                                    code="queue_unreadable"))
        else:
            if not used:
                findings.append(never_used(target.name))
    return DoctorReport(target.name, findings)


def never_used(name: str) -> Finding:
    # An error, not a warning: a health check of a misspelt queue must fail,
    # and a queue in service has a key, a worker or a record.
    return Finding("queue", Severity.ERROR,
                   f"queue {name!r} has never been used: no key, no worker, no record of it in this Redis",
                   "check the queue's name and the Redis URL (database number included); "
                   "a new queue is used once a worker starts or a job is enqueued", "never_used")


def _nothing_in(lanes: list[Any], overview: dict[str, Any]) -> bool:
    return (all(length == 0 and scheduled == 0 and group is None for _lane, length, scheduled, group in lanes)
            and not overview["dead"] and not overview["held"] and not overview["crons"] and not overview["running"])


def _latency(latency_ms: float) -> Finding:
    if latency_ms > SLOW_PING_MS:
        return Finding("redis", Severity.WARNING, f"Redis answers slowly: {latency_ms:.1f} ms per round trip",
                       "check the network between this host and Redis, and the server's load", "slow")
    return Finding("redis", Severity.OK, f"Redis answers in {latency_ms:.1f} ms", code="reachable")


def _version(facts: dict[str, Any]) -> Finding:
    if "version_error" in facts:
        return Finding("version", Severity.WARNING, f"the server version cannot be read: {facts['version_error']}",
                       code="version_unknown")
    version: str = facts["version"]
    if not version:
        return Finding("version", Severity.WARNING, "the server does not report its version",
                       f"make sure it is Redis {MIN_REDIS[0]}.{MIN_REDIS[1]} or later", "version_unknown")
    try:
        numbers = tuple(int(part) for part in version.split(".")[:2])
    except ValueError:
        return Finding("version", Severity.WARNING, f"unknown server version {version!r}", code="version_unknown")
    if numbers < MIN_REDIS:
        return Finding("version", Severity.ERROR, f"Redis {version} is too old",
                       f"upgrade to Redis {MIN_REDIS[0]}.{MIN_REDIS[1]} or later", "version_too_old")
    return Finding("version", Severity.OK, f"Redis {version}", code="version_supported")


def _lanes(target: Target, lanes: list[tuple[str, int, int, Any]]) -> tuple[list[Finding], int]:
    findings = []
    waiting = 0
    for lane, length, scheduled, group in lanes:
        waiting += length
        if group is None and length > 0:
            findings.append(Finding(
                "lanes", Severity.WARNING, f"lane {lane!r} holds {plural(length, 'job')} that no worker has ever read",
                "start a worker for this queue: tovik worker APP", "lane_never_read",
            ))
    if not findings:
        total = sum(length + scheduled for _l, length, scheduled, _g in lanes)
        findings.append(Finding(
            "lanes", Severity.OK, f"{plural(len(lanes), 'lane')}, {plural(total, 'job')} waiting or scheduled",
            code="lanes_readable",
        ))
    return findings, waiting


def _workers(live: int, waiting: int) -> Finding:
    if live == 0 and waiting > 0:
        return Finding("workers", Severity.ERROR, f"no live worker, and {plural(waiting, 'job')} waiting in the lanes",
                       "start a worker for this queue: tovik worker APP", "no_worker_for_waiting_jobs")
    if live == 0:
        return Finding("workers", Severity.WARNING, "no live worker", "start a worker before enqueueing jobs",
                       "no_worker")
    return Finding("workers", Severity.OK, plural(live, "live worker"), code="workers_live")


def _queue(overview: dict[str, Any], live: set[str], know_live: bool) -> list[Finding]:
    findings = []
    dead: int = overview["dead"]
    if dead:
        findings.append(Finding("dead", Severity.WARNING, plural(dead, "dead job"),
                                "look at them with tovik dead list, then replay or delete them", "dead_jobs"))
    else:
        findings.append(Finding("dead", Severity.OK, "no dead jobs", code="no_dead_jobs"))
    if know_live:
        for consumer, count in sorted(overview["held"].items()):
            if consumer not in live:
                findings.append(Finding(
                    "held", Severity.WARNING,
                    f"{plural(count, 'job')} held by {consumer!r}, which has no heartbeat",
                    "a worker died holding them: they go back to the queue once its idle timeout passes",
                    "held_without_heartbeat",
                ))
    return findings
