"""The worker runner: dispatch, outcomes, aborts, shutdown and restarts
around the native core's run loop."""

from __future__ import annotations

import asyncio
import contextvars
import functools
import inspect
import logging
import signal
import time
import traceback
import uuid
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from tovik._aborts import ABORT, INTERRUPT, AbortWatcher, RunningJob
from tovik._context import JobContext, _current
from tovik._core import TovikCore, TovikError
from tovik._cron import run_scheduler
from tovik._envelopes import Aborted, Dead, Done, Failed
from tovik._errors import Retry, WorkerDied
from tovik._headers import Headers
from tovik._heartbeat import worker_card_text
from tovik._middleware import Chain, build_chain
from tovik._progress import ProgressWriter
from tovik._signature import ArgumentsMismatch
from tovik._supervised import Supervised
from tovik._thread_calls import ThreadCalls
from tovik._threads import DaemonPool
from tovik._wording import plural
from tovik._workflow_step import StepOutcome, Steps, with_step

if TYPE_CHECKING:
    from tovik._runtime import Declared, QueueRuntime
    from tovik._serializers import Step
    from tovik._task import Task

Outcome = tuple[int, bytes, int, str]

_DONE, _FAILED, _RETRY, _DEAD, _ABORTED, _INTERRUPTED = 0, 1, 2, 3, 4, 5
_RESTART_FIRST_S = 0.5
_RESTART_MAX_S = 30.0

log = logging.getLogger("tovik.worker")
job_log = logging.getLogger("tovik.job")


def _task_lookup() -> Callable[[asyncio.AbstractEventLoop], asyncio.Task[Any] | None]:
    """The cheapest call that answers asyncio.current_task(loop)."""
    try:
        import _asyncio
    except ImportError:
        return asyncio.current_task
    native = getattr(_asyncio, "current_task", None)
    if native is not None:
        return native  # type: ignore[no-any-return]
    # 3.11's current_task is a Python function over this dict, which the
    # native tasks keep: asking the dict saves a call per job.
    tasks = getattr(_asyncio, "_current_tasks", None)
    return tasks.get if isinstance(tasks, dict) else asyncio.current_task


_current_task = _task_lookup()


