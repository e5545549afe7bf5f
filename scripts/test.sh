#!/usr/bin/env bash
# Builds the kit (warnings are errors) and runs the test suite on every covered CPython (see
# find_pythons in env.sh: the 3.14 builds, pyenv's 3.11+, VESK_PYTHONS), each in its own
# environment; fails when any of them fails.
set -euo pipefail
source "$(dirname "$0")/env.sh"
export VESK_WERROR=ON
status=0
summary=()
while read -r interpreter; do
  label=$(python_label "$interpreter")
  echo "== CPython $label ($interpreter)"
  python=$(make_env "$interpreter" "test-$label" pytest hypothesis sphinx)
  if "$python" -m pytest -q -p no:cacheprovider "$root/tests" "$root/standin/tests" "$@"; then
    summary+=("passed: CPython $label")
  else
    summary+=("FAILED: CPython $label")
    status=1
  fi
done < <(find_pythons)
printf '%s\n' "== summary" "${summary[@]}"
exit $status
