"""Finding the application's queue from a `module.path:attribute` string."""

from __future__ import annotations

import importlib
import os
import sys
import traceback
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from tovik import Queue


class AppError(Exception):
    """The application string does not lead to a queue; the message says why."""


def load_queue(app_path: str) -> Queue:
    """Imports `module.path:attribute` and returns the `tovik.Queue` it names.

    The current directory goes on `sys.path` first, as `python -m` would do,
    so that `tovik worker myapp.tasks:queue` finds the project it is run in.
    """
    from tovik import Queue

    module_name, sep, attr_path = app_path.partition(":")
    if not sep or not module_name or not attr_path:
        raise AppError(f"{app_path!r} is not of the form 'module.path:attribute'")
    cwd = os.getcwd()
    if cwd not in sys.path and "" not in sys.path:
        sys.path.insert(0, cwd)
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        # Only the module asked for (or a package on its way) counts as not
        # found; a missing import inside the user's module is their bug.
        if exc.name is not None and (module_name == exc.name or module_name.startswith(exc.name + ".")):
            raise AppError(f"no module named {exc.name!r} (looked in {cwd} and sys.path)") from None
        raise AppError(f"importing {module_name!r} failed:\n{traceback.format_exc()}") from None
    except Exception:
        raise AppError(f"importing {module_name!r} failed:\n{traceback.format_exc()}") from None
    obj: object = module
    for part in attr_path.split("."):
        try:
            obj = getattr(obj, part)
        except AttributeError:
            raise AppError(f"{module_name!r} has no attribute {attr_path!r}") from None
    if not isinstance(obj, Queue):
        raise AppError(f"{app_path!r} is a {type(obj).__name__}, not a tovik.Queue")
    return obj
