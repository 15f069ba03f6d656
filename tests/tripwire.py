"""An object that proves it was unpickled: unpickling it creates the file it
names. Tests of readers that must not unpickle pickle it."""

from __future__ import annotations

from pathlib import Path


class Tripwire:
    def __init__(self, path: str) -> None:
        self.path = path

    def __reduce__(self):
        return Path.touch, (Path(self.path),)
