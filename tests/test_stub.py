import os
import subprocess
import sys

import pytest

import tovik


@pytest.mark.timeout(300)
def test_stub_matches_the_extension(tmp_path):
    # Check the very package these tests import, stub and extension side by side.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(tovik.__file__)))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["MYPY_CACHE_DIR"] = str(tmp_path / "mypy_cache")
    child = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--concise", "tovik._core"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=280,
    )
    assert child.returncode == 0, child.stdout + child.stderr
