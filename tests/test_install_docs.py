"""Every install command in the README and docs/ is one that works on a
fresh machine: pip only ever installs the built wheel (and its extras from
it), apt-get names the packages the set-up scripts install, and scripts
named exist. The pip commands run here as written, offline, against the
wheel in dist/ and the dependencies the test command downloaded into
build/wheelhouse (scripts/check_wheel.sh)."""

import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
EXTRAS = set(tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"])
# What each extra brings, to see that it arrived.
EXTRA_MODULES = {"dashboard": "starlette", "prometheus": "prometheus_client", "otel": "tovik.contrib.opentelemetry"}

PIP = re.compile(r"^(?:\.venv/bin/)?pip install dist/tovik-\*\.whl(?: 'tovik\[(?P<extras>[a-z,]+)\]')?$")
APT = re.compile(r"^(?:sudo )?apt-get install -y (?P<packages>[a-z0-9.+\- ]+)$")
SCRIPT = re.compile(r"^bash (?P<script>scripts/[a-z_]+\.sh)$")


def install_lines() -> list[tuple[str, str]]:
    """(file, command) for each line of a code block or inline code span
    that installs something or runs a set-up script."""
    found = []
    for doc in DOCS:
        text = doc.read_text()
        spans = re.findall(r"```[a-z]*\n(.*?)```", text, re.S)
        spans += [m for m in re.findall(r"^    (.+)$", text, re.M)]
        spans += re.findall(r"`([^`\n]+)`", text)
        for span in spans:
            for line in span.splitlines():
                line = line.split("#", 1)[0].strip()
                if re.search(r"\b(pip|apt-get|apt) install\b|^bash scripts/", line):
                    found.append((doc.name, line))
    return sorted(set(found))


def setup_packages(*groups: str) -> set[str]:
    text = (ROOT / "scripts" / "lib" / "setup.sh").read_text()
    packages = set()
    for group in groups:
        body = re.search(rf"^{group}=\((.*?)\)", text, re.S | re.M).group(1)
        packages.update(body.split())
    return packages


LINES = install_lines()


def test_the_docs_say_how_to_install():
    commands = {line for _, line in LINES}
    assert "pip install dist/tovik-*.whl" in {c.removeprefix(".venv/bin/") for c in commands}
    assert any(APT.match(c) for c in commands)
    assert {"bash scripts/example.sh", "bash scripts/setup_and_test.sh"} <= commands


@pytest.mark.parametrize(("doc", "line"), LINES)
def test_install_line_has_a_known_good_form(doc, line):
    if m := PIP.match(line):
        assert set((m["extras"] or "").split(",")) - {""} <= EXTRAS
    elif m := APT.match(line):
        # The system packages a build from source needs, exactly those the
        # set-up scripts install for it.
        assert set(m["packages"].split()) == setup_packages("TOVIK_BUILD_PACKAGES", "TOVIK_RUN_PACKAGES")
    elif m := SCRIPT.match(line):
        assert (ROOT / m["script"]).is_file()
    else:
        pytest.fail(f"{doc}: {line!r} is none of the known-good install forms")


def test_system_packages_exist():
    try:
        out = subprocess.run(["apt-get", "install", "-s", *sorted(setup_packages(
            "TOVIK_BUILD_PACKAGES", "TOVIK_RUN_PACKAGES", "TOVIK_TEST_PACKAGES"))], capture_output=True, text=True)
    except FileNotFoundError:
        pytest.skip("no apt-get on this machine")
    assert out.returncode == 0, out.stderr


@pytest.fixture(scope="module")
def offline_sources():
    wheels = list((ROOT / "dist").glob(f"tovik-*-cp{sys.version_info[0]}{sys.version_info[1]}-*.whl"))
    wheelhouse = ROOT / "build" / "wheelhouse"
    if not wheels or not wheelhouse.is_dir():
        pytest.skip("needs the wheel in dist/ and its dependencies in build/wheelhouse (scripts/check_wheel.sh)")
    return ["--no-index", "--only-binary=:all:", "--find-links", str(ROOT / "dist"), "--find-links", str(wheelhouse)]


@pytest.mark.parametrize("line", sorted({line for _, line in LINES if PIP.match(line)}))
@pytest.mark.timeout(300)
def test_pip_line_installs_the_wheel(line, offline_sources, tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    # The line's own words, its glob expanded by the shell as a user's would
    # be, with pip aimed at the scratch environment and kept offline.
    rest = line.split("pip install", 1)[1]
    expanded = subprocess.run(["bash", "-c", "printf '%s\\n' " + rest], cwd=ROOT, capture_output=True, text=True,
                              check=True).stdout.splitlines()
    python = str(venv / "bin" / "python")
    out = subprocess.run([sys.executable, "-m", "pip", "--python", python, "install", "-q",
                          "--disable-pip-version-check", *offline_sources, *expanded],
                         cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    extras = (PIP.match(line)["extras"] or "").split(",")
    modules = ["tovik._core", *(EXTRA_MODULES[e] for e in extras if e)]
    subprocess.run([python, "-c", f"import {', '.join(modules)}"], check=True)
