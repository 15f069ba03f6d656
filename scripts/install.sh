#!/usr/bin/env bash
# Installs the package into .venv on a Debian machine: the system packages it
# needs, the wheel from dist/ (built first when there is none), and nothing
# when .venv already has the package. No tests, no test requirements.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/setup.sh
ensure_packages "${TOVIK_RUN_PACKAGES[@]}"
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c "import tovik._core" 2>/dev/null; then
  make_venv .venv
  install_wheel .venv
fi
echo "installed: $(.venv/bin/python -c 'import importlib.metadata as m; print("tovik", m.version("tovik"))')"
