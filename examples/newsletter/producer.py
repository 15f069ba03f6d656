"""Enqueues the newsletter's jobs and reads how each ended."""

from __future__ import annotations

from datetime import datetime, timezone

import tovik
from tasks import Subscriber, build_digest, contact_sheet, queue, render_thumbnail, send_email


async def produce() -> None:
    ada = Subscriber("ada@example.com", "Ada")
    welcome = await send_email.options(lane="high", id="welcome-ada").enqueue(ada, "Welcome!")
    again = await send_email.options(lane="high", id="welcome-ada").enqueue(ada, "Welcome!")
    print(f"welcome mail {welcome.id}: enqueued={welcome.enqueued}, the same id again: enqueued={again.enqueued}")

    readers = [Subscriber(f"reader{i}@example.com", f"Reader {i}") for i in range(300)]
    now = datetime.now(timezone.utc)
    calls = [send_email.call(r, "Issue 42", when=now) for r in readers]
    thumbs = [render_thumbnail.call(f"covers/{i}.png", 320) for i in range(50)]
    jobs = await queue.enqueue_many([*calls, *thumbs])
    print(f"enqueued {len(jobs)} jobs in one batch")

    covers = tovik.group(render_thumbnail.call(f"covers/{i}.png", 160) for i in range(8))
    sheet = await covers.then(contact_sheet.then(title="Issue 42")).enqueue()

    later = await send_email.options(delay=0.5).enqueue(ada, "Reminder")
    greylisted = await send_email.enqueue(Subscriber("bob@greylist.example", "Bob"), "Issue 42")
    bounced = await send_email.enqueue(Subscriber("eve@bounce.example", "Eve"), "Issue 42")
    digest = await build_digest.enqueue(ada, [40, 41, 42])

    await digest.wait_for(tovik.Status.RUNNING, timeout=30)
    await digest.abort("Ada unsubscribed")

    sent = [await j.result(timeout=30) for j in jobs[: len(calls)]]
    sizes = [await j.result(timeout=30) for j in jobs[len(calls):]]
    print(f"issue 42: {sum(1 for ok in sent if ok)} mails sent; {len(sizes)} thumbnails, e.g. {sizes[0]}")
    print(f"contact sheet: {await sheet.result(timeout=30)}")
    print(f"welcome: {await welcome.result(timeout=10)}, reminder after 0.5 s: {await later.result(timeout=10)}")
    print(f"greylisted: sent={await greylisted.result(timeout=10)} on the third try")
    try:
        await bounced.result(timeout=30)
    except tovik.TaskFailed as e:
        print(f"bounced: {e.error_type}: {e.message} (tries {e.tries}, dead-lettered: {e.dead})")
    try:
        await digest.result(timeout=10)
    except tovik.TaskAborted as e:
        print(f"digest: {await digest.status()}, reason: {e.reason!r}")
