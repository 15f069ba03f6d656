"""What an operations command works on: a queue named by the application
(`myapp.tasks:queue`) or a bare one given by URL, name and lanes."""

from __future__ import annotations

import asyncio
from collections.abc import Awaitable, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TypeVar

import msgspec

from tovik._core import BrokerError, TovikCore, TovikError
from tovik._envelopes import Ending
from tovik._ops import _pickled
from tovik._serializers import JsonSerializer, MsgpackSerializer, PickleSerializer, Serializer

if TYPE_CHECKING:
    from tovik._queue import Queue

T = TypeVar("T")

#: seconds an operation may take before Redis counts as unreachable
DEFAULT_TIMEOUT_S = 5.0


class RedisUnreachable(Exception):
    """Redis did not answer; the message names the server and the cause."""


def is_cluster_url(url: str) -> bool:
    return url.partition("://")[0].lower() in ("redis+cluster", "rediss+cluster")


def queue_prefix(name: str, cluster: bool) -> str:
    """What every key of the queue starts with: on a cluster the name is the
    keys' hash tag, so that they share one slot."""
    return f"tovik:{{{name}}}" if cluster else f"tovik:{name}"


@dataclass
class Target:
    """One queue seen from outside its workers.

    `queue` is set when the application was named: its serializer decodes
    payloads and results, and its tasks decide whether a dead job can be
    replayed. A bare target decodes what JSON or MessagePack can read, and
    the envelope of what pickle wrote.
    A pickle queue's values are shown unread (see `_pickled`) unless
    `unsafe_unpickle` is set.
    """

    core: TovikCore
    url: str
    name: str
    lanes: tuple[str, ...]
    queue: Queue | None = None
    timeout_s: float = DEFAULT_TIMEOUT_S
    result_ttl_ms: int | None = 300_000
    serializers: tuple[Serializer, ...] = field(
        default_factory=lambda: (JsonSerializer(), MsgpackSerializer(), PickleSerializer()))
    cluster: bool = False
    unsafe_unpickle: bool = False

    async def close(self) -> None:
        """Nothing to release: every read goes through `core`, whose one
        connection lives as long as the core does."""

    @property
    def prefix(self) -> str:
        return queue_prefix(self.name, self.cluster)

    async def call(self, operation: Awaitable[T]) -> T:
        """Awaits one core operation, turning an outage into RedisUnreachable
        instead of a hang or a traceback."""
        try:
            return await asyncio.wait_for(operation, self.timeout_s)
        except TimeoutError:
            raise RedisUnreachable(f"Redis at {_safe_url(self.url)} did not answer within {self.timeout_s:g} s") from None
        except (BrokerError, OSError) as e:
            raise RedisUnreachable(f"cannot reach Redis at {_safe_url(self.url)}: {e}") from None

    def _unread(self, serializer: Serializer) -> bool:
        return isinstance(serializer, PickleSerializer) and not self.unsafe_unpickle

    def decode_ending(self, data: bytes) -> Ending | None:
        for serializer in self.serializers:
            if self._unread(serializer):
                envelope = _pickled.read_ending(data)
                if envelope is not None:
                    return envelope
                continue
            try:
                ending: Ending = serializer.decoder(Ending)(data)
                return ending
            except Exception:
                continue
        return None

    def decode_payload(self, data: bytes | None) -> tuple[str | None, Any]:
        """(task name, arguments as plain values) or (None, None) when the
        payload is in no format this target reads."""
        if data is None:
            return None, None
        for serializer in self.serializers:
            if self._unread(serializer):
                try:
                    task, summary, _lane = _pickled.read_payload(data)
                except ValueError:
                    continue
                return task, summary
            try:
                task, raw, _lane = serializer.decode_payload(data)
            except Exception:
                continue
            try:
                if isinstance(raw, msgspec.Raw):
                    return task, serializer.decoder(Any)(bytes(raw))
                return task, serializer.args_decoder(None)(raw)
            except Exception:
                return task, None
        return None, None


async def open_target(
    app: str | None = None,
    *,
    url: str | None = None,
    queue_name: str | None = None,
    lanes: Sequence[str] | None = None,
    timeout_s: float = DEFAULT_TIMEOUT_S,
    unsafe_unpickle: bool = False,
) -> Target:
    """A target from an application path, or from `url` and `queue_name`.

    Raises ValueError for a combination that names no queue, and
    tovik._app.AppError for an application path that does not lead to one.
    """
    if app is not None:
        if url is not None or queue_name is not None or lanes:
            raise ValueError("give either an application path or --url/--queue, not both")
        from tovik._app import load_queue

        return target_of(load_queue(app), timeout_s=timeout_s, unsafe_unpickle=unsafe_unpickle)
    if not url or not queue_name:
        raise ValueError("name the queue: an application path (myapp.tasks:queue) or --url and --queue")
    core = _bare_core(url, queue_name, lanes or ())
    if not lanes:
        # A bare queue's lanes are those its workers registered; a queue no
        # worker served has them looked up by their keys. Lanes that never
        # held a job are then not found, and nothing is lost by that.
        try:
            lanes = await asyncio.wait_for(core.known_lanes(), timeout_s)
        except TimeoutError:
            raise RedisUnreachable(f"Redis at {_safe_url(url)} did not answer within {timeout_s:g} s") from None
        except (BrokerError, OSError) as e:
            raise RedisUnreachable(f"cannot reach Redis at {_safe_url(url)}: {e or type(e).__name__}") from None
        if tuple(lanes) not in ((), ("default",)):
            core = _bare_core(url, queue_name, lanes)
    return Target(core, url, queue_name, tuple(lanes), timeout_s=timeout_s, result_ttl_ms=None,
                  cluster=is_cluster_url(url))


def _bare_core(url: str, queue_name: str, lanes: Sequence[str]) -> TovikCore:
    try:
        # The core wants a lane; a queue without keys shows none (see
        # `Target.lanes`), rather than one made up here.
        return TovikCore({"redis_url": url, "queue_name": queue_name,
                          "priorities": list(reversed(tuple(lanes) or ("default",)))})
    except TovikError as e:
        raise ValueError(f"{_safe_url(url)} is not a Redis URL: {e}") from None


def target_of(queue: Queue, *, timeout_s: float = DEFAULT_TIMEOUT_S, unsafe_unpickle: bool = False) -> Target:
    runtime = queue.runtime
    ttl = runtime.result_ttl
    return Target(
        runtime.core,
        runtime.url,
        runtime.name,
        tuple(runtime.lanes),
        queue=queue,
        timeout_s=timeout_s,
        result_ttl_ms=-1 if ttl is None else int(ttl * 1000),
        serializers=(runtime.serializer,),
        cluster=runtime.cluster,
        unsafe_unpickle=unsafe_unpickle,
    )


def _safe_url(url: str) -> str:
    """The URL without its password, fit for a message."""
    scheme, sep, rest = url.partition("://")
    if not sep or "@" not in rest:
        return url
    credentials, _, host = rest.rpartition("@")
    user = credentials.partition(":")[0]
    return f"{scheme}://{user + ':***@' if user else '***@'}{host}"
