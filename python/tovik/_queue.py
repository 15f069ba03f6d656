from __future__ import annotations

import inspect
from datetime import datetime, timedelta, tzinfo
from collections.abc import Callable, Coroutine, Iterable, Mapping, Sequence
from typing import Any, ParamSpec, Protocol, TypeVar, overload

from tovik._envelopes import Dead, Failed
from tovik._errors import TaskFailed
from tovik._headers import EnqueueHook, checked_headers, outgoing_headers
from tovik._ids import new_job_id
from tovik._job import Job
from tovik._limits import ConcurrencyKey, RateLimit
from tovik._middleware import check_middleware
from tovik._runtime import Hook, QueueRuntime, check_lane
from tovik._serializers import Serializer, serializer_named
from tovik._sync import run_sync
from tovik._task import AsyncTask, Backoff, Call, SyncTask, Task, enqueue_options

P = ParamSpec("P")
R = TypeVar("R")
H = TypeVar("H", bound=Hook)
TaskT = TypeVar("TaskT", bound=Task[Any, Any])
M = TypeVar("M")
E = TypeVar("E", bound=EnqueueHook)


class TaskDecorator(Protocol):
    @overload
    def __call__(self, fn: Callable[P, Coroutine[Any, Any, R]], /) -> AsyncTask[P, R]: ...  # type: ignore[overload-overlap]
    @overload
    def __call__(self, fn: Callable[P, R], /) -> SyncTask[P, R]: ...


class CronDecorator(Protocol):
    """`@queue.cron(...)`: a task keeps its own type, a function becomes a
    task with its parameters and return type, as with `@queue.task`."""

    @overload
    def __call__(self, task: TaskT, /) -> TaskT: ...  # type: ignore[overload-overlap]
    @overload
    def __call__(self, fn: Callable[P, Coroutine[Any, Any, R]], /) -> AsyncTask[P, R]: ...  # type: ignore[overload-overlap]
    @overload
    def __call__(self, fn: Callable[P, R], /) -> SyncTask[P, R]: ...


