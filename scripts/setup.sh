#!/usr/bin/env bash
# Installs everything a fresh machine needs to build and test futgate.
set -euo pipefail
SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
need=""
for p in g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
if [ -n "$need" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $need
fi
python3 -m pip install -q --upgrade "scikit-build-core>=0.10" "nanobind>=2.0" "polars>=1.0" "pytest>=7" cmake ninja
