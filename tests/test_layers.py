"""The layers of the core's sources: no two directories include each other,
even through a third, and Python is reached only from the binding layer and
its adapter, so that the rest builds and is unit-tested without it."""

import re
from collections import defaultdict
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def includes():
    """(file, its directory under src, included path) of every include."""
    for path in sorted(SRC.rglob("*.[ch]pp")):
        for target in INCLUDE.findall(path.read_text()):
            yield path.relative_to(SRC), path.relative_to(SRC).parts[0], target


def test_directories_include_each_other_without_a_cycle():
    layers = {p.name for p in SRC.iterdir() if p.is_dir()}
    uses = defaultdict(set)
    for _, layer, target in includes():
        top = target.split("/")[0]
        if top in layers and top != layer:
            uses[layer].add(top)

    def reaches(start, goal, seen=()):
        return any(nxt == goal or (nxt not in seen and reaches(nxt, goal, (*seen, nxt))) for nxt in uses[start])

    cycles = sorted(layer for layer in layers if reaches(layer, layer))
    assert cycles == [], dict(uses)


def test_python_only_in_the_binding_layer():
    python = [str(f) for f, layer, target in includes()
              if (target == "Python.h" or target.startswith("platform/python/"))
              and layer != "lib" and f.parts[:2] != ("platform", "python")]
    assert python == []
