#!/usr/bin/env bash
# Builds and installs the Python package in one build tree, build/main: with no argument also the
# C++ tests and benchmarks (what scripts/test.sh runs), with `package` the package alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/python-env.sh
case "${1:-all}" in
  all) extras=ON ;;
  package) extras=OFF ;;
  *) echo "usage: scripts/build.sh [package]" >&2; exit 2 ;;
esac
# --config-settings in full: the pip of a fresh virtual environment may predate its short form -C.
python3 -m pip install -q --no-build-isolation --no-deps . --config-settings=build-dir=build/main \
  --config-settings=cmake.define.FUTGATE_TESTS=$extras \
  --config-settings=cmake.define.FUTGATE_BENCH=$extras
