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
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

pair() {  # name, first command, second command
    i=0
    while [ "$i" -lt "$rounds" ]; do
        if [ $((i % 2)) -eq 0 ]; then a=$2; b=$3; else a=$3; b=$2; fi
        hyperfine -N -w 1 -r "$runs" --export-json "$out/$1-$i.json" "$a" "$b" >/dev/null
        i=$((i + 1))
    done
    python3 - "$out" "$1" "$2" "$3" <<'PY'
import json, glob, statistics, sys
out, name, first, second = sys.argv[1:]
times = {first: [], second: []}
for path in glob.glob(f"{out}/{name}-*.json"):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
a, b = (statistics.median(times[c]) * 1e3 for c in (first, second))
print(f"{name}: {first!r} {a:.2f} ms, {second!r} {b:.2f} ms, ratio {a / b:.3f} ({len(times[first])} runs each)")
PY
}

pair git "$qev_sync git -- --version" "$floor"
pair version "$qev_sync --version" "$empty"
