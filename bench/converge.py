#!/usr/bin/env python3
"""How soon three machines under `qev-sync watch --commit` agree.

Three clones of one bare remote, each with a home of its own as three
machines have, each under `qev-sync watch main --commit --quiet 0.5
--interval 5`. Each saves its own file several times a second for
SAVING seconds. Measured: the time from the last save until every clone
and the remote hold one commit with every clone's last save.

The floor, in the same run and alternated with it: the same three clones
saving the same way with no watch, then synced one after another by hand
(commit, fetch, `rebase -X theirs`, push each; then fetch and rebase the
first two), timed from the last save.

Also counted: "waiting" reports (a lost push race must not be a failure).

usage: bench/converge.py PATH/TO/qev-sync [ROUNDS] [SAVING]
"""
import json, os, statistics, subprocess, sys, tempfile, threading, time

qev = os.path.realpath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
saving = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
clones = 3


def git(*args, cwd, check=True):
    return subprocess.run(["git", *args], cwd=cwd, check=check, capture_output=True, text=True).stdout.strip()


def make(work):
    remote = os.path.join(work, "remote.git")
    git("init", "-q", "--bare", "-b", "main", remote, cwd=work)
    seed = os.path.join(work, "seed")
    git("clone", "-q", remote, seed, cwd=work)
    with open(os.path.join(seed, "base.txt"), "w") as f:
        f.write("base\n")
    git("add", "-A", cwd=seed)
    git("commit", "-qm", "base", cwd=seed)
    git("push", "-q", "origin", "main", cwd=seed)
    dirs = []
    for n in range(clones):
        d = os.path.join(work, f"c{n}")
        git("clone", "-q", remote, d, cwd=work)
        dirs.append(d)
    return remote, dirs


def save_for_a_while(dirs):
    """Each clone saves its own file about five times a second; the last
    content of each and when the last save was."""
    last = {}
    def saver(n, d):
        i = 0
        end = time.monotonic() + saving
        while time.monotonic() < end:
            i += 1
            with open(os.path.join(d, f"file{n}.txt"), "w") as f:
                f.write(f"{n} {i}\n")
            time.sleep(0.2)
        last[n] = f"{n} {i}"
    threads = [threading.Thread(target=saver, args=(n, d)) for n, d in enumerate(dirs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return last, time.monotonic()


def converged(remote, dirs, last):
    head = git("rev-parse", "main", cwd=remote, check=False)
    for n in range(clones):
        if git("show", f"main:file{n}.txt", cwd=remote, check=False) != last[n]:
            return False
    return all(git("rev-parse", "HEAD", cwd=d, check=False) == head for d in dirs)


def with_watch(base):
    remote, dirs = make(base)
    watches = []
    for n, d in enumerate(dirs):
        env = dict(os.environ, QEV_HOME=os.path.join(base, f"home{n}"))
        out = open(os.path.join(base, f"reports{n}"), "w")
        watches.append(subprocess.Popen([qev, "watch", "main", "-C", d, "--commit", "--quiet", "0.5",
                                         "--interval", "5", "--json"], env=env, stdout=out, stderr=subprocess.STDOUT))
    try:
        time.sleep(1)
        last, last_save = save_for_a_while(dirs)
        deadline = last_save + 300
        while not converged(remote, dirs, last):
            if time.monotonic() > deadline:
                return None, 0
            time.sleep(0.1)
        took = time.monotonic() - last_save
    finally:
        for w in watches:
            w.terminate()
            w.wait()
    waiting = 0
    for n in range(clones):
        for line in open(os.path.join(base, f"reports{n}")):
            try:
                waiting += json.loads(line).get("status") == "waiting"
            except ValueError:
                pass
    return took, waiting


def by_hand(base):
    remote, dirs = make(base)
    last, last_save = save_for_a_while(dirs)
    for d in dirs:
        git("add", "-A", cwd=d)
        git("commit", "-qm", "by hand", cwd=d)
        git("fetch", "-q", "origin", "main", cwd=d)
        git("rebase", "-q", "-X", "theirs", "origin/main", cwd=d)
        git("push", "-q", "origin", "main", cwd=d)
    for d in dirs[:-1]:
        git("fetch", "-q", "origin", "main", cwd=d)
        git("rebase", "-q", "-X", "theirs", "origin/main", cwd=d)
    took = time.monotonic() - last_save
    assert converged(remote, dirs, last)
    return took


with tempfile.TemporaryDirectory() as work:
    os.environ.update(HOME=work, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.path.join(work, "gitconfig"))
    git("config", "--global", "user.name", "bench", cwd=work)
    git("config", "--global", "user.email", "bench@example.invalid", cwd=work)
    watch_times, floor_times, waiting = [], [], 0
    for r in range(rounds):
        order = ["watch", "floor"] if r % 2 == 0 else ["floor", "watch"]
        for side in order:
            base = os.path.join(work, f"{side}{r}")
            os.makedirs(base)
            if side == "watch":
                took, waited = with_watch(base)
                if took is None:
                    sys.exit(f"round {r}: the clones did not agree within 300 s of the last save")
                watch_times.append(took)
                waiting += waited
            else:
                floor_times.append(by_hand(base))
    w, f = statistics.median(watch_times), statistics.median(floor_times)
    print(f"last save to agreement, median of {rounds}: watch {w:.2f} s "
          f"({', '.join(f'{t:.2f}' for t in watch_times)}), by hand {f:.2f} s; ratio {w / f:.2f} (goal: at most 2); "
          f"'waiting' reports: {waiting}")
