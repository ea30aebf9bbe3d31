#!/usr/bin/env python3
"""What `qev-sync watch` costs while nothing happens, and how soon it acts.

Against the machine's real git, in a private temporary directory, with a git
that logs each run first on PATH (so every git the loop starts is counted):

  idle      20 s with nothing due (--interval 3600): git runs, CPU ticks of
            the process (utime + stime in /proc) and voluntary context
            switches over all its threads.
  settled   a commit made beside the loop, then the 10 s after its "synced"
            report: git runs.
  latency   a local commit until the remote has it, with --quiet 0.2, against
            a bare `git fetch` + `git push` of a like commit to another
            remote, the two sides alternated; medians and the ratio of the
            loop's time less the quiet period to the bare pair.
  big-tree  a tree of 20,000 directories and 100,000 files: time from the
            start to the first report, and resident memory then.

usage: bench/watch.py QEV_SYNC [ROUNDS]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

qev_sync = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
real_git = shutil.which("git")
work = tempfile.mkdtemp(prefix="qev-watch-bench.")
log = os.path.join(work, "git.log")
bindir = os.path.join(work, "bin")
os.makedirs(bindir)
with open(os.path.join(bindir, "git"), "w") as f:
    f.write(f'#!/bin/sh\necho "$*" >> {log}\nexec {real_git} "$@"\n')
os.chmod(os.path.join(bindir, "git"), 0o755)
env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"], QEV_HOME=os.path.join(work, "home"),
           GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@example.com",
           GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@example.com")


def git(*args, cwd=None):
    # The real git, not the logging one: only the loop's runs are counted.
    return subprocess.run([real_git, *args], cwd=cwd, env=env, check=True,
                          capture_output=True, text=True).stdout.strip()


def repository(name):
    remote = os.path.join(work, name + ".git")
    clone = os.path.join(work, name)
    git("init", "-q", "--bare", "--initial-branch=main", remote)
    git("clone", "-q", remote, clone)
    with open(os.path.join(clone, "seed.txt"), "w") as f:
        f.write("seed\n")
    git("add", "seed.txt", cwd=clone)
    git("commit", "-qm", "seed", cwd=clone)
    git("push", "-q", "origin", "main", cwd=clone)
    return remote, clone


def git_runs():
    try:
        with open(log) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


class Watch:
    def __init__(self, clone, *options):
        self.process = subprocess.Popen([qev_sync, "watch", "main", "-C", clone, "--json", *options],
                                        env=env, stdout=subprocess.PIPE, text=True)

    def report(self, *statuses):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise SystemExit(f"qev-sync watch ended: {self.process.wait()}")
            report = json.loads(line)
            if report["status"] in statuses:
                return report

    def usage(self):
        pid = self.process.pid
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        switches = 0
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches"):
                        switches += int(line.split()[1])
        return ticks, switches

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS"):
                    return int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait()


def commit(clone, n):
    with open(os.path.join(clone, "n.txt"), "w") as f:
        f.write(f"{n}\n")
    git("add", "n.txt", cwd=clone)
    git("commit", "-qm", f"change {n}", cwd=clone)
    return git("rev-parse", "HEAD", cwd=clone)


def remote_head(remote):
    return git("rev-parse", "refs/heads/main", cwd=remote)


def idle_and_settled():
    remote, clone = repository("idle")
    watch = Watch(clone, "--interval", "3600")
    watch.report("in-step")
    time.sleep(1)
    runs, (ticks, switches) = git_runs(), watch.usage()
    time.sleep(20)
    runs2, (ticks2, switches2) = git_runs(), watch.usage()
    print(f"idle 20 s: {runs2 - runs} git runs, {ticks2 - ticks} CPU ticks, "
          f"{switches2 - switches} voluntary context switches (goal 0, 0, at most 2)")
    commit(clone, 0)
    watch.report("synced")
    runs = git_runs()
    time.sleep(10)
    print(f"10 s after a synced cycle: {git_runs() - runs} git runs (goal 0)")
    watch.stop()


def latency():
    remote, clone = repository("latency")
    bare_remote, bare_clone = repository("baseline")
    quiet = 0.2
    watch = Watch(clone, "--interval", "3600", "--quiet", str(quiet))
    watch.report("in-step")
    loop_times, bare_times = [], []
    for n in range(1, rounds + 1):
        sides = [("loop", clone, remote), ("bare", bare_clone, bare_remote)]
        if n % 2:
            sides.reverse()
        for side, where, its_remote in sides:
            head = commit(where, n)
            start = time.monotonic()
            if side == "bare":
                git("fetch", "-q", "origin", "main", cwd=where)
                git("push", "-q", "origin", "main", cwd=where)
                bare_times.append(time.monotonic() - start)
            else:
                while remote_head(its_remote) != head:
                    time.sleep(0.002)
                loop_times.append(time.monotonic() - start)
                watch.report("synced")
    watch.stop()
    loop, bare = statistics.median(loop_times), statistics.median(bare_times)
    print(f"commit to remote, --quiet {quiet}: loop {loop * 1e3:.1f} ms, bare fetch + push {bare * 1e3:.1f} ms, "
          f"(loop - quiet) / bare = {(loop - quiet) / bare:.2f} (goal at most 1.10), {rounds} rounds")


def big_tree():
    remote, clone = repository("big")
    for d in range(20000):
        path = os.path.join(clone, f"d{d // 200}", f"e{d % 200}")
        os.makedirs(path)
        for i in range(5):
            with open(os.path.join(path, f"f{i}"), "w") as f:
                f.write(f"{d} {i}\n")
    git("add", "-A", cwd=clone)
    git("commit", "-qm", "tree", cwd=clone)
    git("push", "-q", "origin", "main", cwd=clone)
    start = time.monotonic()
    watch = Watch(clone, "--interval", "3600")
    watch.report("in-step")
    elapsed = time.monotonic() - start
    print(f"tree of 20,000+ directories and 100,000 files: first report after {elapsed:.2f} s "
          f"(goal at most 2 s), resident {watch.rss_kib() / 1024:.1f} MiB (goal at most 8 MiB)")
    watch.stop()


try:
    idle_and_settled()
    latency()
    big_tree()
finally:
    shutil.rmtree(work, ignore_errors=True)
