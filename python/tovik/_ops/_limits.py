"""The run limits in use, as `tovik status` and the dashboard show them."""

from __future__ import annotations

import msgspec

from tovik._ops._target import Target


class LimitFacts(msgspec.Struct):
    #: "rate" (a task's rate limit) or "concurrency" (one concurrency key)
    kind: str
    #: the task's name, or the concurrency key
    name: str
    #: the rate limit's runs per window, or the key's most jobs at once
    limit: int
    #: the rate limit's window in ms; 0 for a concurrency key
    window_ms: int
    #: runs started within the last window, or jobs holding a slot
    used: int
    #: jobs waiting for the limit to free
    waiting: int


#: limits one status read lists; keys with nothing running are dropped from
#: the record as they empty, so this is a bound, not a page
LIMITS_READ = 1000


async def read_limits(target: Target) -> list[LimitFacts]:
    rows = await target.call(target.core.limit_uses(LIMITS_READ))
    out = []
    for name, setting, used, waiting in rows:
        kind, _, what = name.partition(":")
        if kind == "rate":
            count, _, window = setting.partition("/")
            out.append(LimitFacts("rate", what, _int(count), _int(window), used, waiting))
        elif kind == "slots":
            out.append(LimitFacts("concurrency", what, _int(setting), 0, used, waiting))
    return sorted(out, key=lambda f: (f.kind, f.name))


def describe_limit(f: LimitFacts) -> str:
    if f.kind == "rate":
        return f"{f.limit} per {f.window_ms / 1000:g} s"
    return f"{f.limit} at once"


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        return 0
