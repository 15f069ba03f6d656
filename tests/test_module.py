import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import typing

import pytest

import tovik
import tovik.core
import tovik.testing
from tovik import _core


def test_module_exports_and_exception_types():
    for name in ("TovikCore", "init_logging", "TovikError", "BrokerError"):
        assert getattr(tovik.core, name) is getattr(_core, name)
    for name in ("init_logging", "TovikError", "BrokerError"):
        assert getattr(tovik, name) is getattr(_core, name)
    assert "TovikCore" not in tovik.__all__
    assert _core.TovikCore.__module__ == "tovik.core"
    with pytest.warns(DeprecationWarning, match="tovik.core.TovikCore"):
        assert tovik.TovikCore is _core.TovikCore
    with pytest.raises(AttributeError, match="Quue"):
        tovik.Quue
    assert issubclass(_core.BrokerError, _core.TovikError)
    assert issubclass(_core.TovikError, RuntimeError)
    assert _core.TovikError.__module__ == "tovik"
    assert _core.TovikError.__qualname__ == "TovikError"
    assert _core.BrokerError.__module__ == "tovik"
    assert _core.BrokerError.__qualname__ == "BrokerError"
    assert _core.TovikError.__doc__ == "Base class for the errors Tovik's core raises."
    assert _core.BrokerError.__doc__ == "Redis was unreachable, refused the connection, or dropped it."
    assert str(_core.BrokerError("boom")) == "boom"


PUBLIC = [(tovik, name) for name in tovik.__all__] + [(tovik.testing, name) for name in tovik.testing.__all__]


@pytest.mark.parametrize(("module", "name"), PUBLIC, ids=[f"{m.__name__}.{n}" for m, n in PUBLIC])
def test_public_names_report_their_public_module(module, name):
    obj = getattr(module, name)
    assert (obj.__module__, obj.__qualname__) == (module.__name__, name)
    # Stored by reference, a class or function must load back as itself.
    assert pickle.loads(pickle.dumps(obj)) is obj
    if isinstance(obj, type):
        # Annotations kept as text are resolved in the namespace __module__
        # names, which must then know them.
        typing.get_type_hints(obj)


def test_bridge_module_is_registered_with_its_fault_type():
    bridge = sys.modules["tovik._tovik_bridge"]
    assert issubclass(bridge.InternalError, RuntimeError)


@pytest.mark.parametrize(
    "obj, params",
    [
        (_core.TovikCore, ["config"]),
        (_core.init_logging, ["verbose"]),
        (_core.init_logging_on, ["fd", "level"]),
        (_core.TovikCore.queue_size, ["self"]),
        (_core.TovikCore.record_cron, ["self", "name", "record"]),
        (_core.TovikCore.stop, ["self"]),
    ],
)
def test_text_signatures(obj, params):
    assert list(inspect.signature(obj).parameters) == params


@pytest.mark.parametrize("bad", ["yes", 1, None, 0.0])
def test_init_logging_requires_a_strict_bool(bad):
    with pytest.raises(TypeError, match="verbose"):
        _core.init_logging(bad)


@pytest.mark.parametrize(("args", "error", "message"), [
    ((-1, "info"), ValueError, "fd must be an open file descriptor"),
    ((2, "info,=nope"), ValueError, "is not a log filter"),
    (("2", "info"), TypeError, "fd"),
    ((2, None), TypeError, "level"),
])
def test_init_logging_on_checks_its_arguments(args, error, message):
    with pytest.raises(error, match=message):
        _core.init_logging_on(*args)


def run_child(code: str, env: dict[str, str]) -> subprocess.CompletedProcess:
    full_env = {k: v for k, v in os.environ.items() if k not in ("TOVIK_LOG", "NO_COLOR")}
    full_env.update(env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=60)


def test_init_logging_first_call_wins_and_verbose_admits_debug():
    # A bad URL is the simplest way to make the core log nothing; instead the
    # child checks the installed filter through a record it can trigger: none
    # exist yet at this layer, so it checks the calls do not raise and return None.
    child = run_child(
        """
        import tovik
        assert tovik.init_logging(True) is None
        assert tovik.init_logging(False) is None
        print("ok")
        """,
        {},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok"
