"""What the operations commands share: naming the queue, running the
library call, printing tables or JSON, and turning faults into messages and
exit codes (0 ok, 1 something wrong or not found, 2 usage)."""

from __future__ import annotations

import asyncio
import json
import sys
from collections.abc import Callable, Coroutine, Sequence
from datetime import datetime, timezone
from typing import Any, TypeVar

import click
import msgspec

from tovik._app import AppError
from tovik._core import TovikError
from tovik._ops._pickled import Pickled
from tovik._ops._target import DEFAULT_TIMEOUT_S, RedisUnreachable, Target, open_target
from tovik._wording import sentence

F = TypeVar("F", bound=Callable[..., Any])

_json = msgspec.json.Encoder()


class Fail(Exception):
    """Ends a command with a message on standard error and exit code 1."""


def queue_options(fn: F) -> F:
    """--url, --queue, --lanes, --timeout and --json."""
    options = [
        click.option("--url", envvar="TOVIK_URL", show_envvar=True, default=None,
                     help="Redis URL of a queue named by --queue instead of APP."),
        click.option("--queue", "queue_name", default=None, help="The queue's name, with --url."),
        click.option("--lanes", default=None,
                     help="The queue's lanes, comma-separated, most urgent first, with --url "
                          "(default: the lanes found in Redis)."),
        click.option("--timeout", type=click.FloatRange(min=0.1), default=DEFAULT_TIMEOUT_S, show_default=True,
                     help="Seconds to wait for Redis before giving up."),
        click.option("--json", "as_json", is_flag=True, help="Print JSON (fields as documented) instead of a table."),
    ]
    for option in reversed(options):
        fn = option(fn)
    return fn


def split_app(args: Sequence[str], names: Sequence[str], url: str | None, queue_name: str | None,
              optional: int = 0) -> tuple[str | None, list[str]]:
    """Positional arguments as [APP] followed by `names`: APP is there unless
    the queue is named by --queue. The last `optional` names may be left out."""
    bare = queue_name is not None
    wanted = len(names) + (0 if bare else 1)
    if not wanted - optional <= len(args) <= wanted:
        usage = " ".join(([] if bare else ["APP"]) + list(names))
        raise click.UsageError(f"Expected {usage}" + ("." if bare else " (or --url and --queue instead of APP)."))
    if bare:
        return None, list(args)
    return args[0], list(args[1:])


def unpickle_option(fn: F) -> F:
    """--unsafe-unpickle, for the commands that show arguments and results."""
    option = click.option(
        "--unsafe-unpickle", is_flag=True,
        help="Unpickle the arguments and results of a queue that uses pickle. Whoever can write to its "
             "Redis then runs code here; without it they show as their size and first bytes.")
    return option(fn)


def confirm(question: str) -> None:
    """Asks on standard error, so that --json keeps standard output a document;
    a no ends the command with exit status 1."""
    click.confirm(question, abort=True, err=True)


def run(app: str | None, url: str | None, queue_name: str | None, lanes: str | None, timeout: float,
        body: Callable[[Target], Coroutine[Any, Any, int]], *, unsafe_unpickle: bool = False,
        unreachable: Callable[[RedisUnreachable], int] | None = None) -> None:
    """Opens the target, runs `body` and exits with its code. `unreachable`
    answers for a Redis that cannot be reached to look the queue up."""
    async def main() -> int:
        try:
            target = await open_target(
                app, url=url if app is None else None, queue_name=queue_name,
                lanes=[lane.strip() for lane in lanes.split(",") if lane.strip()] if lanes else None,
                timeout_s=timeout, unsafe_unpickle=unsafe_unpickle,
            )
        except RedisUnreachable as e:
            if unreachable is None:
                raise
            return unreachable(e)
        except AppError as e:
            raise click.BadParameter(sentence(str(e)), param_hint="APP") from None
        except ValueError as e:
            raise click.UsageError(sentence(str(e))) from None
        try:
            return await body(target)
        finally:
            await target.close()

    try:
        code = asyncio.run(main())
    except (RedisUnreachable, Fail) as e:
        click.echo(f"Error: {sentence(str(e))}", err=True)
        sys.exit(1)
    except TovikError as e:
        click.echo(f"Error: Redis refused the operation: {sentence(str(e))}", err=True)
        sys.exit(1)
    sys.exit(code)


def emit_json(record: Any) -> None:
    click.echo(_json.encode(record).decode())


def shown(value: Any) -> str:
    """Arguments or a value on one line: JSON, or what a pickled one is."""
    if isinstance(value, Pickled):
        return str(value)
    return json.dumps(value, default=repr)


def table(headers: Sequence[str], rows: Sequence[Sequence[Any]]) -> str:
    cells = [[_cell(v) for v in row] for row in rows]
    widths = [max([len(h)] + [len(r[i]) for r in cells]) for i, h in enumerate(headers)]
    lines = ["  ".join(h.upper().ljust(w) for h, w in zip(headers, widths)).rstrip()]
    lines += ["  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in cells]
    return "\n".join(lines)


def _cell(value: Any) -> str:
    if value is None:
        return "-"
    if isinstance(value, datetime):
        return when(value)
    return str(value)


def when(moment: datetime | None) -> str:
    """A time with how far it is from now, which is what an operator reads."""
    if moment is None:
        return "-"
    delta = (moment - datetime.now(timezone.utc)).total_seconds()
    text = moment.strftime("%Y-%m-%d %H:%M:%S")
    span = abs(delta)
    ago = f"{span:.0f}s" if span < 120 else f"{span / 60:.0f}m" if span < 7200 else f"{span / 3600:.0f}h"
    return f"{text} ({'in ' + ago if delta > 0 else ago + ' ago'})"
