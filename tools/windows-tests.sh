#!/usr/bin/env bash
# Builds the Windows variant with mingw-w64 and runs its whole test suite
# under Wine, in a headless Wine prefix of its own that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/ensure-packages $(cat tools/build-packages.txt) g++-mingw-w64-x86-64 wine wine64

work=$(mktemp -d -t qev-wine.XXXXXX)
# Nothing of Wine's lands in the real home: the prefix, and the menus and
# file associations it would register, all live in the throwaway directory.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=d;mshtml=d'
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
unset DISPLAY WAYLAND_DISPLAY
broker=
cleanup() {
  if [ -n "$broker" ]; then kill "$broker" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# One server for the whole run: without it each test program would start
# and stop its own, and test discovery would hang on a cold start.
mkdir -p "$WINEPREFIX"
wineserver -p
# Without address randomization, as the tests run (see the toolchain file).
setarch -R wineboot --init >/dev/null 2>&1

cmake --preset windows >/dev/null
cmake --build --preset windows -j 2
setarch -R wine build/windows/tests/fake_git.exe --version >/dev/null

# The real git under Wine is the host's, reached through a forwarding git.exe
# that Wine puts on the Windows PATH.
coproc BROKER { exec python3 tests/host_git/broker.py; }
broker=$BROKER_PID
read -r QEV_HOST_GIT_PORT <&"${BROKER[0]}"
export QEV_HOST_GIT_PORT
WINEPATH=$(winepath -w build/windows/tests/host_git)
export WINEPATH
ctest --preset windows "$@"
