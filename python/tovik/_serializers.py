"""Serializers: how arguments and results become bytes in Redis.

JSON (the default) and MessagePack go through msgspec, which also converts
decoded values back into the annotated types. Pickle is there for values
nothing else can carry; unpickling runs code chosen by whoever can write to
Redis, so it is only used when asked for by name.
"""

from __future__ import annotations

import pickle
from abc import ABC, abstractmethod
from collections.abc import Callable
from types import MappingProxyType
from typing import Any

import msgspec

from tovik._envelopes import HeadedPayload, Payload, PayloadHead, StepPayload
from tovik._headers import NO_HEADERS, Headers

#: a workflow's job's place in it: (workflow id, stage, member)
Step = tuple[str, int, int]

__all__ = ["JsonSerializer", "MsgpackSerializer", "PickleSerializer", "Serializer", "serializer_named"]


class Serializer(ABC):
    """One wire format. Decoders are built once per type and reused."""

    name: str
    #: whether decoders honour annotations (and so can check them at enqueue)
    typed: bool

    @abstractmethod
    def encode(self, value: Any) -> bytes: ...

    def encoder(self) -> Callable[[Any], bytes]:
        """`encode` as the cheapest callable there is, for callers that
        encode once per job."""
        return self.encode

    @abstractmethod
    def encode_args(self, args: dict[str, Any]) -> Any:
        """The arguments in the form `encode_payload` embeds."""

    @abstractmethod
    def encode_payload(self, task: str, args: Any, lane: str, headers: dict[str, str] | None = None) -> bytes:
        """`headers` is given only when there are some."""

    @abstractmethod
    def decode_payload(self, data: bytes) -> tuple[str, Any, str]:
        """(task name, arguments still to be decoded, lane)"""

    def decode_job(self, data: bytes) -> tuple[str, Any, str, Headers, Step | None]:
        """`decode_payload`, the job's headers and its place in its workflow,
        as a worker reads them. A format that carries neither has none."""
        task, args, lane = self.decode_payload(data)
        return task, args, lane, NO_HEADERS, None

    @abstractmethod
    def encode_step_payload(self, task: str, args: Any, lane: str, step: Step,
                            headers: dict[str, str] | None = None) -> bytes:
        """The payload of a workflow's job, which says where in it the job stands."""

    @abstractmethod
    def decode_payload_step(self, data: bytes) -> tuple[str, Any, str, Step | None]:
        """`decode_payload` and the job's place in its workflow, if it has one."""

    @abstractmethod
    def args_decoder(self, args_type: Any) -> Callable[[Any], Any]:
        """Arguments to a struct of `args_type` (typed formats) or a dict."""

    @abstractmethod
    def decoder(self, value_type: Any) -> Callable[[bytes], Any]: ...


class _MsgspecSerializer(Serializer):
    typed = True

    def __init__(self, encoder: Any, decoder_type: Any) -> None:
        self._encoder = encoder
        self._decoder_type = decoder_type
        self._head = decoder_type(PayloadHead)
        # Producers in other languages may leave "args" out for a task
        # without parameters.
        self._no_args = msgspec.Raw(encoder.encode({}))

    def encode(self, value: Any) -> bytes:
        result: bytes = self._encoder.encode(value)
        return result

    def encoder(self) -> Callable[[Any], bytes]:
        encode: Callable[[Any], bytes] = self._encoder.encode
        return encode

    def encode_args(self, args: dict[str, Any]) -> Any:
        return msgspec.Raw(self._encoder.encode(args))

    def encode_payload(self, task: str, args: Any, lane: str, headers: dict[str, str] | None = None) -> bytes:
        if headers:
            with_headers: bytes = self._encoder.encode(HeadedPayload(task, args, lane, headers))
            return with_headers
        result: bytes = self._encoder.encode(Payload(task, args, lane))
        return result

    def decode_payload(self, data: bytes) -> tuple[str, Any, str]:
        head = self._head.decode(data)
        return head.task, head.args or self._no_args, head.lane

    def decode_job(self, data: bytes) -> tuple[str, Any, str, Headers, Step | None]:
        head = self._head.decode(data)
        headers = head.headers
        return (head.task, head.args or self._no_args, head.lane,
                MappingProxyType(headers) if headers else NO_HEADERS, head.step)

    def encode_step_payload(self, task: str, args: Any, lane: str, step: Step,
                            headers: dict[str, str] | None = None) -> bytes:
        result: bytes = self._encoder.encode(StepPayload(task, args, lane, step, headers or None))
        return result

    def decode_payload_step(self, data: bytes) -> tuple[str, Any, str, Step | None]:
        head = self._head.decode(data)
        return head.task, head.args or self._no_args, head.lane, head.step

    def args_decoder(self, args_type: Any) -> Callable[[Any], Any]:
        decode: Callable[[Any], Any] = self._decoder_type(args_type).decode
        return decode

    def decoder(self, value_type: Any) -> Callable[[bytes], Any]:
        decode: Callable[[bytes], Any] = self._decoder_type(value_type).decode
        return decode


