#!/bin/sh
# What the sync loop's pull away from the user's files costs, beside a
# rebase in the work tree as `pull_branch` runs it, on a clone of 20,000
# files in 2,000 directories whose remote gained one commit of 10 files
# while the clone made one of 10 other files:
#   in place:   git rebase -X theirs origin/main
#   the loop's: the replay in its sparse work tree (rebase -X theirs R OLD,
#               rev-list R..HEAD), the merge that names what was
#               overwritten (merge-tree), and the step (read-tree -m -u
#               OLD NEW, update-ref)
# Each side runs ROUNDS times, the order swapped every round so the
# machine's drift falls on both; the state is put back between runs and
# that is not timed. Prints each side's median wall time, the ratio, and
# the disk the loop's own work tree takes.
#
# usage: bench/loop_pull.sh [ROUNDS]
set -eu
rounds=${1:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b GIT_COMMITTER_EMAIL=b@example.com

python3 - "$work" "$rounds" <<'PY'
import os, statistics, subprocess, sys, time
work, rounds = sys.argv[1], int(sys.argv[2])

def git(*args, cwd, check=True):
    return subprocess.run(["git", *args], cwd=cwd, check=check, capture_output=True, text=True).stdout.strip()

def write(root, name, text):
    path = os.path.join(root, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)

remote = os.path.join(work, "remote.git")
git("init", "-q", "--bare", "-b", "main", remote, cwd=work)
seed = os.path.join(work, "seed")
git("clone", "-q", remote, seed, cwd=work)
for d in range(2000):
    for i in range(10):
        write(seed, f"d{d // 100}/e{d % 100}/f{i}.txt", f"{d} {i}\n" * 20)
git("add", "-A", cwd=seed)
git("commit", "-qm", "tree", cwd=seed)
git("push", "-q", "origin", "main", cwd=seed)
clone = os.path.join(work, "clone")
git("clone", "-q", remote, clone, cwd=work)
for i in range(10):
    write(seed, f"d0/e{i}/f0.txt", "remote\n")
git("commit", "-qam", "remote", cwd=seed)
git("push", "-q", "origin", "main", cwd=seed)
for i in range(10):
    write(clone, f"d1/e{i}/f0.txt", "local\n")
git("commit", "-qam", "local", cwd=clone)
git("fetch", "-q", "origin", cwd=clone)
old = git("rev-parse", "HEAD", cwd=clone)
remote_head = git("rev-parse", "origin/main", cwd=clone)

# The loop's work tree, made as the loop makes it.
own = os.path.join(clone, ".git", "qev-sync", "replay")
git("worktree", "add", "-q", "--detach", "--no-checkout", own, old, cwd=clone)
admin = git("rev-parse", "--absolute-git-dir", cwd=own)
write(admin, "info/sparse-checkout", "")
sparse = ["-c", "core.sparseCheckout=true", "-c", "core.sparseCheckoutCone=false",
          "-c", "core.hooksPath=" + os.path.join(clone, ".git", "qev-sync", "no-hooks"),
          "-c", "rebase.updateRefs=false"]
git(*sparse, "read-tree", "-mu", "HEAD", cwd=own)

def in_place():
    git("rebase", "-q", "-X", "theirs", "origin/main", cwd=clone)

def undo_in_place():
    git("reset", "-q", "--hard", old, cwd=clone)

def loops():
    git(*sparse, "rebase", "-q", "-X", "theirs", remote_head, old, cwd=own)
    new = git("rev-list", remote_head + "..HEAD", cwd=own).split("\n")[0]
    git("merge-tree", "--write-tree", "--name-only", "--no-messages", "-z", old, remote_head, cwd=clone, check=False)
    git("read-tree", "-m", "-u", old, new, cwd=clone)
    git("update-ref", "refs/heads/main", new, old, cwd=clone)
    return new

def undo_loops(new):
    git("update-ref", "refs/heads/main", old, new, cwd=clone)
    git("read-tree", "-m", "-u", new, old, cwd=clone)

times = {"in place": [], "the loop's": []}
for r in range(rounds):
    order = ["in place", "the loop's"] if r % 2 == 0 else ["the loop's", "in place"]
    for side in order:
        start = time.perf_counter()
        if side == "in place":
            in_place()
            times[side].append(time.perf_counter() - start)
            undo_in_place()
        else:
            new = loops()
            times[side].append(time.perf_counter() - start)
            undo_loops(new)
    if git("status", "--porcelain", cwd=clone):
        sys.exit("the clone was left changed")

a, b = (statistics.median(times[s]) * 1e3 for s in ("the loop's", "in place"))
print(f"pull of 1 remote and 1 local commit on 20,000 files: the loop's {a:.1f} ms, in place {b:.1f} ms, "
      f"ratio {a / b:.2f} ({rounds} runs each)")

def size(path):
    total = 0
    for base, _, files in os.walk(path):
        for name in files:
            total += os.lstat(os.path.join(base, name)).st_size
    return total

index = os.path.getsize(os.path.join(clone, ".git", "index"))
print(f"disk: the loop's work tree {size(own) / 1024:.0f} KiB of files, its git directory "
      f"{size(admin) / 1024:.0f} KiB (the clone's own index: {index / 1024:.0f} KiB)")
PY
