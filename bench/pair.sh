# Sourced by the hyperfine scripts. pair NAME FIRST SECOND times the two
# commands in $rounds rounds of $runs runs each, the order swapped every
# round so the machine's drift falls on both, keeping hyperfine's JSON in
# $work; prints each side's median wall time and the ratio.
pair() {
    i=0
    while [ "$i" -lt "$rounds" ]; do
        if [ $((i % 2)) -eq 0 ]; then a=$2; b=$3; else a=$3; b=$2; fi
        hyperfine -N -w 1 -r "$runs" --export-json "$work/$1-$i.json" "$a" "$b" >/dev/null 2>&1
        i=$((i + 1))
    done
    python3 - "$work" "$1" "$2" "$3" <<'PY'
import json, glob, statistics, sys
work, name, first, second = sys.argv[1:]
times = {first: [], second: []}
for path in glob.glob(f"{work}/{name}-*.json"):
    for result in json.load(open(path))["results"]:
        times[result["command"]] += result["times"]
a, b = (statistics.median(times[c]) * 1e3 for c in (first, second))
print(f"{name}: {first!r} {a:.2f} ms, {second!r} {b:.2f} ms, ratio {a / b:.3f} ({len(times[first])} runs each)")
PY
}
