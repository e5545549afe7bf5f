# Shared by the scripts: the interpreters to use and a virtual environment per interpreter with
# the kit built from this checkout, pydantic and the in-memory runtime stand-in.
# Sourced, not run.

set -o pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Every CPython 3.11 or newer that pyenv holds, else the python3 on PATH.
find_pythons() {
  local found=()
  local versions
  versions=$(pyenv root 2>/dev/null)/versions
  if [ -d "$versions" ]; then
    for exe in "$versions"/3.*/bin/python3; do
      [ -x "$exe" ] || continue
      if "$exe" -c 'import sys; sys.exit(sys.version_info < (3, 11) or sys.implementation.name != "cpython")'; then
        found+=("$exe")
      fi
    done
  fi
  if [ ${#found[@]} -eq 0 ]; then
    found+=("$(command -v python3)")
  fi
  printf '%s\n' "${found[@]}"
}

# make_env PYTHON NAME [EXTRA PACKAGES...]: creates (or refreshes) .venvs/NAME and installs
# the kit into it; prints the environment's python.
make_env() {
  local python=$1 name=$2
  shift 2
  local venv="$root/.venvs/$name"
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install -q --disable-pip-version-check \
    "pydantic>=2,<3" scikit-build-core ninja cmake "$@" "$root/standin" >&2
  "$venv/bin/python" -m pip install -q --disable-pip-version-check --no-build-isolation \
    --force-reinstall --no-deps "$root" >&2
  echo "$venv/bin/python"
}
