"""`tovik dashboard`: a small server-rendered web page over one queue.
Needs the optional dependencies: ``pip install tovik[dashboard]``."""

from tovik._dashboard._app import create_app

__all__ = ["create_app"]
