#!/bin/bash
# What `qev-sync watch` costs while nothing happens, and how soon a local
# commit reaches the remote, on a private bare remote:
#   - idle: git processes, CPU ticks (utime + stime) and voluntary context
#     switches over all threads in 20 s with --interval 3600;
#   - git processes at the start, and in a cycle with nothing to do (the
#     first cycle);
#   - git processes in the 10 s after a "synced" cycle;
#   - a local commit until it is on the remote with --quiet 0.2, against a
#     bare `git fetch` + `git push` of a like commit in a like pair of
#     repositories, the two sides alternated; medians and their ratio.
# Usage: bench/watch.sh PATH/TO/qev-sync [ROUNDS]
set -euo pipefail
qev=$(realpath "${1:?usage: bench/watch.sh PATH/TO/qev-sync [ROUNDS]}")
rounds=${2:-10}
quiet=0.2

work=$(mktemp -d)
watch_pid=
cleanup() {
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work QEV_HOME=$work/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$work/gitconfig
git config --global user.name bench
git config --global user.email bench@example.invalid
git config --global init.defaultBranch main
real_git=$(command -v git)

# Two like pairs: the watch's, and the one the bare fetch + push runs in.
for pair in w p; do
    git init -q --bare "$work/$pair.git"
    git clone -q "$work/$pair.git" "$work/$pair" 2>/dev/null
    echo base > "$work/$pair/file.txt"
    git -C "$work/$pair" add file.txt
    git -C "$work/$pair" commit -qm base
    git -C "$work/$pair" push -q origin main
done

mkdir "$work/wrap"
cat > "$work/wrap/git" <<WRAP
#!/bin/sh
echo "\$*" >> '$work/git.log'
exec '$real_git' "\$@"
WRAP
chmod +x "$work/wrap/git"
: > "$work/git.log"

PATH=$work/wrap:$PATH "$qev" watch main -C "$work/w" --interval 3600 --quiet "$quiet" --json > "$work/reports" &
watch_pid=$!

reports() { wc -l < "$work/reports"; }
runs() { wc -l < "$work/git.log"; }
wait_reports() {  # until there are $1 reports
    for _ in $(seq 6000); do [ "$(reports)" -ge "$1" ] && return 0; sleep 0.01; done
    echo "no report $1 within 60 s" >&2; exit 1
}
ticks() { awk '{ print $14 + $15 }' "/proc/$watch_pid/stat"; }
switches() { cat /proc/"$watch_pid"/task/*/status | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n }'; }

wait_reports 1
listings=$(grep -c -- '--ignored=matching' "$work/git.log" || true)
echo "git processes at the start (the ignored directories listed): $listings; in a cycle with nothing to do: $(( $(runs) - listings ))"

sleep 1
r0=$(runs); t0=$(ticks); s0=$(switches)
sleep 20
echo "idle 20 s: git processes $(( $(runs) - r0 )), CPU ticks $(( $(ticks) - t0 )), voluntary context switches $(( $(switches) - s0 ))"

now() { date +%s%N; }
# A pause without starting a process, which would compete with the watch's git.
mkfifo "$work/pause"
exec 3<> "$work/pause"
remote_has() {  # until the watch's remote names commit $1
    local ref=
    while :; do
        read -r ref < "$work/w.git/refs/heads/main" || true
        [ "$ref" = "$1" ] && return 0
        read -r -t 0.002 -u 3 || true
    done
}
watch_times=()
bare_times=()
seen=$(reports)
for i in $(seq "$rounds"); do
    # The watch: commit, then wait for the remote's ref to name it.
    echo "w $i" > "$work/w/file.txt"
    start=$(now)
    git -C "$work/w" commit -qam "w $i"
    want=$(git -C "$work/w" rev-parse HEAD)
    remote_has "$want"
    watch_times+=($(( ($(now) - start) / 1000000 )))
    seen=$((seen + 1)); wait_reports "$seen"

    # The floor: a like commit, a bare fetch and push.
    echo "p $i" > "$work/p/file.txt"
    start=$(now)
    git -C "$work/p" commit -qam "p $i"
    git -C "$work/p" fetch -q origin main
    git -C "$work/p" push -q origin main
    bare_times+=($(( ($(now) - start) / 1000000 )))
done

r0=$(runs)
sleep 10
echo "git processes in the 10 s after a synced cycle: $(( $(runs) - r0 ))"

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mw=$(median "${watch_times[@]}")
mb=$(median "${bare_times[@]}")
echo "commit to remote, median of $rounds: watch ${mw} ms, bare commit + fetch + push ${mb} ms"
awk -v w="$mw" -v b="$mb" -v q="$quiet" 'BEGIN {
    printf "(watch - quiet) / bare = %.2f (goal: at most 1.10)\n", (w - q * 1000) / b }'
