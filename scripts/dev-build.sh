#!/usr/bin/env bash
# Developer build into build/<name> (default: dev), staged under build/<name>/stage so that
# several builds can live side by side. Use scripts/dev-env.sh <name> to run against it.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-dev}
. scripts/python-env.sh
cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-Release} \
  -DFUTGATE_TESTS=ON -DFUTGATE_BENCH=ON -DCMAKE_INSTALL_PREFIX="$PWD/build/$name/stage" >/dev/null
cmake --build "build/$name" -j "${JOBS:-4}"
cmake --install "build/$name" >/dev/null
