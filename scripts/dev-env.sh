#!/usr/bin/env bash
# Runs a command against the staged developer build: scripts/dev-env.sh <name> pytest tests/python
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
name=$1; shift
. "$root/scripts/python-env.sh"
stage="$root/build/$name/stage"
export PYTHONPATH="$stage:$stage/stratafold/libs${PYTHONPATH:+:$PYTHONPATH}"
exec "$@"
