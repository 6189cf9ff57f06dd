#!/usr/bin/env bash
# Builds the C++ tests once more with AddressSanitizer and UndefinedBehaviorSanitizer, in a tree of
# their own (build/sanitize: no Python modules, no benchmarks), and runs them all. A finding of
# either sanitizer ends its test with a failure, and so the run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DFUTGATE_SANITIZE=ON -DFUTGATE_TESTS=ON -DFUTGATE_BENCH=OFF -DFUTGATE_PYTHON=OFF >/dev/null
cmake --build build/sanitize -j "$(nproc)"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)" --timeout 900