class Queue:
    """One queue: its tasks, its settings, and the handle on Redis.

    - `url`: the Redis server (``redis://host:port/db``, ``rediss://`` for
      TLS, ``redis+sentinel://host:port,.../name/db`` for a primary found
      through Sentinel, ``redis+cluster://host:port,...`` or
      ``rediss+cluster://...`` for a Redis Cluster reached through any of
      the seed nodes listed). Without it the queue reads the environment
      variable ``TOVIK_URL`` when it first needs Redis, so that a module
      that makes its queue at import can be imported without one.
    - `lanes`: the queue's lanes, most urgent first.
    - `default_lane`: where tasks and cron jobs go unless they name a lane:
      by default the lane named ``"default"`` if there is one, otherwise
      the first listed.
    - `weights`: share of each lane when all have work (every lane needs an
      entry); without it, lanes are served in strict order.
    - `limits`: most jobs of a lane that one worker holds at once.
    - `result_ttl`: seconds a result is kept; None keeps it until deleted,
      0 keeps none (then `Job.result` cannot see it).
    - `serializer`: "json" (default), "msgpack", or "pickle" (unsafe with a
      Redis that untrusted programs can write to).
    - `idle_timeout`: seconds after which a job held by a worker that
      vanished is taken over by another.
    - `tls_ca_file`, `tls_cert_file`, `tls_key_file`, `tls_verify`: TLS
      settings of a ``rediss://`` URL; `sentinel_username` and
      `sentinel_password`: the sentinels' own credentials (README, "TLS and
      Sentinel").
    - `cluster`: True for a Redis Cluster named by a ``redis://`` or
      ``rediss://`` URL (its one seed node); a ``redis+cluster://`` URL
      implies it. On a cluster the queue's keys carry its name as a hash tag
      (docs/wire-format.md), so the name must not contain ``{`` or ``}``.

    Settings are checked here, so that a typo fails at import and not in a
    worker at 3 a.m. Nothing connects until the first operation.
    """

    def __init__(
        self,
        name: str,
        *,
        url: str | None = None,
        lanes: Sequence[str] = ("default",),
        default_lane: str | None = None,
        weights: Mapping[str, int] | None = None,
        limits: Mapping[str, int] | None = None,
        result_ttl: float | None = 300.0,
        serializer: str | Serializer = "json",
        idle_timeout: float = 60.0,
        tls_ca_file: str | None = None,
        tls_cert_file: str | None = None,
        tls_key_file: str | None = None,
        tls_verify: str | bool | None = None,
        sentinel_username: str | None = None,
        sentinel_password: str | None = None,
        cluster: bool | None = None,
    ) -> None:
        if not isinstance(name, str):
            raise TypeError(f"name must be a str, got {type(name).__name__}")
        if not name:
            raise ValueError("name must not be empty")
        # Without a URL, TOVIK_URL is read when Redis is first needed.
        if url is not None and not isinstance(url, str):
            raise TypeError(f"url must be a str, got {type(url).__name__}")
        lane_list = _lane_list(lanes)
        weight_map = _lane_map(weights, "weights", lane_list)
        if weight_map is not None and set(weight_map) != set(lane_list):
            missing = [lane for lane in lane_list if lane not in weight_map]
            raise ValueError(f"weights has no entry for lane {missing[0]!r}")
        limit_map = _lane_map(limits, "limits", lane_list)
        if default_lane is None:
            default_lane = "default" if "default" in lane_list else lane_list[0]
        else:
            check_lane(name, lane_list, default_lane, "default_lane")
        if result_ttl is not None and (not isinstance(result_ttl, (int, float)) or isinstance(result_ttl, bool)):
            raise TypeError(f"result_ttl must be seconds or None, got {type(result_ttl).__name__}")
        if result_ttl is not None and result_ttl < 0:
            raise ValueError(f"result_ttl must not be negative (None keeps results), got {result_ttl}")
        if cluster is not None and not isinstance(cluster, bool):
            raise TypeError(f"cluster must be a bool, got {type(cluster).__name__}")
        if not isinstance(idle_timeout, (int, float)) or isinstance(idle_timeout, bool):
            raise TypeError(f"idle_timeout must be seconds, got {type(idle_timeout).__name__}")
        if idle_timeout <= 0:
            raise ValueError(f"idle_timeout must be positive, got {idle_timeout}")
        connection = {
            key: value for key, value in (
                ("tls_ca_file", tls_ca_file), ("tls_cert_file", tls_cert_file), ("tls_key_file", tls_key_file),
                ("tls_verify", tls_verify), ("sentinel_username", sentinel_username),
                ("sentinel_password", sentinel_password), ("cluster", cluster),
            ) if value is not None
        }
        self._runtime = QueueRuntime(
            name,
            url=url,
            lanes=lane_list,
            default_lane=default_lane,
            weights=weight_map,
            limits=limit_map,
            result_ttl=result_ttl,
            idle_timeout=float(idle_timeout),
            serializer=serializer_named(serializer),
            connection=connection,
        )

    def __repr__(self) -> str:
        return f"<Queue {self.name} lanes={list(self.lanes)} tasks={len(self._runtime.tasks)}>"

    @property
    def runtime(self) -> QueueRuntime:
        """The queue's core, codec and settings as its tasks, jobs, worker
        and the command-line tools share them. Internal: its surface may
        change in any release."""
        return self._runtime

    @property
    def name(self) -> str:
        return self._runtime.name

    @property
    def lanes(self) -> tuple[str, ...]:
        return self._runtime.lanes

    @property
    def default_lane(self) -> str:
        return self._runtime.default_lane

    @property
    def weights(self) -> dict[str, int] | None:
        return self._runtime.weights

    @property
    def limits(self) -> dict[str, int] | None:
        return self._runtime.limits

    @property
    def result_ttl(self) -> float | None:
        return self._runtime.result_ttl

    @property
    def idle_timeout(self) -> float:
        return self._runtime.idle_timeout

    @property
    def serializer(self) -> str:
        """The serializer's name: "json", "msgpack", "pickle" or a custom one's."""
        return self._runtime.serializer.name

    @property
    def url(self) -> str:
        """The Redis URL: the one given, or ``TOVIK_URL`` as it was when the
        queue first needed it. Raises ValueError when there is neither."""
        return self._runtime.url

    def core_config(self, **overrides: Any) -> dict[str, Any]:
        """The settings in the form the native core takes."""
        return self._runtime.core_config(**overrides)

    @property
    def tasks(self) -> Mapping[str, Task[Any, Any]]:
        return {name: entry.task for name, entry in self._runtime.tasks.items()}

    # -- declaring ---------------------------------------------------------

    @overload
    def task(self, fn: Callable[P, Coroutine[Any, Any, R]], /) -> AsyncTask[P, R]: ...  # type: ignore[overload-overlap]
    @overload
    def task(self, fn: Callable[P, R], /) -> SyncTask[P, R]: ...
    @overload
    def task(
        self,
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
    ) -> TaskDecorator: ...

    def task(  # type: ignore[misc]  # mypy misreads the optional positional-only fn
        self,
        fn: Callable[..., Any] | None = None,
        /,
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
    ) -> Any:
        """Declare a task: ``@queue.task`` or ``@queue.task(retries=3, ...)``.

        `name` defaults to the function's qualified name; set it to keep
        stored jobs runnable across a rename. `retries` is how many times a
        job that raises is run again before it is dead-lettered (or failed,
        with ``dead_letter=False``); `timeout` bounds one run, in seconds;
        `backoff` is the delay before a retry, in seconds or as a function of
        the try number (default: tries² seconds).

        Run limits, across every worker of the queue (docs/guide.md,
        "Limits"): `rate_limit` (``"100/s"``, ``"5/m"``, ``"1000/h"``, or
        ``(count, timedelta)``) lets no more runs start in any window of
        that length; `concurrency_key` (a parameter's name, or a function of
        the task's arguments) with `max_concurrency` (default 1) lets at
        most that many jobs with the same key run at once.
        """
        options: dict[str, Any] = dict(
            name=name, lane=lane, retries=retries, timeout=timeout, dead_letter=dead_letter, backoff=backoff,
            rate_limit=rate_limit, concurrency_key=concurrency_key, max_concurrency=max_concurrency,
        )
        if fn is None:
            return lambda f: self._declare(f, options)
        return self._declare(fn, options)

    def _declare(self, fn: Callable[..., Any], options: dict[str, Any]) -> Task[Any, Any]:
        import inspect

        cls = AsyncTask if inspect.iscoroutinefunction(fn) else SyncTask
        # The task enters the runtime's registry as it is made.
        task: Task[Any, Any] = cls(self, fn, **options)
        return task

    def cron(
        self,
        expression: str | None = None,
        /,
        *,
        every: timedelta | float | None = None,
        tz: str | tzinfo | None = None,
        kwargs: Mapping[str, Any] | None = None,
        name: str | None = None,
        backfill: bool = False,
        grace: timedelta | float | None = None,
    ) -> CronDecorator:
        """Run a task on a schedule: ``@queue.cron("*/5 * * * *")`` (five
        fields, or six with seconds first) in `tz` (default UTC), or
        ``@queue.cron(every=timedelta(seconds=30))``. It decorates a task or
        a plain function (declared as a task), called with `kwargs`.

        Every worker runs the scheduler; each tick runs once however many
        workers there are. A tick that no worker could start within `grace`
        (default 60 s) is dropped; with `backfill`, ticks missed while no
        worker ran are run when one starts. A malformed expression raises
        ValueError here.
        """
        from tovik._cron import declare

        return declare(self, expression, every=every, tz=tz, kwargs=kwargs, name=name, backfill=backfill,
                       grace=grace)

    def on_startup(self, hook: H) -> H:
        """Run `hook` (sync or async, no arguments) when a worker starts,
        before it takes a job: open pools and clients here."""
        self._runtime.startup.append(hook)
        return hook

    def on_shutdown(self, hook: H) -> H:
        """Run `hook` when a worker stops, after its last job."""
        self._runtime.shutdown.append(hook)
        return hook

    def middleware(self, middleware: M) -> M:
        """Run `middleware` around every job the worker runs: an async
        function ``(job, call_next)`` (or a class, or an object, with that
        async ``__call__``) that gets the job's `JobContext` and returns
        ``await call_next()``, the task's result, or what it chooses. The
        first declared is outermost. An exception from the task comes out
        of ``call_next()``; one that leaves a middleware fails the try as
        the task's own would (retried, then failed or dead-lettered)."""
        self._runtime.middleware.append(check_middleware(middleware))
        return middleware

    def on_enqueue(self, hook: E) -> E:
        """Call `hook` (a plain function) with an `OutgoingJob` at every
        enqueue of this queue's jobs, before the job is encoded: it adds
        headers by setting ``job.headers[name] = value``. An exception from
        it stops the enqueue and reaches its caller."""
        # Called, not awaited: it runs inside Task.call and enqueue_sync too.
        if not callable(hook) or inspect.iscoroutinefunction(hook):
            raise TypeError(f"an enqueue hook must be a plain function (not async), got {hook!r}")
        self._runtime.enqueue_hooks.append(hook)
        return hook

    # -- jobs ----------------------------------------------------------------

    async def enqueue_many(self, calls: Iterable[Call[R]]) -> list[Job[R]]:
        """Enqueue prepared calls (`Task.call`) in one round trip per thousand."""
        calls = list(calls)
        runtime = self._runtime
        decoders = []
        for call in calls:
            if not isinstance(call, Call):
                raise TypeError(f"enqueue_many takes calls made by Task.call(), got {type(call).__name__}")
            if call.task.queue is not self:
                raise ValueError(f"{call!r} belongs to queue {call.task.queue.name!r}, not {self.name!r}")
            decoders.append(runtime.declared(call.task).decode_result)
        if not calls:
            return []
        enqueued = await runtime.core.enqueue_many([call.item() for call in calls])
        return [
            Job(runtime, call.job_id, call.task.name, ok, decode)
            for call, ok, decode in zip(calls, enqueued, decoders)
        ]

    def job(self, job_id: str) -> Job[Any]:
        """A handle on a job by its id. Its result is decoded without the
        task's types; use `Task.job` for a typed one."""
        if not isinstance(job_id, str) or not job_id:
            raise TypeError(f"job_id must be a non-empty str, got {job_id!r}")
        return Job(self._runtime, job_id, None, True)

    async def enqueue_by_name(
        self,
        task: str,
        args: Mapping[str, Any] | None = None,
        /,
        *,
        delay: float | timedelta | None = None,
        at: datetime | float | None = None,
        lane: str | None = None,
        id: str | None = None,
        expires: float | timedelta | None = None,
        headers: Mapping[str, str] | None = None,
    ) -> Job[Any]:
        """Enqueue a job of the task named `task`, for code that does not
        import the task's function (a web service in another repository):
        ``await queue.enqueue_by_name("send_email", {"to": "a@example.com"})``.

        `args` maps parameter names to values, as the payload stores them;
        the options are those of `Task.options`. When this queue declares no
        task of that name, nothing is checked here beyond encoding: the job
        goes to `lane` or the queue's default lane, and the worker checks the
        arguments against the function when it takes the job (a mismatch is
        dead-lettered as ``ArgumentsMismatch``, an unknown name as
        ``UnknownTask``). When it does declare one, this is that task's
        enqueue, checked and in the task's lane.
        """
        if not isinstance(task, str) or not task:
            raise TypeError(f"task must be a task's name (a non-empty str), got {task!r}")
        if args is None:
            values: dict[str, Any] = {}
        elif isinstance(args, Mapping):
            values = dict(args)
        else:
            raise TypeError(f"args must be a mapping of parameter name to value, got {type(args).__name__}")
        for key in values:
            if not isinstance(key, str):
                raise TypeError(f"args must be keyed by parameter names (str), got {key!r}")
        runtime = self._runtime
        declared = runtime.tasks.get(task)
        if declared is not None:
            options = declared.task.options(delay=delay, at=at, lane=lane, id=id, expires=expires, headers=headers)
            return await options.enqueue(**values)
        lane, job_id, delay_ms, schedule_ms, expire_ms = enqueue_options(
            runtime, runtime.default_lane, delay=delay, at=at, lane=lane, id=id, expires=expires
        )
        given = checked_headers(headers)
        serializer = runtime.serializer
        try:
            encoded = serializer.encode_args(values)
        except Exception as e:
            raise TypeError(
                f"{task}(): arguments cannot be encoded by the {serializer.name} serializer: {e}"
            ) from None
        job_id = job_id or new_job_id()
        if runtime.enqueue_hooks:
            given = outgoing_headers(runtime.enqueue_hooks, given, task, job_id, lane)
        payload = serializer.encode_payload(task, encoded, lane, given)
        enqueued = await runtime.batcher.submit((job_id, payload, lane, delay_ms, schedule_ms, expire_ms, True))
        return Job(runtime, job_id, task, enqueued)

    def enqueue_by_name_sync(
        self,
        task: str,
        args: Mapping[str, Any] | None = None,
        /,
        *,
        delay: float | timedelta | None = None,
        at: datetime | float | None = None,
        lane: str | None = None,
        id: str | None = None,
        expires: float | timedelta | None = None,
        headers: Mapping[str, str] | None = None,
    ) -> Job[Any]:
        """`enqueue_by_name` for code without a running event loop."""
        return run_sync(
            self.enqueue_by_name(task, args, delay=delay, at=at, lane=lane, id=id, expires=expires, headers=headers)
        )

    async def size(self) -> int:
        """Jobs waiting in all lanes, delayed ones included."""
        return await self._runtime.core.queue_size()

    # -- dead letters --------------------------------------------------------

    async def dead_jobs(self, limit: int = 100) -> list[TaskFailed]:
        """Dead-lettered jobs, newest first, each as the error it died of."""
        records = await self._runtime.core.dead_list(limit)
        return [self._dead_error(job_id, result) for job_id, _payload, result, _lane, _at in records]

    async def replay(self, job_id: str, lane: str | None = None) -> bool:
        """Put a dead-lettered job back into its lane (or `lane`), with its
        arguments as stored; the tries start again from zero."""
        core = self._runtime.core
        record = await core.dead_get(job_id)
        if record is None:
            return False
        _id, payload, _result, dead_lane, _at = record
        if lane is not None:
            self._runtime.check_lane(lane, "lane")
        return await core.dead_replay(job_id, payload, lane or dead_lane)

    def _dead_error(self, job_id: str, result: bytes) -> TaskFailed:
        ending = self._runtime.read_ending(result, None)
        if isinstance(ending, (Dead, Failed)):
            return TaskFailed(job_id, ending.error, ending.message, ending.traceback, ending.tries, True)
        return TaskFailed(job_id, "UnknownError", "unreadable result", "", 0, True)

    # -- worker --------------------------------------------------------------

    async def run_worker(
        self,
        *,
        concurrency: int = 16,
        burst: bool = False,
        shutdown_timeout: float = 30.0,
        handle_signals: bool = True,
        prefetch: int | None = None,
        info: str | None = None,
        threads: int | None = None,
        poll_interval: float = 0.5,
        worker_id: str | None = None,
    ) -> None:
        """Run a worker for this queue in the running event loop until it is
        stopped (SIGINT/SIGTERM when `handle_signals`, or `stop_worker`), or,
        with `burst`, until no job is left to run.

        On a stop, the worker fetches no more jobs, returns those it holds
        and lets running jobs finish for up to `shutdown_timeout` seconds;
        then (or on a second signal) it cancels them and puts them back for
        the next worker, without counting the interrupted try. Plain-function
        tasks run in a pool of `threads` threads (default: `concurrency`);
        a thread cannot be cancelled, so an aborted, timed-out or interrupted
        plain function runs on in the background while its job moves on.
        A worker that loses Redis logs it and starts again with backoff.
        `worker_id` names the worker in Redis (default: a random one); a
        supervisor that chooses it can hand back the jobs of a worker
        process it saw die (`TovikCore.release_worker`).
        """
        from tovik._worker import Worker

        self.url  # raises now, before the startup hooks run, when there is no URL
        runtime = self._runtime
        if runtime.worker is not None:
            raise RuntimeError(f"a worker of queue {self.name!r} is already running in this process")
        worker = Worker(
            runtime,
            concurrency=concurrency,
            burst=burst,
            shutdown_timeout=shutdown_timeout,
            handle_signals=handle_signals,
            prefetch=prefetch,
            info=info,
            threads=threads,
            poll_interval=poll_interval,
            worker_id=worker_id,
        )
        runtime.worker = worker
        try:
            await worker.run()
        finally:
            runtime.worker = None

    def stop_worker(self, *, hurry: bool = False) -> None:
        """Ask the running worker to stop, as a signal would; safe from any
        thread. With `hurry`, running jobs are interrupted at once."""
        worker = self._runtime.worker
        if worker is not None:
            worker.request_stop(hurry=hurry)


