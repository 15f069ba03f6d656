#!/usr/bin/env bash
# Sets up everything on a fresh Debian machine (system packages, a virtual
# environment, the package built from this checkout) and runs every check:
# mypy --strict, the C++ unit tests through CTest, the Python suite through
# pytest, the Python suite again against a build with AddressSanitizer and
# UBSan (scripts/sanitize_tests.sh), then the fuzzers (scripts/fuzz.sh).
# TOVIK_SKIP_SANITIZE=1 and TOVIK_SKIP_FUZZ=1 skip the last two stages.
# Arguments go to both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
stage_times=()
stage_done() {
  stage_times+=("$1 $((SECONDS - started))s")
  started=$SECONDS
}

packages=(build-essential cmake ninja-build pkg-config libboost1.81-dev libfmt-dev libgtest-dev
          libssl-dev openssl redis-server redis-sentinel redis-tools python3-dev python3-venv
          chromium chromium-driver clang libclang-rt-14-dev)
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
stage_done "set-up and build"

logs=build/logs
mkdir -p "$logs"
ctest --test-dir build/cpp --output-on-failure | tee "$logs/ctest.log"
stage_done "C++ tests"

# From outside the source tree, so that the installed package is the one tested.
(cd tests && ../.venv/bin/python -m pytest -p no:cacheprovider --rootdir=.. -c ../pyproject.toml "$@") \
  | tee "$logs/pytest.log"
stage_done "pytest"

if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize_tests.sh "$@" | tee "$logs/pytest-sanitized.log"
  stage_done "sanitizer build and pytest"
fi
if [ "${TOVIK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh | tee "$logs/fuzz.log"
  stage_done "fuzzers"
fi

# The runners' own closing lines, together at the end.
summary() { grep -E "$2" "$1" | tail -n 1 || true; }
echo
echo "stage times: $(IFS=,; echo "${stage_times[*]}" | sed 's/,/, /g')"
summary "$logs/ctest.log" "tests passed|tests failed"
[ "${TOVIK_SKIP_FUZZ:-0}" = 1 ] || summary "$logs/fuzz.log" "^fuzz: "
if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "pytest under the sanitizers:"
  summary "$logs/pytest-sanitized.log" " in [0-9.]+s"
  echo "pytest:"
fi
summary "$logs/pytest.log" " in [0-9.]+s"
