# Sourced by the scripts before they run python3: the checkout's virtual environment (.venv, made
# by scripts/setup.sh) comes first on PATH whenever it is there, also over an environment the
# caller activated, so that the scripts never install into or build against the caller's own
# Python.
_fg_venv="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"
if [ -x "$_fg_venv/bin/python3" ] && [ "${VIRTUAL_ENV:-}" != "$_fg_venv" ]; then
  export VIRTUAL_ENV="$_fg_venv"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
  unset PYTHONHOME
fi
unset _fg_venv
