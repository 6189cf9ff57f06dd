#!/usr/bin/env bash
# Checks the include layers, sets up the machine, builds everything and runs every test (C++ under
# ctest, Python under pytest), then the C++ tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# The include layers first: it reads files only and fails in a second.
python3 scripts/check_layers.py
scripts/setup.sh
. scripts/python-env.sh
scripts/build.sh
ctest --test-dir build/main --output-on-failure -j "$(nproc)" --timeout 600
(cd tests/python && python3 -m pytest -q -p no:cacheprovider)
scripts/test-sanitized.sh
