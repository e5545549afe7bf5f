#!/usr/bin/env bash
# Builds the kit with AddressSanitizer and UndefinedBehaviorSanitizer and runs the test suite
# under them on one CPython; any sanitizer report fails the run.
set -euo pipefail
source "$(dirname "$0")/env.sh"
interpreter=$(find_pythons | head -n 1)
echo "== sanitizer run (ASan, UBSan): CPython $(python_label "$interpreter") ($interpreter)"
export VESK_SANITIZE=ON VESK_WERROR=ON
python=$(make_env "$interpreter" sanitize pytest hypothesis sphinx)
asan=$(${CXX:-g++} -print-file-name=libasan.so)
# The interpreter is not built with the sanitizers: its runtime is preloaded, the interpreter's
# own leaks are not reported, and its allocator hands every block to the sanitizer.
export LD_PRELOAD="$asan" PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
exec "$python" -m pytest -q -p no:cacheprovider "$root/tests" "$@"
