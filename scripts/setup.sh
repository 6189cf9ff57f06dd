#!/usr/bin/env bash
# Installs everything a fresh machine needs to build and test futgate. Where the system Python is
# externally managed (pip refuses to install into it, as on Debian 12), the Python packages go
# into a virtual environment in the checkout, .venv, which the other scripts then use.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"

externally_managed() {
  python3 - <<'PY'
import os, sys, sysconfig
in_venv = sys.prefix != sys.base_prefix
marker = os.path.join(sysconfig.get_path('stdlib'), 'EXTERNALLY-MANAGED')
sys.exit(0 if not in_venv and os.path.isfile(marker) else 1)
PY
}

need=""
for p in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libmimalloc-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
make_venv=""
if externally_managed; then
  make_venv=1
  # Debian's venv module comes in a package of its own (ensurepip is left out of python3), and so
  # do the headers the extension modules build against.
  py=$(python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  for p in python3-venv "$py-venv" python3-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
  done
fi
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
if [ -n "$make_venv" ]; then
  echo "setup: the system Python is externally managed; using the virtual environment .venv"
  python3 -m venv .venv
  . scripts/python-env.sh
fi
python3 -m pip install -q --upgrade "scikit-build-core>=0.10" "nanobind>=2.0" "polars>=1.0" "matplotlib>=3.5" "pytest>=7" cmake ninja
