#!/usr/bin/env bash
# Builds the C++ core, tests and benchmarks and installs the Python package, in one build tree.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --no-build-isolation --no-deps . \
  -Cbuild-dir=build/main -Ccmake.define.FUTGATE_TESTS=ON -Ccmake.define.FUTGATE_BENCH=ON
