from __future__ import annotations

import functools
import inspect
import math
from collections.abc import Callable, Coroutine, Mapping
from datetime import datetime, timedelta
from typing import TYPE_CHECKING, Any, Generic, ParamSpec, Protocol, TypeVar

from tovik._envelopes import Aborted, Dead, Done, Failed
from tovik._headers import checked_headers, outgoing_headers
from tovik._ids import new_job_id
from tovik._job import Job
from tovik._limits import ConcurrencyKey, RateLimit, RunLimits
from tovik._signature import TaskSignature
from tovik._sync import run_sync

if TYPE_CHECKING:
    from tovik._queue import Queue
    from tovik._runtime import QueueRuntime
    from tovik._workflow import Then

P = ParamSpec("P")
P2 = ParamSpec("P2")
T = TypeVar("T")
T_contra = TypeVar("T_contra", contravariant=True)
R = TypeVar("R")
# A batch mixes tasks of different return types: a list of calls must be a
# list of Call[object] for enqueue_many to accept it.
R_co = TypeVar("R_co", covariant=True)

Backoff = float | Callable[[int], float] | None


class _Steppable(Protocol[T_contra, P2, R]):
    """A task as `Task.then` sees it: its first parameter apart, so that a
    type checker can match it with the result before the step."""

    def __call__(self, first: T_contra, /, *args: P2.args, **kwargs: P2.kwargs) -> object: ...
    def job(self, job_id: str) -> Job[R]: ...


class Call(Generic[R_co]):
    """One job, bound and encoded, waiting to be enqueued by
    `Queue.enqueue_many`."""

    __slots__ = ("task", "job_id", "payload", "lane", "delay_ms", "schedule_ms", "expire_ms", "limits")

    def __init__(
        self, task: Task[Any, R_co], job_id: str, payload: bytes, lane: str, delay_ms: int, schedule_ms: int,
        expire_ms: int, limits: str | None = None,
    ) -> None:
        self.task: Task[Any, Any] = task
        self.job_id = job_id
        self.payload = payload
        self.lane = lane
        self.delay_ms = delay_ms
        self.schedule_ms = schedule_ms
        self.expire_ms = expire_ms
        self.limits = limits

    def item(self) -> tuple[Any, ...]:
        # A finished job of the same id leaves a result behind; enqueueing the
        # id again must not let a waiter read that old result as the new one.
        if self.limits is not None:
            return (self.job_id, self.payload, self.lane, self.delay_ms, self.schedule_ms, self.expire_ms, True,
                    self.limits)
        return (self.job_id, self.payload, self.lane, self.delay_ms, self.schedule_ms, self.expire_ms, True)

    def __repr__(self) -> str:
        return f"<Call {self.task.name} id={self.job_id}>"


