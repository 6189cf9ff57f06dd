#!/usr/bin/env bash
# The main job: set up, build and install futgate, then run the demo strategy against a
# simulated broker front on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
cd examples && exec python3 demo.py "$@"
