#!/usr/bin/env bash
# Runs the newsletter example (examples/newsletter/run.py) on a private
# redis-server, installing first whatever is missing (scripts/install.sh).
# Exits 0 when the example did and every scenario in it ended as expected
# (examples/newsletter/expected.txt holds one line per scenario).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install.sh
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
.venv/bin/python -u examples/newsletter/run.py | tee "$out" || status=$?
((status == 0)) || { echo "the example exited with status $status" >&2; exit "$status"; }
missing=0
while IFS= read -r line; do
  grep -qF -- "$line" "$out" || { echo "not as expected, missing: $line" >&2; missing=1; }
done <examples/newsletter/expected.txt
((missing == 0)) && echo "every scenario ended as expected"
