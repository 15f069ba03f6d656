"""Queue(...) and @queue.task check their settings at once, naming the setting."""

import asyncio

import pytest

import tovik


@pytest.mark.parametrize(
    ("kwargs", "error", "names"),
    [
        ({"lanes": "high"}, TypeError, "lanes"),
        ({"lanes": []}, ValueError, "lanes"),
        ({"lanes": ["a", "a"]}, ValueError, "lanes"),
        ({"lanes": ["a", 1]}, TypeError, "lanes"),
        ({"weights": {"nope": 1}}, ValueError, "weights"),
        ({"lanes": ["a", "b"], "weights": {"a": 1}}, ValueError, "weights"),
        ({"weights": {"default": 0}}, ValueError, "weights"),
        ({"limits": {"default": "2"}}, TypeError, "limits"),
        ({"result_ttl": -1}, ValueError, "result_ttl"),
        ({"result_ttl": "5"}, TypeError, "result_ttl"),
        ({"serializer": "yaml"}, ValueError, "serializer"),
        ({"idle_timeout": 0}, ValueError, "idle_timeout"),
        ({"url": "http://x"}, ValueError, "url"),
        ({"colour": "red"}, TypeError, "colour"),
    ],
)
def test_bad_settings_raise_naming_the_setting(kwargs, error, names):
    kwargs = {"url": "redis://127.0.0.1:1/0", **kwargs}
    with pytest.raises(error, match=names):
        tovik.Queue("q", **kwargs)


def test_url_comes_from_the_environment_when_first_needed(monkeypatch):
    monkeypatch.delenv("TOVIK_URL", raising=False)
    # An application module makes its queue at import, before a test or an
    # ASGI app has set the environment: that must not fail.
    queue = tovik.Queue("q", lanes=["high", "low"])

    @queue.task
    async def send(to: str) -> None: ...

    with pytest.raises(ValueError, match="Queue 'q' has no Redis URL: pass url=... to tovik.Queue or set TOVIK_URL"):
        queue.url
    with pytest.raises(ValueError, match="TOVIK_URL"):
        send.enqueue_sync("a")
    with pytest.raises(ValueError, match="TOVIK_URL"):
        asyncio.run(queue.run_worker(burst=True, handle_signals=False))
    monkeypatch.setenv("TOVIK_URL", "redis://127.0.0.1:7/2")
    assert queue.url == "redis://127.0.0.1:7/2"
    assert queue.core_config()["redis_url"] == "redis://127.0.0.1:7/2"
    # Read once: a later change of the environment does not move the queue.
    monkeypatch.setenv("TOVIK_URL", "redis://127.0.0.1:8/3")
    assert queue.url == "redis://127.0.0.1:7/2"
    # Settings other than the URL are still checked at construction.
    monkeypatch.delenv("TOVIK_URL")
    with pytest.raises(ValueError, match="result_ttl"):
        tovik.Queue("q", result_ttl=-1)


def test_a_bad_url_in_the_environment_is_named_when_the_queue_first_needs_it(monkeypatch):
    monkeypatch.delenv("TOVIK_URL", raising=False)
    queue = tovik.Queue("q")
    monkeypatch.setenv("TOVIK_URL", "http://x")
    with pytest.raises(ValueError, match="url is not a Redis URL"):
        queue.job("a").status_sync()


@pytest.mark.parametrize(("lanes", "default_lane", "expected"), [
    (["high", "default", "low"], None, "default"),   # a lane named "default" is the default
    (["high", "low"], None, "high"),                 # otherwise the first listed
    (["high", "default", "low"], "low", "low"),      # or the one named outright
])
def test_default_lane_of_tasks_and_cron_jobs(lanes, default_lane, expected):
    queue = tovik.Queue("q", url="redis://127.0.0.1:1/0", lanes=lanes, default_lane=default_lane)

    @queue.task
    async def plain() -> None: ...

    @queue.cron(every=60)
    async def nightly() -> None: ...

    @queue.task(lane="high")
    async def urgent() -> None: ...

    assert queue.default_lane == expected
    assert (plain.lane, nightly.lane, urgent.lane) == (expected, expected, "high")
    assert queue.runtime.crons[0].task.lane == expected


@pytest.mark.parametrize(("default_lane", "error"), [("medium", ValueError), (3, TypeError)])
def test_default_lane_must_be_a_lane(default_lane, error):
    with pytest.raises(error, match="default_lane"):
        tovik.Queue("q", url="redis://127.0.0.1:1/0", lanes=["high", "low"], default_lane=default_lane)


def test_task_declaration_checks():
    queue = tovik.Queue("q", url="redis://127.0.0.1:1/0", lanes=["high", "default"])

    @queue.task
    async def send(to: str) -> None: ...

    assert send.name == "test_task_declaration_checks.<locals>.send"
    assert send.lane == "default"
    with pytest.raises(ValueError, match="already has a task named"):
        queue.task(name=send.name)(lambda: None)
    with pytest.raises(ValueError, match="lane 'low'"):
        queue.task(lane="low")(lambda: None)
    with pytest.raises(ValueError, match="retries"):
        queue.task(name="r", retries=-1)(lambda: None)
    with pytest.raises(ValueError, match="timeout"):
        queue.task(name="t", timeout=0)(lambda: None)
    renamed = queue.task(name="mail.send")(lambda to: to)
    assert queue.tasks["mail.send"] is renamed


async def test_task_is_still_the_function():
    queue = tovik.Queue("q", url="redis://127.0.0.1:1/0")

    @queue.task
    async def add(a: int, b: int = 1) -> int:
        return a + b

    @queue.task
    def mul(a: int, b: int) -> int:
        return a * b

    assert await add(2) == 3
    assert mul(2, 3) == 6
    assert add.__name__ == "add" and add.__doc__ is None
