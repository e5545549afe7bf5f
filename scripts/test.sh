#!/usr/bin/env bash
# Builds the kit (warnings are errors) and runs the test suite on every CPython 3.11 or newer
# that pyenv holds, each in its own environment; fails when any of them fails.
set -euo pipefail
source "$(dirname "$0")/env.sh"
export VESK_WERROR=ON
status=0
while read -r interpreter; do
  version=$("$interpreter" -c 'import platform; print(platform.python_version())')
  echo "== CPython $version"
  python=$(make_env "$interpreter" "test-$version" pytest hypothesis)
  "$python" -m pytest -q -p no:cacheprovider "$root/tests" "$root/standin/tests" || status=1
done < <(find_pythons)
exit $status
