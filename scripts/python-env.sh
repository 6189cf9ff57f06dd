# Sourced by the scripts before they run python3: when the checkout holds the virtual environment
# that scripts/setup.sh makes where the system Python is externally managed (.venv), its python3
# comes first on PATH. An environment the caller activated is left as it is.
_fg_venv="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.venv"
if [ -z "${VIRTUAL_ENV:-}" ] && [ -x "$_fg_venv/bin/python3" ]; then
  export VIRTUAL_ENV="$_fg_venv"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
fi
unset _fg_venv