class TaskOptions(Generic[P, R]):
    """A task with per-enqueue options set; made by `Task.options`."""

    __slots__ = ("_task", "_runtime", "_signature", "_decode", "_lane", "_id", "_delay_ms", "_schedule_ms",
                 "_expire_ms", "_headers", "_debounce_ms")

    def __init__(
        self,
        task: Task[P, R],
        *,
        delay: float | timedelta | None = None,
        at: datetime | float | None = None,
        lane: str | None = None,
        id: str | None = None,
        expires: float | timedelta | None = None,
        headers: Mapping[str, str] | None = None,
        debounce: float | timedelta | None = None,
    ) -> None:
        runtime = task.queue.runtime
        entry = runtime.declared(task)
        self._task = task
        self._runtime = runtime
        self._signature = entry.signature
        self._decode = entry.decode_result
        self._lane, self._id, self._delay_ms, self._schedule_ms, self._expire_ms = enqueue_options(
            runtime, task.lane, delay=delay, at=at, lane=lane, id=id, expires=expires
        )
        self._headers = checked_headers(headers)
        self._debounce_ms = debounce_window_ms(debounce, id=id, delay=delay, at=at)

    def _outgoing(self, job_id: str) -> dict[str, str] | None:
        hooks = self._runtime.enqueue_hooks
        if not hooks:
            return self._headers
        return outgoing_headers(hooks, self._headers, self._task.name, job_id, self._lane)

    def call(self, *args: P.args, **kwargs: P.kwargs) -> Call[R]:
        task = self._task
        encoded = self._signature.bind(args, kwargs)
        job_id = self._id or new_job_id()
        payload = self._runtime.serializer.encode_payload(task.name, encoded, self._lane, self._outgoing(job_id))
        if self._debounce_ms:
            raise TypeError(f"{task.name}: a debounced enqueue cannot join a batch; use enqueue")
        limits = None if task.limits is None else task.limits.descriptor(args, kwargs)
        return Call(task, job_id, payload, self._lane, self._delay_ms, self._schedule_ms, self._expire_ms, limits)

    async def enqueue(self, *args: P.args, **kwargs: P.kwargs) -> Job[R]:
        # Call.item() without the Call: this is every enqueue's path.
        name = self._task.name
        runtime = self._runtime
        encoded = self._signature.bind(args, kwargs)
        job_id = self._id or new_job_id()
        payload = runtime.serializer.encode_payload(name, encoded, self._lane, self._outgoing(job_id))
        limits = self._task.limits
        if self._debounce_ms:
            return await debounced(runtime, self._task, job_id, payload, self._lane, self._debounce_ms,
                                   self._expire_ms, None if limits is None else limits.descriptor(args, kwargs),
                                   self._decode)
        if limits is not None:
            enqueued = await runtime.batcher.submit(
                (job_id, payload, self._lane, self._delay_ms, self._schedule_ms, self._expire_ms, True,
                 limits.descriptor(args, kwargs))
            )
            return Job(runtime, job_id, name, enqueued, self._decode)
        enqueued = await runtime.batcher.submit(
            (job_id, payload, self._lane, self._delay_ms, self._schedule_ms, self._expire_ms, True)
        )
        return Job(runtime, job_id, name, enqueued, self._decode)

    def enqueue_sync(self, *args: P.args, **kwargs: P.kwargs) -> Job[R]:
        """`enqueue` for code without a running event loop."""
        return run_sync(self.enqueue(*args, **kwargs))


def debounce_window_ms(
    debounce: float | timedelta | None, *, id: str | None, delay: object, at: object
) -> int:
    """The debounce window in ms (0: none), checked against the options it
    cannot go with."""
    if debounce is None:
        return 0
    window = _milliseconds(debounce, "debounce")
    if window == 0:
        raise ValueError("debounce must be a positive number of seconds")
    if id is None:
        raise TypeError("debounce needs an id: the enqueues of one id are what it gathers")
    if delay is not None or at is not None:
        raise TypeError("debounce sets when the job starts: it takes no delay or at")
    return window


async def debounced(
    runtime: QueueRuntime, task: Task[Any, Any], job_id: str, payload: bytes, lane: str, window_ms: int,
    expire_ms: int, limits: str | None, decode: Callable[[bytes], Any],
) -> Job[Any]:
    """A debounced enqueue: the handle of the job that will run, which is
    the id's own unless a started job of the id still holds it."""
    running_id, _ = await runtime.core.debounce(
        job_id, new_job_id(), payload, lane, window_ms, expire_ms, limits
    )
    return Job(runtime, running_id, task.name, True, decode)


def enqueue_options(
    runtime: QueueRuntime,
    default_lane: str,
    *,
    delay: float | timedelta | None,
    at: datetime | float | None,
    lane: str | None,
    id: str | None,
    expires: float | timedelta | None,
) -> tuple[str, str | None, int, int, int]:
    """The options of one enqueue, checked: (lane, id or None, delay_ms,
    schedule_ms, expire_ms)."""
    if lane is None:
        lane = default_lane
    else:
        runtime.check_lane(lane, "lane")
    if id is not None and (not isinstance(id, str) or not id):
        raise TypeError(f"id must be a non-empty str, got {id!r}")
    if id is not None and not id.isascii():
        try:
            id.encode()
        except UnicodeEncodeError:
            raise ValueError(f"id must be text that UTF-8 can encode, got {id!r}") from None
    if at is None:
        schedule_ms = 0
    elif isinstance(at, datetime):
        schedule_ms = max(1, int(at.timestamp() * 1000))
    elif isinstance(at, (int, float)) and not isinstance(at, bool):
        if not math.isfinite(at):
            raise ValueError(f"at must be a finite time, got {at}")
        schedule_ms = _bounded(max(1, int(at * 1000)), "at")
    else:
        raise TypeError(f"at must be a datetime or seconds since the epoch, got {type(at).__name__}")
    return lane, id, _milliseconds(delay, "delay"), schedule_ms, _milliseconds(expires, "expires")


