#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (C++ under ctest, Python under pytest),
# then the C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build/main --output-on-failure -j "$(nproc)" --timeout 600
(cd tests/python && python3 -m pytest -q -p no:cacheprovider)
scripts/test-sanitized.sh
