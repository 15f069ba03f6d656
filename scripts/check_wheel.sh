#!/usr/bin/env bash
# Installs the wheel from dist/ the way a user without a compiler would, and
# runs the README's quick start against it.
#
# The package's dependencies are downloaded first into build/wheelhouse;
# the install itself is offline (--no-index), binary-only, and runs with a
# PATH that holds nothing but the new environment, with the compilers
# pointed at /bin/false: anything that tried to build would fail. Then the
# extras go in the same way, and the quick start runs: a private redis-server
# on a free port, `tovik worker hello:queue` and `python hello.py`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh

python=${PYTHON:-python3}
wheel=$(wheels_for "$python" | head -n 1)
[ -n "$wheel" ] || { echo "no wheel in dist/ for $python: run scripts/build_wheels.sh" >&2; exit 1; }
echo "wheel: $wheel"

wheelhouse=build/wheelhouse
mkdir -p "$wheelhouse"
"$python" -m pip download -q --disable-pip-version-check --only-binary=:all: -d "$wheelhouse" \
  "$wheel[dashboard,prometheus,otel]"

venv=$(mktemp -d)/venv
work=$(dirname "$venv")
server_pid=
worker_pid=
cleanup() {
  [ -z "$worker_pid" ] || kill "$worker_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$python" -m venv "$venv"

offline_install() {
  env -i HOME="$HOME" PATH="$venv/bin" CC=/bin/false CXX=/bin/false \
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --only-binary=:all: \
    --no-build-isolation --find-links dist --find-links "$wheelhouse" "$@"
}
started=$EPOCHREALTIME
offline_install "$wheel"
finished=$EPOCHREALTIME
"$python" -c "print(f'wheel install time: {$finished - $started:.1f} s')"
offline_install "tovik[dashboard,prometheus,otel]"
"$venv/bin/python" -c "import tovik._core, starlette, prometheus_client, tovik.contrib.opentelemetry"

# The quick start, as the README writes it, against a private server.
awk '/^## Quick start/ {q = 1} q && /^```python/ {p = 1; next} p && /^```/ {exit} p' README.md >"$work/hello.py"
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no --dir "$work" >"$work/redis.log" &
server_pid=$!
for _ in $(seq 100); do
  redis-cli -p "$port" ping 2>/dev/null | grep -q PONG && break
  sleep 0.1
done
export TOVIK_URL="redis://127.0.0.1:$port/0"
(cd "$work" && exec "$venv/bin/tovik" worker hello:queue >"$work/worker.log" 2>&1) &
worker_pid=$!
out=$(cd "$work" && timeout 60 "$venv/bin/python" hello.py)
echo "quick start: $out"
[ "$out" = "2 + 3 = 5" ] || { cat "$work/worker.log" >&2; exit 1; }
kill -TERM "$worker_pid"
wait "$worker_pid" || { echo "the worker did not exit cleanly" >&2; cat "$work/worker.log" >&2; exit 1; }
worker_pid=
echo "wheel check: passed"