class Task(Generic[P, R]):
    """A function declared with `Queue.task`. Calling it runs the function
    here and now; `enqueue` runs it on a worker."""

    def __init__(
        self,
        queue: Queue,
        fn: Callable[..., Any],
        *,
        name: str | None = None,
        lane: str | None = None,
        retries: int = 0,
        timeout: float | None = None,
        dead_letter: bool = True,
        backoff: Backoff = None,
        rate_limit: RateLimit | None = None,
        concurrency_key: ConcurrencyKey | None = None,
        max_concurrency: int | None = None,
    ) -> None:
        if not callable(fn):
            raise TypeError(f"a task must be a function, got {type(fn).__name__}")
        if name is None:
            name = getattr(fn, "__qualname__", None)
            if not isinstance(name, str):
                raise TypeError(f"{fn!r} has no name of its own: give the task a name=")
        elif not isinstance(name, str) or not name:
            raise TypeError(f"name must be a non-empty str, got {name!r}")
        runtime = queue.runtime
        if lane is None:
            lane = runtime.default_lane
        else:
            runtime.check_lane(lane, "lane")
        if not isinstance(retries, int) or isinstance(retries, bool) or retries < 0:
            raise ValueError(f"retries must be an int of 0 or more, got {retries!r}")
        if timeout is not None and (not isinstance(timeout, (int, float)) or isinstance(timeout, bool) or timeout <= 0):
            raise ValueError(f"timeout must be a positive number of seconds, got {timeout!r}")
        if not isinstance(dead_letter, bool):
            raise TypeError(f"dead_letter must be a bool, got {dead_letter!r}")
        if backoff is not None and not callable(backoff):
            if not isinstance(backoff, (int, float)) or isinstance(backoff, bool) or backoff < 0:
                raise ValueError(f"backoff must be seconds (0 or more) or a function of the try, got {backoff!r}")
        self.fn = fn
        self.name = name
        self.lane = lane
        self.retries = retries
        self.timeout = None if timeout is None else float(timeout)
        self.dead_letter = dead_letter
        self.backoff = backoff
        self.limits: RunLimits | None = None
        if rate_limit is not None or concurrency_key is not None or max_concurrency is not None:
            self.limits = RunLimits(fn, name, rate_limit=rate_limit, concurrency_key=concurrency_key,
                                    max_concurrency=max_concurrency)
        self.is_async = inspect.iscoroutinefunction(fn)
        self._queue = queue
        self._runtime = runtime
        serializer = runtime.serializer
        self._signature = TaskSignature(fn, name, serializer)
        returns = self._signature.return_type
        try:
            self._decode_result = serializer.decoder(Done[returns] | Failed | Dead | Aborted)  # type: ignore[valid-type]
        except TypeError as e:
            raise TypeError(f"{name}: the return type cannot be decoded by the {serializer.name} serializer: {e}")
        functools.update_wrapper(self, fn)
        # Registered once all is checked: the worker finds its tasks, and the
        # tools their argument types, in the runtime.
        runtime.declare(self, self._signature, self._decode_result)
        self._defaults: TaskOptions[P, R] = TaskOptions(self)

    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> object:
        return self.fn(*args, **kwargs)

    def __repr__(self) -> str:
        return f"<Task {self.name} lane={self.lane}>"

    @property
    def queue(self) -> Queue:
        """The queue the task was declared on."""
        return self._queue

    def options(
        self,
        *,
        delay: float | timedelta | None = None,
        at: datetime | float | None = None,
        lane: str | None = None,
        id: str | None = None,
        expires: float | timedelta | None = None,
        headers: Mapping[str, str] | None = None,
        debounce: float | timedelta | None = None,
    ) -> TaskOptions[P, R]:
        """Options for one enqueue: `delay` (seconds) or `at` (a time) to run
        later, another `lane`, a job `id` that makes the job unique,
        `expires` (seconds) after which a job that has not run is dropped,
        and `headers` (str to str) that the job carries to its runs
        (`current_job().headers`). `debounce` (seconds, with an `id`):
        enqueues of the id within the window make one run, with the last
        arguments, a window after the last of them (docs/guide.md, "Limits")."""
        return TaskOptions(self, delay=delay, at=at, lane=lane, id=id, expires=expires, headers=headers,
                           debounce=debounce)

    def call(self, *args: P.args, **kwargs: P.kwargs) -> Call[R]:
        """The job for `Queue.enqueue_many`, checked and encoded now."""
        return self._defaults.call(*args, **kwargs)

    def then(self: _Steppable[T, P2, R], *args: P2.args, **kwargs: P2.kwargs) -> Then[T, R]:
        """A step of a workflow (`tovik.chain`, `Group.then`): a job of this
        task whose first argument is what the step before it returned, the
        others bound and encoded now."""
        from tovik._workflow import bind_step

        assert isinstance(self, Task)
        return bind_step(self, args, kwargs)

    async def enqueue(self, *args: P.args, **kwargs: P.kwargs) -> Job[R]:
        # TaskOptions.enqueue with no options, written out: one coroutine
        # per call instead of two.
        runtime = self._runtime
        lane = self.lane
        encoded = self._signature.bind(args, kwargs)
        job_id = new_job_id()
        if runtime.enqueue_hooks:
            headers = outgoing_headers(runtime.enqueue_hooks, None, self.name, job_id, lane)
            payload = runtime.serializer.encode_payload(self.name, encoded, lane, headers)
        else:
            payload = runtime.serializer.encode_payload(self.name, encoded, lane)
        if self.limits is not None:
            descriptor = self.limits.descriptor(args, kwargs)
            enqueued = await runtime.batcher.submit((job_id, payload, lane, 0, 0, 0, True, descriptor))
        else:
            enqueued = await runtime.batcher.submit((job_id, payload, lane, 0, 0, 0, True))
        return Job(runtime, job_id, self.name, enqueued, self._decode_result)

    def enqueue_sync(self, *args: P.args, **kwargs: P.kwargs) -> Job[R]:
        """`enqueue` for code without a running event loop."""
        return run_sync(self._defaults.enqueue(*args, **kwargs))

    def job(self, job_id: str) -> Job[R]:
        """A handle on a job of this task, by id; its result is typed."""
        return Job(self._runtime, job_id, self.name, True, self._decode_result)

    def retry_delay_ms(self, tries: int) -> int:
        """Delay before the next try; 0 lets the core back off by tries²."""
        backoff = self.backoff
        if backoff is None:
            return 0
        seconds = backoff(tries) if callable(backoff) else backoff
        return max(1, int(seconds * 1000))


