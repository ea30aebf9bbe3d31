#!/bin/sh
# A whole `qev-sync git -- --version` process against the floor: a minimal
# program that posix_spawnp's `git --version` and drains both pipes
# (bench/startup_floor.cpp). hyperfine times both in ROUNDS rounds of RUNS
# runs each, the order swapped every round so the machine's drift falls on
# both; prints each side's median wall time and the ratio, and the same for
# `qev-sync --version` against a program that does nothing.
#
# usage: bench/startup.sh BUILD_DIR [ROUNDS] [RUNS]
set -eu
build=$1
rounds=${2:-40}
runs=${3:-5}
qev_sync=$build/qev-sync
floor=$build/bench/startup_floor
empty=$build/bench/startup_empty
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/pair.sh"

pair git "$qev_sync git -- --version" "$floor"
pair version "$qev_sync --version" "$empty"
