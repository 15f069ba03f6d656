"""Worker and producer processes of the network chaos test.

    python network_chaos_app.py worker URL RECORDS MARKS
    python network_chaos_app.py produce URL RECORDS PLAN

Records go to a file of the process's own, a line at a time, with the
system-wide monotonic clock, so that they outlive any fault of Redis or of
the network:

- a worker writes "R pid t" once it serves, then for every run of a task
  "S job run tries t" as it starts and "E job run outcome t" as it ends
  (outcome: ok, raised or cancelled);
- the producer writes "Q job t" once a job is known to be enqueued ("Q?"
  when its id was taken already), "A job answer t" for each answer to an
  abort, "H call t" for a call that hung and was given up, and "F" when it
  is finished.

The idle timeout comes from the environment (IDLE_TIMEOUT_S), so that the
test judges repeats by the same figure.

Tasks: "plain" returns n * n, with one retry to spare; "flaky" raises on
its first run (its first run anywhere: MARKS is a directory shared by all
workers) and then returns -n, with two retries to spare; "hang" sleeps for
25 s unless aborted, which the producer does a little after enqueueing it,
with one retry to spare: a worker cut off past its lease by the outage
loses its run to another worker, which counts the lost run as a try, and
the job must still end aborted rather than dead.
"""

import asyncio
import ctypes
import json
import logging
import os
import signal
import sys
import time
import uuid
from contextlib import contextmanager

import tovik

IDLE_TIMEOUT_S = float(os.environ["IDLE_TIMEOUT_S"])
CONCURRENCY = 8
HANG_S = 25.0

# Should the test itself be killed, its processes must not live on; a parent
# gone before the request took effect is caught by the look that follows.
PR_SET_PDEATHSIG = 1
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
if os.getppid() != int(os.environ["PARENT_PID"]):
    sys.exit(1)

mode, url, records_path = sys.argv[1:4]
queue = tovik.Queue("chaos", url=url, idle_timeout=IDLE_TIMEOUT_S)
records = open(records_path, "a", buffering=1)


def note(*fields):
    records.write(" ".join(str(f) for f in (*fields, time.monotonic())) + "\n")


@contextmanager
def recorded_run():
    job = tovik.current_job()
    run = uuid.uuid4().hex[:8]
    note("S", job.id, run, job.tries)
    outcome = "raised"
    try:
        yield
        outcome = "ok"
    except asyncio.CancelledError:
        outcome = "cancelled"
        raise
    finally:
        note("E", job.id, run, outcome)


class FirstRunFails(Exception):
    pass


# One retry: a job that runs on the worker whose route goes half-open, as it
# goes, ends there unseen, and a live worker takes it over once the idle
# timeout passed; with no try left that takeover would end it dead as a
# job whose worker died. The second run is then one the test excuses by the
# cut-off, while a retry spent on anything shorter is still a repeat.
@queue.task(name="plain", retries=1)
async def plain(n: int) -> int:
    with recorded_run():
        await asyncio.sleep(n % 40 / 1000)
        return n * n


@queue.task(name="flaky", retries=2, backoff=0.2)
async def flaky(n: int) -> int:
    with recorded_run():
        await asyncio.sleep(n % 20 / 1000)
        try:
            os.close(os.open(os.path.join(sys.argv[4], tovik.current_job().id), os.O_CREAT | os.O_EXCL))
        except FileExistsError:
            return -n
        raise FirstRunFails(f"first run of {n}")


@queue.task(name="hang", retries=1)
async def hang(n: int) -> int:
    with recorded_run():
        await asyncio.sleep(HANG_S)
        return n


TASKS = {"plain": plain, "flaky": flaky, "hang": hang}


@queue.on_startup
def serving():
    note("R", os.getpid())


async def until_answered(make_call, what):
    """Call until Redis answers: a lost connection is retried; a call that
    hangs is counted as such ("H" record), dropped and retried."""
    while True:
        try:
            return await asyncio.wait_for(make_call(), 15)
        except TimeoutError:
            note("H", what)
        except tovik.TovikError:
            pass
        await asyncio.sleep(0.1)


async def enqueue(batch):
    calls = [TASKS[kind].options(id=job_id).call(n) for job_id, kind, n, _ in batch]
    while calls:
        try:
            jobs = await asyncio.wait_for(queue.enqueue_many(calls), 15)
        except (TimeoutError, tovik.TovikError) as e:
            if isinstance(e, TimeoutError):
                note("H", "enqueue")
            await asyncio.sleep(0.1)
            # The batch may have been staged before its answer was lost;
            # staging a finished job again would run it again.
            left = []
            for call in calls:
                status = await until_answered(lambda c=call: queue.job(c.job_id).status(), "status")
                if status is tovik.Status.NOT_FOUND:
                    left.append(call)
                else:
                    note("Q", call.job_id)
            calls = left
            continue
        for job in jobs:
            note("Q" if job.enqueued else "Q?", job.id)
        return


async def abort_later(job_id, after_s):
    await asyncio.sleep(after_s)
    answer = await until_answered(lambda: queue.job(job_id).abort("chaos"), "abort")
    note("A", job_id, answer)


async def produce(plan):
    """plan: {"batches": [[start offset s, [[job id, kind, n, abort after s], ...]], ...]}"""
    began = time.monotonic()
    aborts = []
    for offset, batch in plan["batches"]:
        await asyncio.sleep(max(0.0, began + offset - time.monotonic()))
        await enqueue(batch)
        aborts += [asyncio.create_task(abort_later(job_id, after)) for job_id, kind, _, after in batch
                   if kind == "hang"]
    await asyncio.gather(*aborts)
    note("F")


if __name__ == "__main__":
    tovik.init_logging(False)
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    if mode == "worker":
        asyncio.run(queue.run_worker(concurrency=CONCURRENCY, poll_interval=0.1, shutdown_timeout=5))
    else:
        with open(sys.argv[4]) as f:
            asyncio.run(produce(json.load(f)))
