"""How much slower than usual this run may be.

`TOVIK_TEST_TIME_SCALE` (a factor, default 1) is set by the sanitizer run,
where everything is several times slower. Test timeouts are stretched by it,
and so must be any deadline a test waits for; never the durations under test.
"""
import os

TIME_SCALE = max(1.0, float(os.environ.get("TOVIK_TEST_TIME_SCALE", "1") or 1))


def scaled(seconds: float) -> float:
    return seconds * TIME_SCALE


async def eventually(check, timeout: float = 10.0, what: str = "the condition"):
    """Polls `check` until it returns a true value, which it returns; fails
    after `timeout` seconds, stretched by the time factor. A check may be a
    coroutine function: its result is awaited."""
    import asyncio
    import inspect
    import time

    deadline = time.monotonic() + scaled(timeout)
    while True:
        value = check()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        assert time.monotonic() < deadline, f"{what} never came"
        await asyncio.sleep(0.02)


def wait_until(check, timeout: float = 10.0, what: str = "the condition", ignoring: tuple = ()):
    """`eventually` for code without an event loop: blocks the thread. A
    check that raises one of `ignoring` counts as not yet."""
    import time

    deadline = time.monotonic() + scaled(timeout)
    while True:
        try:
            value = check()
        except ignoring:
            value = None
        if value:
            return value
        assert time.monotonic() < deadline, f"{what} never came"
        time.sleep(0.02)
