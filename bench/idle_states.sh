#!/bin/bash
# What `qev-sync watch --interval 1` costs in each state that ends a cycle
# before anything moves: git processes and CPU ticks (utime + stime, all
# threads) over 10 intervals, one row per state. The goal is at most one
# git process per interval plus what the state's own wake-ups ask for, and
# at most one CPU tick per second. The floor is "in-step", the idle state.
# Usage: bench/idle_states.sh PATH/TO/qev-sync [SECONDS]
set -euo pipefail
qev=$(realpath "${1:?usage: bench/idle_states.sh PATH/TO/qev-sync [SECONDS]}")
seconds=${2:-10}

work=$(mktemp -d)
watch_pid=
cleanup() {
    [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null && wait "$watch_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=$work/gitconfig
git config --global user.name bench
git config --global user.email bench@example.invalid
git config --global init.defaultBranch main
real_git=$(command -v git)
mkdir "$work/wrap"
cat > "$work/wrap/git" <<WRAP
#!/bin/sh
echo "\$*" >> "\$BENCH_GIT_LOG"
exec '$real_git' "\$@"
WRAP
chmod +x "$work/wrap/git"

# A fresh remote and clone per state, and the state made in it.
setup() {  # name
    local dir=$work/$1
    mkdir -p "$dir"
    git init -q --bare "$dir/remote.git"
    git clone -q "$dir/remote.git" "$dir/clone" 2>/dev/null
    echo base > "$dir/clone/file.txt"
    git -C "$dir/clone" add file.txt
    git -C "$dir/clone" commit -qm base
    git -C "$dir/clone" push -q origin main
}
make_state() {  # name clone
    local c=$2
    case $1 in
        in-step) ;;
        uncommitted) echo left > "$c/left.txt" ;;
        busy-lock) : > "$c/.git/index.lock" ;;
        busy-branch) git -C "$c" checkout -q -b other ;;
        busy-rebase)
            git -C "$c" commit -q --allow-empty -m one
            GIT_SEQUENCE_EDITOR='sed -i 1s/^pick/edit/' git -C "$c" rebase -q -i HEAD~1 >/dev/null 2>&1 ;;
        waiting)
            mkdir -p "$QEV_HOME"
            printf '{\n  "sync": {\n    "consecutive_failures": 3,\n    "next_retry_after_ts": "%s"\n  }\n}' \
                "$(date -u -d '+1 hour' +%Y-%m-%dT%H:%M:%SZ)" > "$QEV_HOME/settings.json" ;;
        commit-refused)
            git -C "$c" config commit.gpgSign true
            git -C "$c" config gpg.program false
            echo left > "$c/left.txt" ;;
        offline) git -C "$c" remote set-url origin http://127.0.0.1:1/notes.git ;;
        remote-missing) git -C "$c" remote set-url origin "$work/no-such-remote.git" ;;
    esac
}

ticks() { awk '{ print $14 + $15 }' "/proc/$watch_pid/stat"; }
hz=$(getconf CLK_TCK)
printf '%-16s %-16s %14s %12s %14s\n' state first-report "git processes" "CPU ticks" "ticks per s"
for state in in-step uncommitted busy-lock busy-branch busy-rebase waiting commit-refused offline remote-missing; do
    setup "$state"
    clone=$work/$state/clone
    export QEV_HOME=$work/$state/home BENCH_GIT_LOG=$work/$state/git.log
    make_state "$state" "$clone"
    : > "$BENCH_GIT_LOG"
    flags=()
    [ "$state" = commit-refused ] && flags=(--commit)
    PATH=$work/wrap:$PATH "$qev" watch main -C "$clone" --interval 1 --quiet 0.2 --json "${flags[@]}" \
        > "$work/$state/reports" 2>&1 &
    watch_pid=$!
    for _ in $(seq 3000); do [ -s "$work/$state/reports" ] && break; sleep 0.01; done
    first=$(sed -n '1s/.*"status":"\([^"]*\)".*/\1/p' "$work/$state/reports")
    sleep 0.5
    r0=$(wc -l < "$BENCH_GIT_LOG"); t0=$(ticks)
    sleep "$seconds"
    runs=$(( $(wc -l < "$BENCH_GIT_LOG") - r0 )); used=$(( $(ticks) - t0 ))
    kill "$watch_pid"; wait "$watch_pid" 2>/dev/null || true; watch_pid=
    printf '%-16s %-16s %14d %12d %14.2f\n' "$state" "$first" "$runs" "$used" \
        "$(awk -v t="$used" -v s="$seconds" 'BEGIN { print t / s }')"
done
echo "($seconds s each, 1 s interval, $hz ticks per second)"
