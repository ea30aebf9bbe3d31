#!/usr/bin/env python3
"""`qev-sync watch` on large work trees, committed and pushed to a private
bare remote: one of 20,000 directories and 100,000 files, and one of 2,000
directories and 10,000 files beside an ignored node_modules/ of 100,000
directories. Prints the time from the start to the first report (the
ignored directories listed and the watch set up before the first cycle),
the kernel watches and the resident memory then. bench/watch.sh has the
idle and latency figures.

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

    def watches(self):
        count = 0
        for fd in os.listdir(f"/proc/{self.process.pid}/fd"):
            try:
                if os.readlink(f"/proc/{self.process.pid}/fd/{fd}") != "anon_inode:inotify":
                    continue
                with open(f"/proc/{self.process.pid}/fdinfo/{fd}") as f:
                    count += sum(line.startswith("inotify wd:") for line in f)
            except OSError:
                continue
        return count

    def stop(self):
        self.process.terminate()
        self.process.wait()


def tracked(clone, dirs, files):
    for d in range(dirs):
        path = os.path.join(clone, f"d{d // 200}", f"e{d % 200}")
        os.makedirs(path)
        for i in range(files):
            with open(os.path.join(path, f"f{i}"), "w") as f:
                f.write(f"{d} {i}\n")
    git("add", "-A", cwd=clone)
    git("commit", "-qm", "tree", cwd=clone)
    git("push", "-q", "origin", "main", cwd=clone)


def first_report(name, clone):
    start = time.monotonic()
    watch = Watch(clone, "--interval", "3600")
    watch.report("in-step")
    elapsed = time.monotonic() - start
    print(f"{name}: first report after {elapsed:.2f} s (goal at most 2 s), {watch.watches()} kernel watches, "
          f"resident {watch.rss_kib() / 1024:.1f} MiB (goal at most 8 MiB)")
    watch.stop()


def big_tree():
    remote, clone = repository("big")
    tracked(clone, 20000, 5)
    first_report("tree of 20,000+ directories and 100,000 files", clone)


def ignored_modules():
    remote, clone = repository("modules")
    with open(os.path.join(clone, ".gitignore"), "w") as f:
        f.write("node_modules/\n")
    tracked(clone, 2000, 5)
    for d in range(100000):
        os.makedirs(os.path.join(clone, "node_modules", f"p{d // 1000}", f"q{d % 1000}"))
    first_report("2,000+ directories and 10,000 files beside an ignored node_modules/ of 100,000 directories",
                 clone)


try:
    big_tree()
    ignored_modules()
finally:
    shutil.rmtree(work, ignore_errors=True)
