"""Queue(...) and @queue.task check their settings at once, naming the setting."""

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


def test_url_comes_from_the_environment_or_is_required(monkeypatch):
    monkeypatch.delenv("TOVIK_URL", raising=False)
    with pytest.raises(ValueError, match="TOVIK_URL"):
        tovik.Queue("q")
    monkeypatch.setenv("TOVIK_URL", "redis://127.0.0.1:7/2")
    assert tovik.Queue("q").url == "redis://127.0.0.1:7/2"


def test_task_declaration_checks():
    queue = tovik.Queue("q", url="redis://127.0.0.1:1/0", lanes=["high", "default"])

    @queue.task
    async def send(to: str) -> None: ...

    assert send.name == "test_task_declaration_checks.<locals>.send"
    assert send.lane == "high"  # the first lane is the default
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
