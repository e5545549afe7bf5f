#!/usr/bin/env bash
# Runs the example node program on the in-memory runtime stand-in.
set -euo pipefail
source "$(dirname "$0")/env.sh"
# The newest covered CPython that is not a debug build: 3.14, the kit's host, where it is built.
newest=$(while read -r exe; do
  "$exe" -c 'import sys; hasattr(sys, "gettotalrefcount") or print("%d.%03d %s" % (*sys.version_info[:2], sys.argv[1]))' "$exe"
done < <(find_pythons) | sort | tail -n 1 | cut -d' ' -f2-)
python=$(make_env "$newest" "example-$(python_label "$newest")")
exec "$python" "$root/examples/robot_cell.py"
