#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (gcc)
# into its own virtual environment (.venv-asan, build tree build/asan, through
# ccache) and runs the Python suite against it, in TOVIK_TEST_WORKERS
# processes (pytest-xdist, default 2). Arguments go to pytest, after the
# options set here.
#
# Every module that runs the core runs here. Left out are the modules that
# check sources, types, packaging or the browser's side of the dashboard and
# reach the core at most through calls the others make too (SKIPPED below);
# a new module runs here unless it is added to that list.
#
# Modules marked both_modes run here against the cluster only
# (TOVIK_TEST_MODES=cluster): their operations take the same code in both
# modes but for the cluster's own branches (keys declared to scripts, sharded
# messages, routing by slot), which only this mode reaches; the standalone
# branches run in every other module, and in the tests of both_modes modules
# that are standalone_only. Running both modes would double these modules'
# time under the sanitizers for no path that is not already covered.
#
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# preloaded and Python's own allocator is switched off, which lets ASan see
# every object the module frees. The interpreter's leaks at exit are not ours:
# leak checking stays off. Every report from this process or any child it
# starts lands in a log directory, and any log there fails the run, even one
# from a child whose exit status a test did not look at.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
use_compiler_cache

SKIPPED=(
  test_typing.py        # mypy over user code
  test_layers.py        # include structure of the sources
  test_stub.py          # the stub file against the module's names
  test_install_docs.py  # install commands in a scratch environment
  test_ops_browser.py   # a browser drives the dashboard; test_ops_dashboard covers its core calls
)

python=${PYTHON:-python3}
venv=.venv-asan
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
fi
"$venv/bin/python" -m pip install -q -r requirements-test.txt "scikit-build-core>=0.10"
# Without build isolation the build tree keeps the same interpreter paths and
# stays incremental.
"$venv/bin/python" -m pip install -q --no-build-isolation -C cmake.define.TOVIK_SANITIZE=ON \
  -C build-dir=build/asan .

runtimes=()
for lib in libasan.so libubsan.so; do
  path=$(gcc -print-file-name="$lib")
  [ -e "$path" ] || { echo "sanitizer runtime $lib not found (gcc -print-file-name)" >&2; exit 1; }
  runtimes+=("$(readlink -f "$path")")
done

logs=$(pwd)/build/asan/reports
rm -rf "$logs"
mkdir -p "$logs"

# Timeouts in the suite are scaled by this factor (see tests/conftest.py).
export TOVIK_TEST_TIME_SCALE=${TOVIK_TEST_TIME_SCALE:-3}
export TOVIK_TEST_MODES=${TOVIK_TEST_MODES:-cluster}
workers=${TOVIK_TEST_WORKERS:-2}
status=0
(
  cd tests
  # Unbuffered: a sanitizer aborts the process, and whatever pytest had
  # buffered would be lost with it, hiding which test was running.
  LD_PRELOAD="$(IFS=:; echo "${runtimes[*]}")" \
  PYTHONMALLOC=malloc PYTHONUNBUFFERED=1 \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path=$logs/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
    "../$venv/bin/python" -m pytest -p no:cacheprovider --rootdir=.. -c ../pyproject.toml \
      -n "$workers" --dist loadfile "${SKIPPED[@]/#/--ignore=}" "$@"
) || status=$?

if compgen -G "$logs/*" >/dev/null; then
  # On standard output, with the test log, so that a CI log shows them.
  echo "sanitizer reports:"
  for f in "$logs"/*; do
    echo "==> $f"
    cat "$f"
  done
  exit 1
fi
exit "$status"
