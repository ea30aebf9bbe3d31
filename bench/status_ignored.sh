#!/bin/sh
# What asking `git status` for ignored directories costs the sync loop's
# cycle: its status as it runs today against the same with
# `--ignored=matching` (and, for comparison, traditional `--ignored`), on
# two trees, each with core.untrackedCache off and on:
#   node_modules: 2,000 tracked directories of 5 files, and an ignored
#     node_modules/ of 20,000 directories and 40,000 files;
#   objects: 2,000 tracked directories of 5 files with 5 ignored *.o files
#     beside them in each.
# hyperfine times both sides in ROUNDS rounds of RUNS runs each, the order
# swapped every round so the machine's drift falls on both; prints each
# side's median wall time and the ratio.
#
# usage: bench/status_ignored.sh [ROUNDS] [RUNS]
set -eu
rounds=${1:-10}
runs=${2:-5}
"$(dirname "$0")/../tools/ensure-packages" hyperfine
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com

python3 - "$work" <<'PY'
import os, subprocess, sys
work = sys.argv[1]

def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)

def tree(name, ignore, ignored_objects):
    root = os.path.join(work, name)
    os.makedirs(root)
    git("init", "-q", cwd=root)
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write(ignore)
    for d in range(2000):
        path = os.path.join(root, f"d{d // 100}", f"e{d % 100}")
        os.makedirs(path)
        for i in range(5):
            with open(os.path.join(path, f"f{i}.c"), "w") as f:
                f.write(f"{d} {i}\n")
    git("add", "-A", cwd=root)
    git("commit", "-qm", "tree", cwd=root)
    for d in range(2000):
        for i in range(ignored_objects):
            with open(os.path.join(root, f"d{d // 100}", f"e{d % 100}", f"f{i}.o"), "w") as f:
                f.write("object\n")
    return root

tree("objects", "*.o\n", 5)
modules = tree("node_modules", "node_modules/\n", 0)
for d in range(20000):
    path = os.path.join(modules, "node_modules", f"p{d // 100}", f"q{d % 100}")
    os.makedirs(path)
    for i in range(2):
        with open(os.path.join(path, f"i{i}.js"), "w") as f:
            f.write("module\n")
PY

. "$(dirname "$0")/pair.sh"

for name in node_modules objects; do
    for cache in false true; do
        dir=$work/$name
        git -C "$dir" config core.untrackedCache "$cache"
        # A status of the user's writes the index, and with it the cache the
        # loop's status (which writes nothing) then reads.
        git -C "$dir" status >/dev/null
        git -C "$dir" status >/dev/null
        status="git -C $dir --no-optional-locks status --porcelain=v2 --branch -z"
        pair "$name-cache-$cache-matching" "$status --ignored=matching" "$status"
        pair "$name-cache-$cache-traditional" "$status --ignored" "$status"
    done
done
