#!/usr/bin/env bash
# Runs the example node program on the in-memory runtime stand-in.
set -euo pipefail
source "$(dirname "$0")/env.sh"
python=$(make_env "$(find_pythons | tail -n 1)" example)
exec "$python" "$root/examples/robot_cell.py"
