"""Operating a queue: the library behind `tovik status`, `doctor`, `job`,
`dead`, `purge`, the metrics exporter and the dashboard. Every function here
takes a `Target` and returns typed records; the commands only print them."""

from tovik._ops._target import RedisUnreachable, Target, open_target

__all__ = ["RedisUnreachable", "Target", "open_target"]