class JsonSerializer(_MsgspecSerializer):
    name = "json"

    def __init__(self) -> None:
        super().__init__(msgspec.json.Encoder(), msgspec.json.Decoder)


class MsgpackSerializer(_MsgspecSerializer):
    name = "msgpack"

    def __init__(self) -> None:
        super().__init__(msgspec.msgpack.Encoder(), msgspec.msgpack.Decoder)


class PickleSerializer(Serializer):
    """Unsafe against an untrusted Redis: anyone who can write a payload or a
    result can make the reader run code."""

    name = "pickle"
    typed = False

    def encode(self, value: Any) -> bytes:
        return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)

    def encode_args(self, args: dict[str, Any]) -> Any:
        # Pickled here, not with the payload, so that an unpicklable value
        # fails at the call like it does for the other formats.
        return self.encode(args)

    def encode_payload(self, task: str, args: Any, lane: str, headers: dict[str, str] | None = None) -> bytes:
        # A fourth element only when there are headers: the triple stays
        # what readers without headers expect.
        return self.encode((task, args, lane, headers) if headers else (task, args, lane))

    def decode_payload(self, data: bytes) -> tuple[str, Any, str]:
        task, args, lane, _headers, _step = self.decode_job(data)
        return task, args, lane

    def encode_step_payload(self, task: str, args: Any, lane: str, step: Step,
                            headers: dict[str, str] | None = None) -> bytes:
        # A workflow's job carries its place as a fifth element, after its
        # headers (None when it has none).
        return self.encode((task, args, lane, headers or None, step))

    def decode_payload_step(self, data: bytes) -> tuple[str, Any, str, Step | None]:
        task, args, lane, _headers, step = self.decode_job(data)
        return task, args, lane, step

    def decode_job(self, data: bytes) -> tuple[str, Any, str, Headers, Step | None]:
        loaded = pickle.loads(data)
        if not isinstance(loaded, tuple) or len(loaded) not in (3, 4, 5):
            raise ValueError("not a pickled (task, args, lane[, headers[, step]]) tuple")
        task, args, lane = loaded[:3]
        if not isinstance(task, str) or not isinstance(args, bytes) or not isinstance(lane, str):
            raise ValueError("not a pickled (task, args, lane[, headers[, step]]) tuple")
        step = loaded[4] if len(loaded) == 5 else None
        headers = loaded[3] if len(loaded) >= 4 else None
        if not headers:
            return task, args, lane, NO_HEADERS, step
        if not isinstance(headers, dict) or not all(type(k) is str and type(v) is str for k, v in headers.items()):
            raise ValueError("the pickled headers are not a dict of str to str")
        return task, args, lane, MappingProxyType(headers), step

    def args_decoder(self, args_type: Any) -> Callable[[Any], Any]:
        def decode(data: Any) -> dict[str, Any]:
            args = pickle.loads(data)
            if not isinstance(args, dict):
                raise ValueError(f"arguments are a {type(args).__name__}, not a dict")
            return args

        return decode

    def decoder(self, value_type: Any) -> Callable[[bytes], Any]:
        return pickle.loads


def serializer_named(name: object) -> Serializer:
    if isinstance(name, Serializer):
        return name
    if name == "json":
        return JsonSerializer()
    if name == "msgpack":
        return MsgpackSerializer()
    if name == "pickle":
        return PickleSerializer()
    if isinstance(name, str):
        raise ValueError(f'serializer must be "json", "msgpack" or "pickle", got {name!r}')
    raise TypeError(f"serializer must be a name or a Serializer, got {type(name).__name__}")
