"""How much slower than usual this run may be.

`TOVIK_TEST_TIME_SCALE` (a factor, default 1) is set by the sanitizer run,
where everything is several times slower. Test timeouts are stretched by it,
and so must be any deadline a test waits for; never the durations under test.
"""
import os

TIME_SCALE = max(1.0, float(os.environ.get("TOVIK_TEST_TIME_SCALE", "1") or 1))


def scaled(seconds: float) -> float:
    return seconds * TIME_SCALE
