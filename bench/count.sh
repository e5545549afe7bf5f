#!/usr/bin/env bash
# Instruction counts per call of every benchmark of bench/bench_facades.py, under callgrind:
# each benchmark's loop runs in a fresh process once with 1 call and once with N (4000, 200 for
# the constructors), PYTHONHASHSEED=0, and the tables give (Ir(N) - Ir(1)) / (N - 1), which does
# not move with the machine's load; then the entry benchmarks, counted the same way. Builds the
# kit per CPython as bench/run.sh does.
#
#   bash bench/count.sh                          # every covered CPython 3.11+, newest first
#   BENCH_VERSIONS="3.14 3.11" bash bench/count.sh
#   COUNT_JOBS=4 bash bench/count.sh             # parallel callgrind runs (default 8)
set -euo pipefail
: "${VESK_PYTHONS:=}"  # read by find_pythons, which this strict shell would refuse unset
source "$(dirname "$0")/../scripts/env.sh"
export bench="$root/bench/bench_facades.py"

# One benchmark, "runtime<TAB>path<TAB>variant" as $1: the line with its instructions per call.
count_line() {
  local runtime name variant n ir=()
  IFS=$'\t' read -r runtime name variant <<< "$1"
  n=4000; [[ "$name" == *"()" ]] && n=200
  for calls in 1 "$n"; do
    ir+=("$(PYTHONHASHSEED=0 valgrind --tool=callgrind --callgrind-out-file=/dev/null \
      "$python" "$bench" --count "$runtime" "$name" "$variant" "$calls" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p')")
  done
  printf '%s\t%s\n' "$1" $(( (ir[1] - ir[0]) / (n - 1) ))
}
export -f count_line

# The import of vesk_sdk (its root, vesk_sdk.node and the facade) against the same three modules
# in Python source with their bytecode cached, the dependencies of both loaded first.
import_counts() {
  local python=$1 kit_dir dependencies deps kit source
  kit_dir=$(mktemp -d)
  dependencies=$("$python" "$bench" --write-source-kit "$kit_dir")
  ir_of() {
    PYTHONHASHSEED=0 PYTHONPATH="$kit_dir" valgrind --tool=callgrind \
      --callgrind-out-file=/dev/null "$python" -c "$dependencies; $1" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p'
  }
  deps=$(ir_of pass); kit=$(ir_of "import vesk_sdk"); source=$(ir_of "import vesk_sdk_source")
  rm -rf "$kit_dir"
  echo
  echo "== import of vesk_sdk, its dependencies loaded: instructions"
  printf '   %-36s %9d\n' "kit (extension)" $((kit - deps)) "source, bytecode cached" $((source - deps))
  awk -v k=$((kit - deps)) -v s=$((source - deps)) 'BEGIN { printf "   %-36s %9.2f\n", "kit / source", k / s }'
}

while read -r version interpreter; do
  minor=${version%.*}
  if [ -n "${BENCH_VERSIONS:-}" ] && [[ " $BENCH_VERSIONS " != *" $minor "* ]]; then
    continue
  fi
  export python; python=$(make_env "$interpreter" "bench-$version" pyperf)
  "$python" "$bench" --count-list |
    xargs -d '\n' -P "${COUNT_JOBS:-8}" -n 1 bash -c 'count_line "$1"' _ |
    "$python" "$bench" --count-table
  import_counts "$python"
done < <(find_pythons | while read -r interpreter; do  # newest first, no debug builds
           label=$(python_label "$interpreter")
           [[ "$label" == *-debug ]] || echo "$label $interpreter"
         done | sort -t. -k1,1nr -k2,2nr -k3,3nr)
