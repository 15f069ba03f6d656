#!/usr/bin/env bash
# Sets up everything on a fresh Debian machine (system packages, a virtual
# environment, the package) and runs every check, each stage timed:
#
#   build        the release wheel (scripts/build_wheels.sh) with the C++ unit
#                tests in the same build tree: the core compiles once
#   set-up       .venv with the test requirements and that very wheel; mypy
#                --strict on the package and the example
#   wheel        the wheel installed offline without a compiler, and the
#                README's quick start run against it (scripts/check_wheel.sh)
#   C++ tests    CTest in the release build tree
#   pytest       the Python suite against the installed wheel, in
#                TOVIK_TEST_WORKERS processes (pytest-xdist, default 2)
#   sanitizers   the suite's native-facing modules against a build with
#                AddressSanitizer and UBSan (scripts/sanitize_tests.sh)
#   fuzzers      each libFuzzer target for TOVIK_FUZZ_SECONDS (default 20 here)
#
# Every compile goes through ccache (~/.cache/ccache), so a second run, or a
# second checkout, only compiles what changed. TOVIK_SKIP_SANITIZE=1 and
# TOVIK_SKIP_FUZZ=1 skip the last two stages. Arguments go to both pytest
# runs, after the options set here (so "-n 0" runs a suite in one process).
#
# The suites spend most of their time waiting (on workers, timeouts, servers
# that restart), not computing, so two processes nearly halve them even on two
# cores. Every test starts its servers on free ports and writes under its own
# temporary directory; session-wide servers are per process. Whole modules go
# to one process (--dist loadfile): a module's own cluster, Sentinel or TLS
# set-up is then built once.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
started=$SECONDS
stage_times=()
stage_done() {
  stage_times+=("$1 $((SECONDS - started))s")
  started=$SECONDS
}
stage_times_text() { (IFS=,; echo "${stage_times[*]}" | sed 's/,/, /g'); }
# A failing stage ends the run; the times of the stages before it still show.
trap 'code=$?; [ "$code" -eq 0 ] || echo "stage times until the failure: $(stage_times_text)" >&2' EXIT

ensure_packages "${TOVIK_BUILD_PACKAGES[@]}" "${TOVIK_RUN_PACKAGES[@]}" "${TOVIK_TEST_PACKAGES[@]}"
use_compiler_cache
ccache --zero-stats >/dev/null
logs=build/logs
mkdir -p "$logs"

SKBUILD_CMAKE_DEFINE="TOVIK_BUILD_TESTS=ON" bash scripts/build_wheels.sh "${PYTHON:-python3}"
stage_done "build"

make_venv .venv requirements-test.txt
install_wheel .venv
# The package and the example application type-check under --strict; the
# example against the installed package, as a user's code would.
.venv/bin/python -m mypy --strict --no-incremental python/tovik
(cd examples/newsletter && ../../.venv/bin/python -m mypy --strict --no-incremental .)
stage_done "set-up"

bash scripts/check_wheel.sh | tee "$logs/wheel.log"
stage_done "wheel install and quick start"

tag=$("${PYTHON:-python3}" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
ctest --test-dir "build/release-$tag" --output-on-failure | tee "$logs/ctest.log"
stage_done "C++ tests"

# From outside the source tree, so that the installed package is the one tested.
export TOVIK_TEST_WORKERS=${TOVIK_TEST_WORKERS:-2}
(cd tests && ../.venv/bin/python -m pytest -p no:cacheprovider --rootdir=.. -c ../pyproject.toml \
   -n "$TOVIK_TEST_WORKERS" --dist loadfile "$@") \
  | tee "$logs/pytest.log"
stage_done "pytest"

if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/sanitize_tests.sh "$@" | tee "$logs/pytest-sanitized.log"
  stage_done "sanitizer build and pytest"
fi
if [ "${TOVIK_SKIP_FUZZ:-0}" != 1 ]; then
  TOVIK_FUZZ_SECONDS=${TOVIK_FUZZ_SECONDS:-20} bash scripts/fuzz.sh | tee "$logs/fuzz.log"
  stage_done "fuzzers"
fi

# The runners' own closing lines, together at the end.
summary() { grep -E "$2" "$1" | tail -n 1 || true; }
echo
echo "stage times: $(stage_times_text)"
echo "compiler cache: $(ccache --print-stats | awk -F'\t' '$1 == "direct_cache_hit" {d = $2}
  $1 == "preprocessed_cache_hit" {p = $2} $1 == "cache_miss" {m = $2}
  END {printf "%d hits, %d misses", d + p, m}')"
summary "$logs/wheel.log" "^wheel install time"
summary "$logs/ctest.log" "tests passed|tests failed"
[ "${TOVIK_SKIP_FUZZ:-0}" = 1 ] || summary "$logs/fuzz.log" "^fuzz: "
if [ "${TOVIK_SKIP_SANITIZE:-0}" != 1 ]; then
  echo "pytest under the sanitizers:"
  summary "$logs/pytest-sanitized.log" " in [0-9.]+s"
  echo "pytest:"
fi
summary "$logs/pytest.log" " in [0-9.]+s"
