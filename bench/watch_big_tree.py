#!/usr/bin/env python3
"""`qev-sync watch` on a large work tree: 20,000 directories and 100,000
files, committed and pushed to a private bare remote. Prints the time from
the start to the first report (the watch is set up before the first cycle)
and the resident memory then. bench/watch.sh has the idle and latency
figures.

usage: bench/watch_big_tree.py QEV_SYNC
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

qev_sync = os.path.abspath(sys.argv[1])
real_git = shutil.which("git")
work = tempfile.mkdtemp(prefix="qev-watch-bench.")
env = dict(os.environ, QEV_HOME=os.path.join(work, "home"),
           GIT_AUTHOR_NAME="b", GIT_AUTHOR_EMAIL="b@example.com",
           GIT_COMMITTER_NAME="b", GIT_COMMITTER_EMAIL="b@example.com")


def git(*args, cwd=None):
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

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS"):
                    return int(line.split()[1])

    def stop(self):
        self.process.terminate()
        self.process.wait()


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
    big_tree()
finally:
    shutil.rmtree(work, ignore_errors=True)
