"""The queue's runtime: what its tasks, jobs, worker and tools share.

`Queue` is the public face; behind it, one `QueueRuntime` holds the native
core (made on first use), the codec, the settings and the registries of
declared tasks, cron schedules and hooks. `Queue` hands it to each
collaborator it makes, and the tools that are given a `Queue` take it from
`Queue.runtime`, so that what each of them may touch is this object's
surface and nothing else of the queue's.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Awaitable, Callable, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple

import msgspec

from tovik._core import TovikCore, TovikError
from tovik._envelopes import Aborted, Dead, Done, Ending, Failed, StatusOnly
from tovik._status import Status

if TYPE_CHECKING:
    from tovik._cron import CronSchedule
    from tovik._enqueue_batch import EnqueueBatcher
    from tovik._headers import EnqueueHook
    from tovik._middleware import Middleware
    from tovik._serializers import Serializer
    from tovik._signature import TaskSignature
    from tovik._task import Task
    from tovik._worker import Worker

Hook = Callable[[], Awaitable[None] | None]

_ENDINGS = {"done": Status.DONE, "failed": Status.FAILED, "dead": Status.DEAD, "aborted": Status.ABORTED}
_STATUS_OF: dict[type, Status] = {Done: Status.DONE, Failed: Status.FAILED, Dead: Status.DEAD, Aborted: Status.ABORTED}


def check_lane(queue: str, lanes: tuple[str, ...], lane: object, what: str) -> None:
    if not isinstance(lane, str):
        raise TypeError(f"{what} must be a str, got {type(lane).__name__}")
    if lane not in lanes:
        raise ValueError(f"{what} {lane!r} is not a lane of queue {queue!r} {list(lanes)}")


class Declared(NamedTuple):
    """One declared task with what its enqueues and its runs need: the
    signature binds and decodes arguments, `decode_result` reads its
    results with the return type."""

    task: Task[Any, Any]
    signature: TaskSignature
    decode_result: Callable[[bytes], Any]


class QueueRuntime:
    """One queue's core, codec and settings, checked by `Queue` before they
    get here."""

    def __init__(
        self,
        name: str,
        *,
        url: str | None,
        lanes: tuple[str, ...],
        default_lane: str,
        weights: dict[str, int] | None,
        limits: dict[str, int] | None,
        result_ttl: float | None,
        idle_timeout: float,
        serializer: Serializer,
        connection: Mapping[str, Any],
    ) -> None:
        from tovik._enqueue_batch import EnqueueBatcher

        self.name = name
        self.lanes = lanes
        self.default_lane = default_lane
        self.weights = weights
        self.limits = limits
        self.result_ttl = result_ttl
        self.idle_timeout = idle_timeout
        self.serializer = serializer
        # Passed to the core as they are: it checks them against the URL.
        self.connection = dict(connection)
        self.tasks: dict[str, Declared] = {}
        self.crons: list[CronSchedule] = []
        self.startup: list[Hook] = []
        self.shutdown: list[Hook] = []
        #: run around every job, the first outermost (tovik._middleware)
        self.middleware: list[Middleware] = []
        #: called at every enqueue, to add headers (tovik._headers)
        self.enqueue_hooks: list[EnqueueHook] = []
        #: the worker running in this process, if any
        self.worker: Worker | None = None
        self.batcher: EnqueueBatcher = EnqueueBatcher(self)
        self.decode_ending: Callable[[bytes], Ending] = serializer.decoder(Ending)
        self._status_decoder = serializer.decoder(StatusOnly)
        self._url = url
        self._core: TovikCore | None = None
        self._core_lock = threading.Lock()
        if url is not None:
            # A URL given is checked now, with the connection settings.
            self._make_core()

    # -- Redis -----------------------------------------------------------------

    @property
    def url(self) -> str:
        # Without a URL, TOVIK_URL is read when Redis is first needed, not
        # at construction: a test that points it at its own server after
        # importing the application must not find the queue bound to another.
        if self._url is None:
            url = os.environ.get("TOVIK_URL")
            if not url:
                raise ValueError(
                    f"Queue {self.name!r} has no Redis URL: pass url=... to tovik.Queue or set TOVIK_URL."
                )
            self._url = url
        return self._url

    @property
    def core(self) -> TovikCore:
        core = self._core
        if core is None:
            core = self._make_core()
        return core

    @property
    def cluster(self) -> bool:
        """Whether the queue's keys carry its name as a hash tag."""
        scheme = self.url.partition("://")[0].lower()
        return bool(self.connection.get("cluster")) or scheme in ("redis+cluster", "rediss+cluster")

    def _make_core(self) -> TovikCore:
        with self._core_lock:
            if self._core is None:
                try:
                    self._core = TovikCore(self.core_config())
                except TovikError as e:
                    # Not the URL itself: it may carry a password.
                    raise ValueError(f"url is not a Redis URL: {e}") from None
            return self._core

    def core_config(self, **overrides: Any) -> dict[str, Any]:
        ttl = self.result_ttl
        config: dict[str, Any] = {
            "redis_url": self.url,
            "queue_name": self.name,
            # The core serves its configured lanes from last to first.
            "priorities": list(reversed(self.lanes)),
            "idle_timeout_ms": int(self.idle_timeout * 1000),
            "result_ttl_ms": -1 if ttl is None else int(ttl * 1000),
            **self.connection,
        }
        if self.weights is not None:
            config["weights"] = dict(self.weights)
        if self.limits is not None:
            config["limits"] = dict(self.limits)
        config.update(overrides)
        return config

    # -- declarations ------------------------------------------------------------

    def declare(self, task: Task[Any, Any], signature: TaskSignature, decode_result: Callable[[bytes], Any]) -> None:
        if task.name in self.tasks:
            raise ValueError(f"queue {self.name!r} already has a task named {task.name!r}; give one a name=")
        self.tasks[task.name] = Declared(task, signature, decode_result)

    def declared(self, task: Task[Any, Any]) -> Declared:
        """The entry of `task`; ValueError when it is not this queue's."""
        entry = self.tasks.get(task.name)
        if entry is None or entry.task is not task:
            raise ValueError(f"{task!r} belongs to queue {task.queue.name!r}, not {self.name!r}")
        return entry

    def check_lane(self, lane: object, what: str) -> None:
        check_lane(self.name, self.lanes, lane, what)

    # -- reading what Redis holds -------------------------------------------------

    def read_ending(self, data: bytes, decode: Callable[[bytes], Any] | None) -> Any:
        """A stored result as its envelope: with the task's types when
        `decode` is given and still fits, plain values otherwise."""
        if decode is not None:
            try:
                return decode(data)
            except Exception:
                pass  # the task's types changed since: fall back to plain values
        try:
            return self.decode_ending(data)
        except Exception:
            # Not ours (another serializer, or written by something else).
            return Failed("UnknownError", f"unreadable result ({len(data)} bytes)")

    def ending_status(self, data: bytes) -> Status:
        if not self.serializer.typed:
            return _STATUS_OF.get(type(self.read_ending(data, None)), Status.FAILED)
        try:
            return _ENDINGS.get(self._status_decoder(data).status, Status.FAILED)
        except (msgspec.DecodeError, ValueError, TypeError):
            return Status.FAILED

    def describe_payload(self, payload: bytes | None) -> tuple[str | None, dict[str, Any] | None]:
        """(task name, arguments) of a stored payload, the arguments only
        for a task declared here; (None, None) for one that cannot be read."""
        if payload is None:
            return None, None
        try:
            name, raw, _lane = self.serializer.decode_payload(payload)
        except Exception:
            return None, None
        entry = self.tasks.get(name)
        if entry is None:
            return name, None
        return name, entry.signature.decode_untyped(raw)
