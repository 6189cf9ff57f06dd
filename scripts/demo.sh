#!/usr/bin/env bash
# The main job: set up, build and install the futgate package (no C++ tests or benchmarks), then
# run the demo strategy against a simulated broker front on 127.0.0.1, then the back-test demo over
# the shipped back-test sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh package
. scripts/python-env.sh
cd examples
python3 demo.py "$@"
exec python3 backtest_demo.py
