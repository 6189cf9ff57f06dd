#!/usr/bin/env bash
# Installs everything a fresh machine needs to build and test futgate. The Python packages go into
# a virtual environment in the checkout, .venv, on every machine, which the other scripts then use:
# nothing here installs into the user's own Python (the system's, or one the user activated).
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"

# The Python that makes .venv: the first python3 on PATH outside of any environment activated
# (a venv's python3 would make .venv depend on that venv).
base_python() {
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PATH="${PATH//$VIRTUAL_ENV\/bin:/}" command -v python3
  else
    command -v python3
  fi
}
py=$(base_python)
venv_works() { [ -x .venv/bin/python3 ] && .venv/bin/python3 -c '' 2>/dev/null; }

need=""
for p in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libmimalloc-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
# Debian's Python keeps its venv module (ensurepip) and the headers that extension modules build
# against in packages of their own.
if ! venv_works && ! "$py" -c 'import ensurepip, venv' >/dev/null 2>&1; then
  v=$("$py" -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  need="$need python3-venv $v-venv"
fi
if ! "$py" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  need="$need python3-dev"
fi
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
if ! venv_works; then
  echo "setup: making the virtual environment .venv (the scripts install into it, not into $py)"
  "$py" -m venv --clear .venv
fi
. scripts/python-env.sh
python3 -m pip install -q --upgrade "scikit-build-core>=0.10" "nanobind>=2.0" "polars>=1.0" "matplotlib>=3.5" "pytest>=7" cmake ninja
