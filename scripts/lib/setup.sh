# Set-up shared by the scripts: sourced, never run. Each step does its work
# only when what it provides is missing, so a second run costs a few checks.
#
# Callers cd to the repository root before sourcing.

# What a machine needs, by use. Building the wheel needs the compiler, CMake,
# Boost and the development headers of fmt, OpenSSL and Python; running the
# package needs none of them, only Python and, for the examples and tests, a
# redis-server. The tests add GoogleTest, Sentinel, the Redis command-line
# tools, openssl for the TLS certificates, a browser for the dashboard tests,
# and clang for the fuzzers.
TOVIK_BUILD_PACKAGES=(build-essential cmake ninja-build pkg-config ccache libboost1.81-dev libfmt-dev
                      libssl-dev python3-dev python3-venv)
TOVIK_RUN_PACKAGES=(python3-venv redis-server)
TOVIK_TEST_PACKAGES=(libgtest-dev openssl redis-sentinel redis-tools chromium chromium-driver
                     clang libclang-rt-14-dev)

# Installs the named Debian packages that are not installed yet.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Every compile goes through ccache, with one cache for all checkouts: paths
# under the checkout are hashed relative to it, and the precompiled header is
# rebuilt (new mtime) in every fresh build tree, which ccache would otherwise
# take as a reason to miss.
use_compiler_cache() {
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
  export CCACHE_BASEDIR=$PWD
  export CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
  mkdir -p "$CCACHE_DIR"
}

# The wheels in dist/ for the interpreter $1, newest first.
wheels_for() {
  local tag
  tag=$("$1" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')
  ls -t dist/tovik-*-"$tag"-*.whl 2>/dev/null || true
}

# A virtual environment at $1, with the requirements files named after it.
make_venv() {
  local venv=$1
  shift
  if [ ! -x "$venv/bin/python" ]; then
    "${PYTHON:-python3}" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  local req
  for req in "$@"; do
    "$venv/bin/python" -m pip install -q -r "$req"
  done
}

# Installs (or reinstalls) the package into the environment $1 from dist/,
# building the wheel first when dist/ has none for its interpreter (only a
# build needs the compiler and the headers: build_wheels.sh installs them).
install_wheel() {
  local venv=$1 wheel
  wheel=$(wheels_for "$venv/bin/python" | head -n 1)
  if [ -z "$wheel" ]; then
    bash scripts/build_wheels.sh "${PYTHON:-python3}"
    wheel=$(wheels_for "$venv/bin/python" | head -n 1)
  fi
  "$venv/bin/python" -m pip install -q --force-reinstall --no-deps "$wheel"
  "$venv/bin/python" -m pip install -q "$wheel"
}
