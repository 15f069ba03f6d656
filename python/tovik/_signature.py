"""A task function's signature, prepared once at declaration: binding at
enqueue, typed decoding and the call at the worker, with no `inspect` per job."""

from __future__ import annotations

import inspect
import typing
from collections.abc import Callable, Sequence
from typing import Any

import msgspec

from tovik._serializers import Serializer

_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
_UNSET: Any = msgspec.UNSET


class ArgumentsMismatch(Exception):
    """Stored arguments that the function, as deployed now, cannot take."""


class TaskSignature:
    def __init__(self, fn: Callable[..., Any], task_name: str, serializer: Serializer) -> None:
        self.task_name = task_name
        self._signature = inspect.signature(fn)
        hints = _type_hints(fn)
        self.return_type: Any = hints.get("return", Any)
        params = list(self._signature.parameters.values())
        self._names = tuple(p.name for p in params)
        self._kinds = tuple(p.kind for p in params)
        self._required = frozenset(
            p.name for p in params if p.default is p.empty and p.kind in (*_POSITIONAL, p.KEYWORD_ONLY)
        )
        self._serializer = serializer
        self._typed = serializer.typed
        # The common shape: every parameter can be passed by position, so a
        # job that gives all of them needs no keyword layout.
        self._all_positional = all(kind in _POSITIONAL for kind in self._kinds)
        # Binding without inspect for the shapes most tasks have; anything
        # else, and every error, goes through Signature.bind and its messages.
        self._plain = all(
            kind in (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY) for kind in self._kinds
        )
        self._positional_names = tuple(
            p.name for p in params if p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        )
        self._keyword_names = frozenset(self._names)
        fields: list[tuple[str, Any] | tuple[str, Any, Any]] = []
        for p in params:
            annotation = hints.get(p.name, Any)
            if p.kind is p.VAR_POSITIONAL:
                annotation = list[annotation]  # type: ignore[valid-type]
            elif p.kind is p.VAR_KEYWORD:
                annotation = dict[str, annotation]  # type: ignore[valid-type]
            if p.name in self._required:
                fields.append((p.name, annotation))
            else:
                fields.append((p.name, annotation | msgspec.UnsetType, _UNSET))
        # A struct rather than a TypedDict: it refuses names the function no
        # longer has, where a TypedDict would drop them silently.
        self._args_type = msgspec.defstruct(
            f"{task_name}.args", fields, kw_only=True, forbid_unknown_fields=True
        )
        self._decode = serializer.args_decoder(self._args_type)
        # A function without parameters stores the same arguments every time.
        self._no_arguments = serializer.encode_args({}) if not params else None

    def bind(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
        """The arguments as stored: checked against the signature, encoded,
        and (for typed formats) decoded back, so that whatever the worker
        would refuse is refused here, naming the argument."""
        if self._no_arguments is not None and not args and not kwargs:
            return self._no_arguments
        values = self._fast_bind(args, kwargs) if self._plain else None
        if values is None:
            try:
                values = dict(self._signature.bind(*args, **kwargs).arguments)
            except TypeError as e:
                raise TypeError(f"{self.task_name}(): {e}") from None
        try:
            encoded = self._serializer.encode_args(values)
        except Exception as e:
            raise TypeError(self._encode_failure(values, e)) from None
        if self._typed:
            try:
                self._decode(encoded)
            except msgspec.ValidationError as e:
                raise TypeError(f"{self.task_name}(): argument {_argument_of(e)}") from None
        return encoded

    def _fast_bind(self, args: tuple[Any, ...], kwargs: dict[str, Any]) -> dict[str, Any] | None:
        if len(args) > len(self._positional_names):
            return None
        values = dict(zip(self._positional_names, args))
        for name, value in kwargs.items():
            if name in values or name not in self._keyword_names:
                return None
            values[name] = value
        if len(values) < len(self._required) or not self._required.issubset(values):
            return None
        return values

    def _encode_failure(self, values: dict[str, Any], error: Exception) -> str:
        for name, value in values.items():
            try:
                self._serializer.encode(value)
            except Exception as e:
                return (
                    f"{self.task_name}(): argument {name!r} cannot be encoded by the "
                    f"{self._serializer.name} serializer: {e}"
                )
        return f"{self.task_name}(): arguments cannot be encoded by the {self._serializer.name} serializer: {error}"

    def call_arguments(self, raw: Any) -> tuple[Sequence[Any], dict[str, Any]]:
        """Decode stored arguments into the annotated types and lay them out
        for the call; raises ArgumentsMismatch when they no longer fit."""
        try:
            decoded = self._decode(raw)
        except (msgspec.ValidationError, msgspec.DecodeError, ValueError, TypeError) as e:
            raise ArgumentsMismatch(f"arguments do not fit {self.task_name}{self._signature}: {e}") from None
        if self._typed:
            values: tuple[Any, ...] = msgspec.structs.astuple(decoded)
        else:
            values = self._untyped_values(decoded)
        if self._all_positional and _UNSET not in values:
            return values, {}
        args: list[Any] = []
        kwargs: dict[str, Any] = {}
        positional = True
        for name, kind, value in zip(self._names, self._kinds, values):
            if value is _UNSET:
                if kind in _POSITIONAL:
                    positional = False
                continue
            if kind is inspect.Parameter.POSITIONAL_OR_KEYWORD:
                if positional:
                    args.append(value)
                else:
                    kwargs[name] = value
            elif kind is inspect.Parameter.KEYWORD_ONLY:
                kwargs[name] = value
            elif kind is inspect.Parameter.POSITIONAL_ONLY:
                if not positional:
                    raise ArgumentsMismatch(f"arguments do not fit {self.task_name}{self._signature}: "
                                            f"positional-only {name!r} follows a missing one")
                args.append(value)
            elif kind is inspect.Parameter.VAR_POSITIONAL:
                args.extend(value)
            else:
                kwargs.update(value)
        return args, kwargs

    def _untyped_values(self, decoded: dict[str, Any]) -> tuple[Any, ...]:
        unknown = decoded.keys() - set(self._names)
        if unknown:
            raise ArgumentsMismatch(
                f"arguments do not fit {self.task_name}{self._signature}: unknown {sorted(unknown)}"
            )
        missing = self._required - decoded.keys()
        if missing:
            raise ArgumentsMismatch(
                f"arguments do not fit {self.task_name}{self._signature}: missing {sorted(missing)}"
            )
        return tuple(decoded.get(name, _UNSET) for name in self._names)

    def decode_untyped(self, raw: Any) -> dict[str, Any]:
        """Stored arguments for display, in their decoded form."""
        try:
            decoded = self._decode(raw)
        except Exception:
            return {}
        if self._typed:
            return {k: v for k, v in msgspec.structs.asdict(decoded).items() if v is not _UNSET}
        return dict(decoded)


def _type_hints(fn: Callable[..., Any]) -> dict[str, Any]:
    try:
        return typing.get_type_hints(fn)
    except Exception:
        # Annotations naming what only a type checker imports: decode those
        # parameters untyped rather than refuse the task.
        hints: dict[str, Any] = {}
        for name, annotation in getattr(fn, "__annotations__", {}).items():
            if not isinstance(annotation, str):
                hints[name] = annotation
        return hints


def _argument_of(error: msgspec.ValidationError) -> str:
    # "Expected `str`, got `int` - at `$.to`" -> "'to': Expected `str`, got `int`"
    text = str(error)
    message, sep, path = text.rpartition(" - at `$.")
    if sep:
        name, _, rest = path.partition("`")
        name = name.split(".", 1)[0].split("[", 1)[0]
        return f"{name!r}: {message}"
    if "missing required field" in text or "unknown field" in text:
        return text
    return text