class AsyncTask(Task[P, R]):
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> Coroutine[Any, Any, R]:
        result: Coroutine[Any, Any, R] = self.fn(*args, **kwargs)
        return result


class SyncTask(Task[P, R]):
    def __call__(self, *args: P.args, **kwargs: P.kwargs) -> R:
        result: R = self.fn(*args, **kwargs)
        return result


def _milliseconds(value: float | timedelta | None, what: str) -> int:
    if value is None:
        return 0
    if isinstance(value, timedelta):
        seconds = value.total_seconds()
    elif isinstance(value, (int, float)) and not isinstance(value, bool):
        seconds = float(value)
    else:
        raise TypeError(f"{what} must be seconds or a timedelta, got {type(value).__name__}")
    if seconds < 0:
        raise ValueError(f"{what} must not be negative, got {value}")
    if not math.isfinite(seconds):
        raise ValueError(f"{what} must be a finite number of seconds, got {value}")
    # Any positive time at all must stay a delay: 0 means "now" to the core.
    return _bounded(max(1, int(seconds * 1000)) if seconds > 0 else 0, what)


_MAX_MS = 2**63 - 1


def _bounded(ms: int, what: str) -> int:
    if ms > _MAX_MS:
        raise ValueError(f"{what} is too far in the future")
    return ms