def _lane_list(lanes: object) -> tuple[str, ...]:
    if isinstance(lanes, (str, bytes)) or not isinstance(lanes, Iterable):
        raise TypeError(f"lanes must be a list of names, got {type(lanes).__name__}")
    result = tuple(lanes)
    if not result:
        raise ValueError("lanes must name at least one lane")
    for lane in result:
        if not isinstance(lane, str):
            raise TypeError(f"lanes must be names (str), got {type(lane).__name__}")
        if not lane:
            raise ValueError("lanes must not contain an empty name")
    if len(set(result)) != len(result):
        raise ValueError(f"lanes must be distinct, got {list(result)}")
    return result


def _lane_map(value: object, what: str, lanes: tuple[str, ...]) -> dict[str, int] | None:
    if value is None:
        return None
    if not isinstance(value, Mapping):
        raise TypeError(f"{what} must be a mapping of lane to int, got {type(value).__name__}")
    result: dict[str, int] = {}
    for lane, number in value.items():
        if lane not in lanes:
            raise ValueError(f"{what} names lane {lane!r}, which is not one of {list(lanes)}")
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError(f"{what}[{lane!r}] must be an int, got {type(number).__name__}")
        if number <= 0:
            raise ValueError(f"{what}[{lane!r}] must be positive, got {number}")
        result[lane] = number
    return result


