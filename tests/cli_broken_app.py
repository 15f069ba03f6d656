"""An application whose own import fails, for the worker command's tests."""

import tovik_no_such_dependency  # noqa: F401
