"""A newsletter's background jobs: welcome mails on a high lane, the issue's
mails with retries, thumbnails rendered in threads on a low lane and a
contact sheet made of them once all are rendered (a fan-in), digests that
can be aborted, and an archive job that a stopping worker lets finish.

The worker runs them with `tovik worker tasks:queue` from this directory;
the queue's Redis comes from TOVIK_URL.
"""

from __future__ import annotations

import asyncio
import logging
import time
from dataclasses import dataclass
from datetime import datetime

import tovik

log = logging.getLogger("newsletter")

queue = tovik.Queue(
    "newsletter",
    lanes=["high", "default", "low"],
    weights={"high": 5, "default": 3, "low": 1},
)


@dataclass
class Subscriber:
    email: str
    name: str


class MailboxUnavailable(Exception):
    pass


class MailServer:
    """Stands in for an SMTP connection pool: opened once per worker."""

    def __init__(self) -> None:
        self.sent = 0

    async def send(self, to: str, subject: str) -> None:
        await asyncio.sleep(0.002)
        self.sent += 1


mail = MailServer()


@queue.on_startup
async def open_mail_server() -> None:
    log.info("mail server connection open")


@queue.on_shutdown
async def close_mail_server() -> None:
    log.info("mail server connection closed after %d mails", mail.sent)


@queue.task(retries=3, timeout=10, backoff=0.2)
async def send_email(to: Subscriber, subject: str, when: datetime | None = None) -> bool:
    job = tovik.current_job()
    domain = to.email.rpartition("@")[2]
    if domain == "bounce.example":
        # Every try fails: after the retries the job is dead-lettered,
        # where it waits to be replayed once the address is fixed.
        raise MailboxUnavailable(f"{to.email}: mailbox unavailable")
    if domain == "greylist.example" and job.tries < 3:
        # The server asks to come back later: not an error, a retry.
        raise tovik.Retry(delay=0.1)
    await mail.send(to.email, subject)
    return True


@queue.task(lane="low")
def render_thumbnail(path: str, width: int) -> dict[str, int]:
    # A plain function: it runs in the worker's thread pool.
    time.sleep(0.005)
    return {"width": width, "height": width * 3 // 4}


@queue.task(lane="low")
def contact_sheet(sizes: list[dict[str, int]], title: str) -> str:
    # The fan-in of a group of render_thumbnail jobs: runs once, after the
    # last of them, with their results in order.
    return f"{title}: {len(sizes)} covers, {sum(size['width'] for size in sizes)} px wide"


@queue.task(timeout=300)
async def build_digest(subscriber: Subscriber, issues: list[int]) -> str:
    await asyncio.sleep(60)  # long enough to be aborted while it runs
    return f"digest of {len(issues)} issues for {subscriber.name}"


@queue.task
async def compile_archive(issues: int) -> int:
    await asyncio.sleep(1.0)
    return issues
