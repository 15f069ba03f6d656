#!/usr/bin/env bash
# Sets up everything on a fresh Debian machine (system packages, a virtual
# environment, the package built from this checkout) and runs every check:
# mypy --strict, the C++ unit tests through CTest, then the Python suite
# through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libfmt-dev libgtest-dev
          libssl-dev openssl redis-server redis-sentinel redis-tools python3-dev python3-venv
          chromium chromium-driver)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q -r requirements-test.txt
.venv/bin/python -m pip install -q .

# The package and the example application type-check under --strict; the
# example against the installed package, as a user's code would.
.venv/bin/python -m mypy --strict --no-incremental python/tovik
(cd examples/newsletter && ../../.venv/bin/python -m mypy --strict --no-incremental .)

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVIK_BUILD_TESTS=ON -DTOVIK_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

# From outside the source tree, so that the installed package is the one tested.
cd tests && ../.venv/bin/python -m pytest -p no:cacheprovider --rootdir=.. -c ../pyproject.toml "$@"
