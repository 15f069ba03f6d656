#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build tree build/fuzz) and runs each
# for a bounded time, starting from the checked-in corpus under
# tests/fuzz/corpus/<name>/. A crash, a failed check, a timeout or a memory
# blow-up fails the run and leaves the input that did it in
# build/fuzz/artifacts/.
#
# TOVIK_FUZZ_SECONDS sets the time per target (default 60; the test command
# gives each 20). Arguments name the
# targets to run (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
use_compiler_cache

seconds=${TOVIK_FUZZ_SECONDS:-60}
targets=("$@")
((${#targets[@]})) || targets=(fuzz_resp_parser fuzz_url fuzz_args)

python=.venv/bin/python
[ -x "$python" ] || python=${PYTHON:-python3}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DTOVIK_BUILD_MODULE=OFF -DTOVIK_BUILD_FUZZERS=ON -DPython_EXECUTABLE="$python" >/dev/null
cmake --build build/fuzz --target "${targets[@]}"

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
passed=0
failed=0
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  seeds=tests/fuzz/corpus/$name
  # New inputs go to the first directory: a scratch copy, never the checked-in
  # seeds.
  work=build/fuzz/corpus/$name
  mkdir -p "$work" "$seeds"
  log=build/fuzz/$t.log
  echo "fuzzing $t for ${seconds}s"
  if UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
     "build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$t-" "$work" "$seeds" >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E "^stat::number_of_executed_units|^#[0-9]+ *DONE" "$log" | sed "s/^/  /" || true
  else
    failed=$((failed + 1))
    echo "$t FAILED; the end of its log ($log):" >&2
    tail -n 60 "$log" >&2
  fi
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
