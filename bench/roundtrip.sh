#!/bin/sh
# Times the verification program's round trip against the same git commands
# run by a plain shell script (bench/roundtrip_plain.sh), both in one
# hyperfine run, against this machine's git. HOME points at a scratch
# directory so that neither reads the user's git configuration.
# Usage: bench/roundtrip.sh [RUNS]   (20 by default)
set -eu
cd "$(dirname "$0")/.."
runs=${1:-20}
tools/ensure-packages $(cat tools/build-packages.txt) hyperfine
cmake --preset bench >/dev/null
cmake --build --preset bench --target qev_roundtrip
home=$(mktemp -d "${TMPDIR:-/tmp}/qev-bench-home-XXXXXX")
trap 'rm -rf "$home"' EXIT
HOME=$home hyperfine --warmup 3 --runs "$runs" --export-json build/bench/roundtrip.json \
    -n qev_roundtrip "build/bench/roundtrip/qev_roundtrip --gtest_brief=1" \
    -n plain-shell "sh bench/roundtrip_plain.sh"
python3 - build/bench/roundtrip.json <<'PY'
import json, sys
median = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print("median: qev_roundtrip %.3f s, plain-shell %.3f s, ratio %.3f"
      % (median["qev_roundtrip"], median["plain-shell"], median["qev_roundtrip"] / median["plain-shell"]))
PY
