#!/usr/bin/env bash
# Builds CPython 3.14 from ../shared/cpython once per machine, a release and a --with-pydebug
# build, outside the checkout and keyed on the source tarball's sha256; later runs reuse them.
# Prints the two interpreters (release first); prints nothing when the source is not there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source_dir=${VESK_CPYTHON_SOURCE:-$root/../shared/cpython}
tarball=$(ls "$source_dir"/Python-3.14*.tar.xz 2>/dev/null | head -n 1 || true)
[ -n "$tarball" ] || exit 0
sha=$(sha256sum "$tarball" | cut -c1-16)
cache=${VESK_CPYTHON_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vesk-sdk/cpython-$sha}

install_build_packages() {
  local wanted=(build-essential pkg-config libssl-dev zlib1g-dev libffi-dev libbz2-dev
                libreadline-dev libsqlite3-dev liblzma-dev uuid-dev)
  local missing=()
  for p in "${wanted[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  command -v apt-get >/dev/null || { echo "missing build packages: ${missing[*]}" >&2; return 1; }
  local sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -q >&2 && $sudo apt-get install -y -q "${missing[@]}" >&2
}

build() {  # build KIND CONFIGURE-FLAGS...
  local kind=$1; shift
  local prefix=$cache/$kind
  [ -x "$prefix/bin/python3" ] && [ -f "$prefix/.complete" ] && return 0
  install_build_packages
  local work
  work=$(mktemp -d)
  echo "== building CPython 3.14 ($kind) into $prefix" >&2
  tar -xJf "$tarball" -C "$work"
  mkdir "$work/build"
  (cd "$work/build" &&
     "$work"/Python-3.14*/configure -q --prefix="$prefix" --with-ensurepip=install "$@" >&2 &&
     make -s -j"$(nproc)" >&2 2>"$work/make.log" && make -s install >"$work/install.log" 2>&1) ||
    { tail -n 40 "$work/make.log" "$work/install.log" >&2 2>/dev/null; rm -rf "$work"; return 1; }
  rm -rf "$work"
  touch "$prefix/.complete"
}

mkdir -p "$cache"
build release
build debug --with-pydebug
echo "$cache/release/bin/python3"
echo "$cache/debug/bin/python3"
