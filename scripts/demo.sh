#!/usr/bin/env bash
# The main job: set up, build and install the futgate package (no C++ tests or benchmarks), then
# run the demo strategy against a simulated broker front on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh package
. scripts/python-env.sh
cd examples && exec python3 demo.py "$@"
