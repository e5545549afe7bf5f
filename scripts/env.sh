# Shared by the scripts: the interpreters to use and a virtual environment per interpreter with
# the kit built from this checkout, pydantic and the in-memory runtime stand-in.
# Sourced, not run.

set -o pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Whether $1 is a CPython 3.11 or newer.
is_covered_python() {
  [ -x "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11) or sys.implementation.name != "cpython")' 2>/dev/null
}

# The interpreters to test on, one per line, each once: the CPython 3.14 release and debug
# builds made from ../shared/cpython (built on first use by scripts/cpython314.sh; skipped when
# that source is absent or VESK_NO_CPYTHON_BUILD is set), every CPython 3.11 or newer that
# pyenv holds, and those named in VESK_PYTHONS (paths, separated by spaces or colons). Falls
# back to the python3 on PATH when none is found.
find_pythons() {
  local candidates=() found=() seen=" "
  local versions
  versions=$(pyenv root 2>/dev/null)/versions
  if [ -z "${VESK_NO_CPYTHON_BUILD:-}" ]; then
    while read -r exe; do [ -n "$exe" ] && candidates+=("$exe"); done < <(bash "$root/scripts/cpython314.sh")
  fi
  if [ -d "$versions" ]; then
    for exe in "$versions"/3.*/bin/python3; do candidates+=("$exe"); done
  fi
  for exe in ${VESK_PYTHONS:+${VESK_PYTHONS//:/ }}; do candidates+=("$exe"); done
  for exe in "${candidates[@]}"; do
    is_covered_python "$exe" || continue
    local real
    real=$(readlink -f "$exe")
    [[ "$seen" == *" $real "* ]] && continue
    seen+="$real "
    found+=("$exe")
  done
  if [ ${#found[@]} -eq 0 ]; then
    found+=("$(command -v python3)")
  fi
  printf '%s\n' "${found[@]}"
}

# A label of one interpreter for output and environment names: "3.14.7", "3.14.7-debug".
python_label() {
  "$1" -c 'import platform, sys; print(platform.python_version() + ("-debug" if hasattr(sys, "gettotalrefcount") else ""))'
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