class Worker:
    def __init__(
        self,
        runtime: QueueRuntime,
        *,
        concurrency: int,
        burst: bool,
        shutdown_timeout: float,
        handle_signals: bool,
        prefetch: int | None,
        info: str | None,
        threads: int | None,
        poll_interval: float,
        worker_id: str | None = None,
    ) -> None:
        if not isinstance(concurrency, int) or isinstance(concurrency, bool) or concurrency < 1:
            raise ValueError(f"concurrency must be a positive int, got {concurrency!r}")
        if prefetch is not None and (not isinstance(prefetch, int) or isinstance(prefetch, bool) or prefetch < 1):
            raise ValueError(f"prefetch must be a positive int, got {prefetch!r}")
        if threads is not None and (not isinstance(threads, int) or isinstance(threads, bool) or threads < 1):
            raise ValueError(f"threads must be a positive int, got {threads!r}")
        if not isinstance(shutdown_timeout, (int, float)) or shutdown_timeout < 0:
            raise ValueError(f"shutdown_timeout must be 0 or more seconds, got {shutdown_timeout!r}")
        if not isinstance(poll_interval, (int, float)) or poll_interval <= 0:
            raise ValueError(f"poll_interval must be positive seconds, got {poll_interval!r}")
        if info is not None and not isinstance(info, str):
            raise TypeError(f"info must be a str, got {type(info).__name__}")
        if worker_id is not None and (not isinstance(worker_id, str) or not worker_id):
            raise ValueError(f"worker_id must be a non-empty str, got {worker_id!r}")
        self._runtime = runtime
        self._tasks = runtime.tasks
        self._serializer = runtime.serializer
        self._encode = runtime.serializer.encoder()
        self._decode_payload = runtime.serializer.decode_payload_step
        self._decode_job = runtime.serializer.decode_job
        #: the middleware as one call, built when the worker starts
        self._chain: Chain | None = None
        self._steps = Steps(runtime)
        self._concurrency = concurrency
        self._burst = bool(burst)
        self._shutdown_timeout = float(shutdown_timeout)
        self._handle_signals = handle_signals
        self._prefetch = prefetch
        self._info = info
        self._threads = threads or concurrency
        self._poll_block_ms = max(1, int(poll_interval * 1000))
        # One name for every restart, so that the heartbeat and the entries
        # this worker holds stay under one consumer.
        self.worker_id = worker_id or uuid.uuid4().hex[:12]
        self._running: set[RunningJob] = set()
        self._aborts = AbortWatcher(runtime, self._running)
        self._stopping = False
        self._hurried = False
        #: the core of the current run; None between runs
        self.core: TovikCore | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stopped: asyncio.Event | None = None
        self._hurry_timer: asyncio.TimerHandle | None = None
        self._pool: DaemonPool | None = None
        self._calls: ThreadCalls | None = None
        self._background: list[Supervised] = []
        self._progress: ProgressWriter | None = None

    # -- stopping --------------------------------------------------------------

    def request_stop(self, hurry: bool = False) -> None:
        loop = self._loop
        if loop is None:
            self._stopping = True
            return
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            self._stop(hurry)
        else:
            loop.call_soon_threadsafe(self._stop, hurry)

    def _on_signal(self, signum: int) -> None:
        name = signal.Signals(signum).name
        if self._stopping:
            log.warning("%s again: interrupting running jobs", name)
            self._hurry()
        else:
            log.info("%s: stopping (again to interrupt running jobs)", name)
            self._stop(False)

    def _stop(self, hurry: bool) -> None:
        if not self._stopping:
            self._stopping = True
            log.info(
                "worker %s stopping: %d jobs running, waiting up to %s s for them",
                self.worker_id, len(self._running), self._shutdown_timeout,
            )
            if self._stopped is not None:
                self._stopped.set()
            if self.core is not None:
                self.core.stop()
            if self._loop is not None:
                self._hurry_timer = self._loop.call_later(self._shutdown_timeout, self._hurry)
        if hurry:
            self._hurry()

    def _hurry(self) -> None:
        if self._hurried:
            return
        self._hurried = True
        if self._running:
            log.warning("interrupting %d running jobs; they go back to the queue", len(self._running))
        for running in list(self._running):
            running.cancel(INTERRUPT)

    # -- the run -----------------------------------------------------------------

    async def run(self) -> None:
        loop = asyncio.get_running_loop()
        self._loop = loop
        self._stopped = asyncio.Event()
        if self._stopping:
            self._stopped.set()
        installed = self._install_signals(loop)
        self._pool = DaemonPool(self._threads)
        self._calls = ThreadCalls(self._pool)
        self._chain = build_chain(self._runtime.middleware)
        self._progress = ProgressWriter(self._runtime.core, loop)
        try:
            await _call_hooks(self._runtime.startup, "startup", raise_errors=True)
            stopped = self._stopped
            helpers = [Supervised("abort-listener", self._aborts.listen)]
            # A burst worker leaves once the queue is empty: it schedules
            # nothing that would outlive it.
            if not self._burst and self._runtime.crons:
                helpers.append(Supervised("cron", lambda: run_scheduler(self._runtime, stopped)))
            self._background = helpers
            for helper in helpers:
                helper.start()
            try:
                await self._serve(loop)
            except asyncio.CancelledError:
                # Cancelled from outside: the core's run is dropped with it,
                # so make sure it stops too, and hand running jobs back.
                self._stop(hurry=True)
                raise
            finally:
                await asyncio.gather(*(helper.stop() for helper in helpers))
                self._background = []
                await _call_hooks(self._runtime.shutdown, "shutdown", raise_errors=False)
        finally:
            for signum in installed:
                loop.remove_signal_handler(signum)
            if self._hurry_timer is not None:
                self._hurry_timer.cancel()
            self._pool.shutdown(wait=False)
            self._loop = None
        log.info("worker %s stopped", self.worker_id)

    def _install_signals(self, loop: asyncio.AbstractEventLoop) -> list[int]:
        installed: list[int] = []
        if not self._handle_signals:
            return installed
        for signum in (signal.SIGINT, signal.SIGTERM):
            try:
                loop.add_signal_handler(signum, self._on_signal, signum)
            except (RuntimeError, ValueError, NotImplementedError) as e:
                log.debug("cannot handle %s here: %s", signal.Signals(signum).name, e)
            else:
                installed.append(signum)
        return installed

    async def _serve(self, loop: asyncio.AbstractEventLoop) -> None:
        pause = _RESTART_FIRST_S
        # When Redis went away: an outage is logged once as it starts and
        # once as it ends, however many restarts it takes.
        outage_since: float | None = None
        log.info(
            "worker %s serving queue %r (tasks: %s)", self.worker_id, self._runtime.name,
            ", ".join(sorted(self._tasks)) or "none",
        )
        restart = False
        while not self._stopping:
            config = self._runtime.core_config(
                concurrency=self._concurrency,
                burst=self._burst,
                worker_id=self.worker_id,
                poll_block_ms=self._poll_block_ms,
            )
            if self._prefetch is not None:
                config["prefetch"] = self._prefetch
            # A fresh core per run: a core's stop is final, and its
            # connections after an outage are best not trusted.
            core = TovikCore(config)
            self.core = core
            started = loop.time()
            try:
                if outage_since is not None:
                    # The run says nothing when it connects: a first request
                    # tells when the outage is over.
                    if not await self._reached(core):
                        break
                    log.info("worker %s reached Redis again after %.1f s", self.worker_id,
                             loop.time() - outage_since)
                    outage_since = None
                if restart:
                    # The last run ended on a lost connection: finishes it
                    # sent may not have landed. Those runs did report, so
                    # their jobs go back without the try, and are not taken
                    # for jobs whose worker died.
                    await core.release_worker(self.worker_id, died=False)
                restart = True
                card = worker_card_text(self.worker_id, self._info, core.idle_timeout_ms, self.stuck_threads,
                                        [name for name, up in self.background().items() if not up])
                await core.run(self._execute, card)
            except TovikError as e:
                if self._stopping:
                    break
                outage_since = self._outage(outage_since, loop, e)
                await self._pause(pause)
                pause = min(pause * 2, _RESTART_MAX_S)
                continue
            finally:
                self.core = None
            if self._stopping:
                break
            if self._burst:
                try:
                    if not await self._work_left(core):
                        break
                except TovikError as e:
                    outage_since = self._outage(outage_since, loop, e)
                    await self._pause(pause)
                    pause = min(pause * 2, _RESTART_MAX_S)
                    continue
            if loop.time() - started > _RESTART_MAX_S:
                pause = _RESTART_FIRST_S
            # The core's run ends by itself only when it lost Redis.
            outage_since = self._outage(outage_since, loop, None)
            await self._pause(pause)
            pause = min(pause * 2, _RESTART_MAX_S)

    def _outage(
        self, since: float | None, loop: asyncio.AbstractEventLoop, error: BaseException | None
    ) -> float:
        """Logs the start of an outage (later failures of the same one only
        at debug) and returns when it started."""
        cause = f" ({error})" if error is not None else ""
        if since is None:
            log.error("worker %s lost Redis%s; restarting until it is back", self.worker_id, cause)
            return loop.time()
        log.debug("worker %s still cannot reach Redis%s", self.worker_id, cause)
        return since

    async def _reached(self, core: TovikCore) -> bool:
        """Whether one request went through before the worker was asked to
        stop; raises the request's TovikError."""
        assert self._stopped is not None
        probe = core.queue_size()
        stopping = asyncio.ensure_future(self._stopped.wait())
        either: set[asyncio.Future[Any]] = {probe, stopping}
        try:
            await asyncio.wait(either, return_when=asyncio.FIRST_COMPLETED)
        finally:
            stopping.cancel()
        if not probe.done():
            probe.cancel()
            return False
        probe.result()
        return True

    async def _pause(self, seconds: float) -> None:
        assert self._stopped is not None
        try:
            await asyncio.wait_for(self._stopped.wait(), seconds)
        except TimeoutError:
            pass

    async def _work_left(self, core: TovikCore) -> bool:
        """Whether a burst run ended early: entries nobody has taken, or
        delayed jobs already due."""
        facts = await core.overview()
        now_ms = time.time() * 1000
        for _lane, length, pending, _scheduled, next_due in facts["lanes"]:
            if length > pending or (next_due is not None and next_due <= now_ms):
                return True
        return False

    # -- one job -------------------------------------------------------------------

    async def _execute(self, job_id: str, payload: bytes, tries: int, aborted: bool) -> Outcome | StepOutcome:
        """The core's callback. Every way out is an outcome: an exception
        here would be stored as an empty failure, telling nobody why."""
        name = ""
        try:
            if aborted:
                step = None
                try:
                    name, _raw, _lane, step = self._decode_payload(payload)
                except Exception:
                    pass  # an abort needs no payload
                outcome = await self._aborted_outcome(job_id, name, tries, 0.0)
                return outcome if step is None else with_step(outcome, step)
            try:
                name, raw, lane, headers, step = self._decode_job(payload)
            except Exception as e:
                return self._unrunnable(
                    job_id, name, tries, "PayloadError",
                    f"the payload cannot be decoded by the {self._serializer.name} serializer: {e}",
                )
            declared = self._tasks.get(name)
            if declared is None:
                return self._unrunnable(
                    job_id, name, tries, "UnknownTask", f"queue {self._runtime.name!r} has no task named {name!r}"
                )
            task = declared.task
            if step is not None:
                return with_step(await self._step(job_id, declared, raw, tries, lane, headers, step), step)
            if tries > task.retries + 1:
                return await self._worker_died(job_id, task, tries)
            try:
                args, kwargs = declared.signature.call_arguments(raw)
            except ArgumentsMismatch as e:
                return self._unrunnable(job_id, name, tries, "ArgumentsMismatch", str(e))
            return await self._run(job_id, task, args, kwargs, tries, lane or task.lane, headers)
        except asyncio.CancelledError:
            return (_INTERRUPTED, b"", 0, name)
        except BaseException as e:
            log.exception("job %s: the worker failed to handle it", job_id)
            return (_FAILED, self._failure_envelope(Failed, e, tries, name), 0, name)

    async def _step(self, job_id: str, declared: Declared, raw: Any, tries: int, lane: str, headers: Headers,
                    step: Step) -> Outcome:
        # A job of a workflow: as any other, once its input is filled in.
        task = declared.task
        if tries > task.retries + 1:
            return await self._worker_died(job_id, task, tries)
        raw, ended = await self._steps.arguments(declared, raw, tries, step)
        if ended is not None:
            return ended
        try:
            args, kwargs = declared.signature.call_arguments(raw)
        except ArgumentsMismatch as e:
            return self._unrunnable(job_id, task.name, tries, "ArgumentsMismatch", str(e))
        return await self._run(job_id, task, args, kwargs, tries, lane or task.lane, headers)

    async def _run(
        self, job_id: str, task: Task[Any, Any], args: Sequence[Any], kwargs: dict[str, Any], tries: int, lane: str,
        headers: Headers,
    ) -> Outcome:
        # The loop is passed in: asking for the running one costs a lookup per job.
        current = _current_task(self._loop)  # type: ignore[arg-type]
        running = RunningJob(job_id, current)
        self._running.add(running)
        # tuple.__new__ builds the named tuple without the Python-level
        # __new__ that the class's own call goes through.
        context = tuple.__new__(JobContext, (job_id, task.name, tries, lane, headers, self._progress))
        token = _current.set(context)
        started = time.perf_counter()
        error: BaseException | None = None
        # Asked once a job: DEBUG on implies INFO on.
        verbose = job_log.isEnabledFor(logging.INFO)
        if verbose and job_log.isEnabledFor(logging.DEBUG):
            job_log.debug("job %s %s try %d started", job_id, task.name, tries,
                          extra={"job_id": job_id, "task": task.name, "tries": tries})
        try:
            if self._hurried:
                running.reason = INTERRUPT
                raise asyncio.CancelledError
            if self._aborts.announced_before_start(job_id) and await self._aborts.marker(job_id) is not None:
                running.reason = ABORT
                raise asyncio.CancelledError
            chain = self._chain
            if chain is not None:
                value = await chain(context, functools.partial(self._call_task, job_id, task, args, kwargs))
            elif task.is_async:
                if task.timeout is None:
                    value = await task.fn(*args, **kwargs)
                else:
                    async with asyncio.timeout(task.timeout):
                        value = await task.fn(*args, **kwargs)
            else:
                value = await self._in_thread(job_id, task, args, kwargs)
            try:
                result = self._encode(Done(value, tries, task.name))
            except Exception as e:
                raise TypeError(
                    f"the return value ({type(value).__name__}) cannot be encoded by the "
                    f"{self._serializer.name} serializer: {e}"
                ) from e
            outcome: Outcome = (_DONE, result, 0, task.name)
        except asyncio.CancelledError as e:
            reason = running.reason
            if reason is None and current is not None and current.cancelling():
                reason = INTERRUPT  # the loop itself is going away
            if current is not None:
                current.uncancel()
            if reason == ABORT:
                outcome = await self._aborted_outcome(job_id, task.name, tries, time.perf_counter() - started)
                return outcome
            if reason == INTERRUPT:
                outcome = (_INTERRUPTED, b"", 0, task.name)
            else:
                error = e
                outcome = self._failure(job_id, task, e, tries)
        except Retry as e:
            error = e
            if tries <= task.retries:
                delay_ms = task.retry_delay_ms(tries) if e.delay is None else max(1, int(e.delay * 1000))
                outcome = (_RETRY, b"", delay_ms, task.name)
            else:
                outcome = self._failure(job_id, task, e, tries)
        except TimeoutError as e:
            error = e
            if not str(e):
                error = TimeoutError(f"the task ran longer than its timeout of {task.timeout} s")
                error.__cause__ = e
            outcome = self._failure(job_id, task, error, tries)
        except BaseException as e:
            error = e
            outcome = self._failure(job_id, task, e, tries)
        finally:
            self._running.discard(running)
            _current.reset(token)
        progress = self._progress
        if progress is not None and (progress.jobs or progress.inbox):
            try:
                await progress.flush(job_id)
            except asyncio.CancelledError:
                # The job has its outcome: a stop that comes now must not
                # turn it into another.
                if current is not None:
                    current.uncancel()
        if outcome[0] == _DONE and not verbose:
            return outcome  # the common end, with nothing to log
        self._log_end(job_id, task, tries, outcome, time.perf_counter() - started, error)
        return outcome

    async def _call_task(self, job_id: str, task: Task[Any, Any], args: Sequence[Any], kwargs: dict[str, Any]) -> Any:
        """The task's own run, at the end of the middleware chain."""
        if not task.is_async:
            return await self._in_thread(job_id, task, args, kwargs)
        if task.timeout is None:
            return await task.fn(*args, **kwargs)
        async with asyncio.timeout(task.timeout):
            return await task.fn(*args, **kwargs)

    async def _in_thread(self, job_id: str, task: Task[Any, Any], args: Sequence[Any], kwargs: dict[str, Any]) -> Any:
        assert self._calls is not None
        call = functools.partial(contextvars.copy_context().run, task.fn, *args, **kwargs)
        return await self._calls.run(job_id, task.name, call, task.timeout)

    # -- health ----------------------------------------------------------------------

    @property
    def stuck_threads(self) -> int:
        """Task threads still running a call this worker gave up on."""
        return 0 if self._calls is None else self._calls.stuck

    def background(self) -> dict[str, bool]:
        """Whether each background task of the running worker is up."""
        return {helper.name: helper.up for helper in self._background}

    # -- outcomes --------------------------------------------------------------------

    def _failure(self, job_id: str, task: Task[Any, Any], error: BaseException, tries: int) -> Outcome:
        if tries <= task.retries:
            return (_RETRY, b"", task.retry_delay_ms(tries), task.name)
        if task.dead_letter:
            return (_DEAD, self._failure_envelope(Dead, error, tries, task.name), 0, task.name)
        return (_FAILED, self._failure_envelope(Failed, error, tries, task.name), 0, task.name)

    def _failure_envelope(
        self, kind: type[Failed] | type[Dead], error: BaseException, tries: int, name: str
    ) -> bytes:
        text = "".join(traceback.format_exception(error))
        try:
            message = str(error)
        except Exception:
            message = f"<{type(error).__name__} whose text cannot be shown>"
        return self._encode(kind(_error_name(error), message, text, tries, name))

    def _unrunnable(self, job_id: str, name: str, tries: int, error: str, message: str) -> Outcome:
        # Dead-lettered at once: trying again cannot help until code or
        # payload change, and a replay after the deploy brings the job back.
        job_log.error("job %s %s cannot run, dead-lettered: %s: %s", job_id, name or "?", error, message,
                      extra={"job_id": job_id, "task": name, "tries": tries, "outcome": "dead"})
        return (_DEAD, self._encode(Dead(error, message, "", tries, name)), 0, name)

    async def _worker_died(self, job_id: str, task: Task[Any, Any], tries: int) -> Outcome:
        # Every run reports how it ended, so a try counted beyond the last
        # allowed one means that run never reported: its worker died with
        # it. Running the job again would risk taking down another.
        spent = tries - 1
        cause = ""
        core = self.core
        if core is not None:
            try:
                death = await core.worker_death(job_id)
            except TovikError as e:
                log.warning("job %s: cannot read how its worker died: %s", job_id, e)
                death = None
            # A record of an earlier death of this job says nothing of this one.
            if death is not None and death[1] == spent:
                cause = death[2]
        error = WorkerDied(cause)
        ending = "dead-lettered" if task.dead_letter else "failed"
        job_log.error("job %s %s %s after %s: %s", job_id, task.name, ending, plural(spent, "try", "tries"), error,
                      extra={"job_id": job_id, "task": task.name, "tries": spent, "outcome": ending})
        if task.dead_letter:
            return (_DEAD, self._failure_envelope(Dead, error, spent, task.name), 0, task.name)
        return (_FAILED, self._failure_envelope(Failed, error, spent, task.name), 0, task.name)

    async def _aborted_outcome(self, job_id: str, name: str, tries: int, duration: float) -> Outcome:
        reason = ""
        marker = await self._aborts.marker(job_id)
        if marker is not None:
            try:
                ending = self._runtime.decode_ending(marker)
            except Exception:
                ending = None
            if isinstance(ending, Aborted):
                reason = ending.reason
        if job_log.isEnabledFor(logging.INFO):
            job_log.info("job %s %s aborted after %.3f s%s", job_id, name or "?", duration,
                         f": {reason}" if reason else "",
                         extra={"job_id": job_id, "task": name, "tries": tries, "duration": duration,
                                "outcome": "aborted"})
        return (_ABORTED, self._encode(Aborted(reason, tries, name)), 0, name)

    def _log_end(
        self, job_id: str, task: Task[Any, Any], tries: int, outcome: Outcome, duration: float,
        error: BaseException | None,
    ) -> None:
        code = outcome[0]
        if code == _DONE:
            if job_log.isEnabledFor(logging.INFO):
                job_log.info("job %s %s done in %.3f s (try %d)", job_id, task.name, duration, tries,
                             extra={"job_id": job_id, "task": task.name, "tries": tries, "duration": duration,
                                    "outcome": "done"})
            return
        extra = {"job_id": job_id, "task": task.name, "tries": tries, "duration": duration}
        if code == _RETRY and isinstance(error, Retry):
            job_log.info("job %s %s try %d asked to be retried in %s", job_id, task.name, tries,
                         f"{outcome[2] / 1000:.3f} s" if outcome[2] > 0 else f"{tries * tries} s",
                         extra={**extra, "outcome": "retry"})
        elif code == _RETRY:
            delay = f"{outcome[2] / 1000:.3f} s" if outcome[2] > 0 else f"{tries * tries} s"
            job_log.warning("job %s %s try %d of %d failed after %.3f s; retry in %s", job_id, task.name, tries,
                            task.retries + 1, duration, delay, exc_info=error, extra={**extra, "outcome": "retry"})
        elif code == _INTERRUPTED:
            job_log.warning("job %s %s interrupted after %.3f s; back in the queue", job_id, task.name, duration,
                            extra={**extra, "outcome": "interrupted"})
        else:
            ending = "dead-lettered" if code == _DEAD else "failed"
            job_log.error("job %s %s %s after %.3f s (try %d)", job_id, task.name, ending, duration, tries,
                          exc_info=error, extra={**extra, "outcome": ending})


def _error_name(error: BaseException) -> str:
    cls = type(error)
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


async def _call_hooks(hooks: list[Callable[[], Any]], what: str, *, raise_errors: bool) -> None:
    for hook in hooks:
        try:
            result = hook()
            if inspect.isawaitable(result):
                await result
        except Exception:
            if raise_errors:
                raise
            log.exception("%s hook %s failed", what, getattr(hook, "__qualname__", hook))
