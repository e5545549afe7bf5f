#!/usr/bin/env bash
# Builds the kit from this checkout into a virtual environment per covered CPython (with pyperf)
# and runs bench/bench_facades.py in each, newest CPython first (3.14, the one the kit is written
# for, leads), printing per CPython the tables of both runtimes and the entry cost. Debug builds
# are left out: their timings say nothing about the kit's speed.
#
#   bash bench/run.sh                  # pyperf --fast, every CPython 3.11+ that pyenv holds
#   bash bench/run.sh --full           # pyperf's default number of runs instead of --fast
#   bash bench/run.sh --no-reports     # other arguments go to the benchmark (and pyperf)
#   BENCH_VERSIONS="3.11 3.13" bash bench/run.sh   # only these minor versions
#
# The numbers are only as steady as the machine: on a shared or busy one, compare R between
# variants of one run rather than nanoseconds between runs (the table shows the load average).
set -euo pipefail
: "${VESK_PYTHONS:=}"  # read by find_pythons, which this strict shell would refuse unset
source "$(dirname "$0")/../scripts/env.sh"

args=()
fast=(--fast)
for arg in "$@"; do
  if [ "$arg" = "--full" ]; then
    fast=()
  else
    args+=("$arg")
  fi
done

# Newest first: "3.14.7 /path" lines sorted by version, debug builds dropped.
ordered_pythons() {
  while read -r interpreter; do
    label=$(python_label "$interpreter")
    [[ "$label" == *-debug ]] && continue
    echo "$label $interpreter"
  done < <(find_pythons) | sort -t. -k1,1nr -k2,2nr -k3,3nr | cut -d' ' -f2-
}

status=0
while read -r interpreter; do
  version=$(python_label "$interpreter")
  minor=${version%.*}
  if [ -n "${BENCH_VERSIONS:-}" ] && [[ " $BENCH_VERSIONS " != *" $minor "* ]]; then
    continue
  fi
  echo "== CPython $version: building the kit"
  python=$(make_env "$interpreter" "bench-$version" pyperf)
  "$python" "$root/bench/bench_facades.py" "${fast[@]}" "${args[@]}" || status=1
done < <(ordered_pythons)
exit $status
