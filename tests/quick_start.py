#!/usr/bin/env python3
"""Runs the README's quick start as written, in a private home directory
with a local bare repository as the remote.

  quick_start.py terminal README QEV_SYNC_DIR
      the clone, the first sync and the watch, with the built qev-sync first
      on PATH; a saved file must reach the remote, and SIGTERM end the watch
      with 143.
  quick_start.py service README PREFIX
      the clone, the first sync and the systemctl line, against the unit and
      the qev-sync installed in PREFIX: a stand-in systemctl takes the
      instance, whose ExecStart is then run as systemd would run it.

Exits 77 (skipped) when the service's tools are missing.
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Generous bounds against a hang, never a measure of speed.
SYNC_BOUND_S = 120
STOP_BOUND_S = 30
SKIPPED = 77


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def heading_level(line):
    marks = line.split(" ")[0]
    return len(marks) if marks and marks == "#" * len(marks) else None


def section(readme, heading):
    """The lines under `heading` up to the next heading of its level or
    above, outside fenced blocks (where a line may begin with "#")."""
    lines = readme.splitlines()
    if heading not in lines:
        fail(f"README has no {heading!r}")
    start = lines.index(heading) + 1
    level, in_block = heading_level(heading), False
    for end in range(start, len(lines)):
        if lines[end].startswith("```"):
            in_block = not in_block
        elif not in_block and (heading_level(lines[end]) or level + 1) <= level:
            return lines[start:end]
    return lines[start:]


def fenced(lines, language):
    """The fenced blocks of `language` among `lines`, each as its text."""
    blocks, block = [], None
    for line in lines:
        if block is None and line == "```" + language:
            block = []
        elif block is not None and line == "```":
            blocks.append("\n".join(block))
            block = None
        elif block is not None:
            block.append(line)
    return blocks


def quick_start_lines(readme):
    lines = [line for block in fenced(section(readme, "## Quick start"), "sh")
             for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    kinds = {"watch": [l for l in lines if l.startswith("qev-sync watch ")],
             "service": [l for l in lines if l.startswith("systemctl --user ")]}
    if len(kinds["watch"]) != 1 or len(kinds["service"]) != 1:
        fail(f"the quick start should hold one watch line and one systemctl line: {lines}")
    return lines


def run(line, env, cwd):
    done = subprocess.run(["sh", "-c", line], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=SYNC_BOUND_S)
    if done.returncode != 0:
        fail(f"{line!r} exited with {done.returncode}:\n{done.stdout}{done.stderr}")


def git(*args, env):
    return subprocess.run(["git", *args], env=env, check=True, capture_output=True, text=True).stdout.strip()


class Workspace:
    """A private home with a git identity, and a bare remote holding one
    commit on main."""

    def __init__(self, root):
        self.home = root / "home"
        self.home.mkdir()
        (self.home / ".gitconfig").write_text("[user]\n\tname = Quick Start\n\temail = quick@start.invalid\n")
        self.remote = root / "remote.git"
        seed = root / "seed"
        env = self.env(os.environ["PATH"])
        subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(self.remote)], env=env, check=True)
        subprocess.run(["git", "init", "-q", "-b", "main", str(seed)], env=env, check=True)
        (seed / "notes.md").write_text("first\n")
        for args in (["add", "notes.md"], ["commit", "-q", "-m", "first"],
                     ["push", "-q", str(self.remote), "main"]):
            subprocess.run(["git", *args], cwd=seed, env=env, check=True)
        self.seed_commit = self.remote_git("rev-parse", "main")

    def remote_git(self, *args):
        return git("--git-dir", str(self.remote), *args, env=self.env(os.environ["PATH"]))

    def env(self, path):
        # Only what a person's login would have, so nothing of the caller's
        # home, XDG directories or QEV_HOME reaches a run.
        return {"PATH": path, "HOME": str(self.home), "REMOTE": str(self.remote), "LC_ALL": "C",
                "GIT_CONFIG_NOSYSTEM": "1"}

    def save_and_wait(self, folder, process, log):
        """Saves a new file in `folder` and waits until the remote's main holds it."""
        (folder / "saved.md").write_text("saved while watched\n")
        deadline = time.monotonic() + SYNC_BOUND_S
        while time.monotonic() < deadline:
            head = self.remote_git("rev-parse", "main")
            if head != self.seed_commit:
                files = self.remote_git("ls-tree", "--name-only", "main").split("\n")
                if "saved.md" not in files:
                    fail(f"the remote's main moved without the saved file: {files}")
                return
            if process.poll() is not None:
                fail(f"the watch ended with {process.returncode} before syncing:\n{log.read_text()}")
            time.sleep(0.2)
        fail(f"the saved file did not reach the remote within {SYNC_BOUND_S} s:\n{log.read_text()}")

    @staticmethod
    def stop(process, log, accepted):
        process.send_signal(signal.SIGTERM)
        try:
            code = process.wait(timeout=STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            process.kill()
            fail(f"the watch did not end within {STOP_BOUND_S} s of SIGTERM")
        if code not in accepted:
            fail(f"the watch ended with {code} at SIGTERM, not one of {accepted}:\n{log.read_text()}")


def terminal(readme, qev_sync_dir, root):
    space = Workspace(root)
    env = space.env(f"{qev_sync_dir}:{os.environ['PATH']}")
    for line in quick_start_lines(readme):
        if line.startswith("systemctl "):
            continue
        if not line.startswith("qev-sync watch "):
            run(line, env, space.home)
            continue
        log = root / "watch.log"
        with open(log, "w") as out:
            # exec, so that the signal goes to qev-sync and its exit code is ours.
            process = subprocess.Popen(["sh", "-c", "exec " + line], env=env, cwd=space.home,
                                       stdout=out, stderr=subprocess.STDOUT)
        space.save_and_wait(space.home / "notes", process, log)
        space.stop(process, log, [128 + signal.SIGTERM])
    return 0


def unit_settings(unit_text):
    """The [Service] settings of a unit, each as the list of its values."""
    settings, current = {}, None
    for line in unit_text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = line
            continue
        key, _, value = line.partition("=")
        if current == "[Service]":
            settings.setdefault(key, []).append(value)
    return settings


def expand(command, instance, folder, home, environment):
    """ExecStart's specifiers and ${VAR} as a systemd user manager expands
    them; any other specifier fails, so the test grows with the unit."""
    known = {"f": folder, "i": instance, "%": "%",
             # The user manager's state directory in systemd 252 (Debian 12),
             # for a login without XDG_CONFIG_HOME.
             "S": str(home / ".config")}

    def specifier(match):
        if match.group(1) not in known:
            fail(f"ExecStart uses %{match.group(1)}, which this test does not expand")
        return known[match.group(1)]

    def variable(match):
        if match.group(1) not in environment:
            fail(f"ExecStart names ${{{match.group(1)}}}, which the unit does not set")
        return environment[match.group(1)]

    return [re.sub(r"\$\{(\w+)\}", variable, re.sub(r"%(.)", specifier, word)) for word in shlex.split(command)]


def check_readme_unit(readme, template):
    """The README shows the unit as installed to /usr/local, without the
    template's opening comments."""
    body = template[template.index("[Unit]"):].replace("@QEV_UNIT_BINDIR@", "/usr/local/bin").rstrip("\n")
    shown = fenced(section(readme, "#### As a service"), "ini")
    if not shown or shown[0] != body:
        fail("the README's unit under 'As a service' differs from dist/qev-sync@.service.in")


def json_reports(log):
    # A line still being written is not a report yet.
    reports = []
    for line in log.read_text().splitlines():
        try:
            reports.append(json.loads(line))
        except json.JSONDecodeError:
            pass
    return [report for report in reports if isinstance(report, dict)]


def service(readme, readme_path, prefix, root):
    check_readme_unit(readme, (readme_path.parent / "dist" / "qev-sync@.service.in").read_text())
    escape = shutil.which("systemd-escape")
    if not escape:
        print("systemd-escape is missing (Debian: systemd): the service is not tried")
        return SKIPPED
    unit_dir = prefix / "lib" / "systemd" / "user"
    unit = (unit_dir / "qev-sync@.service").read_text()
    settings = unit_settings(unit)
    program = shlex.split(settings["ExecStart"][0])[0]
    if program != str(prefix / "bin" / "qev-sync") or not os.access(program, os.X_OK):
        fail(f"the installed unit runs {program}, not the qev-sync installed in {prefix}")

    space = Workspace(root)
    fake_bin = root / "bin"
    fake_bin.mkdir()
    called = root / "systemctl.args"
    (fake_bin / "systemctl").write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > {shlex.quote(str(called))}\n")
    (fake_bin / "systemctl").chmod(0o755)
    env = space.env(f"{fake_bin}:{prefix / 'bin'}:{os.environ['PATH']}")
    for line in quick_start_lines(readme):
        if not line.startswith("qev-sync watch "):
            run(line, env, space.home)

    args = called.read_text().splitlines()
    if args[:3] != ["--user", "enable", "--now"] or len(args) != 4:
        fail(f"systemctl was called with {args}")
    name = re.fullmatch(r"qev-sync@(.+?)(\.service)?", args[3])
    if not name:
        fail(f"systemctl was asked for {args[3]}, not an instance of qev-sync@.service")
    instance = name.group(1)
    folder = subprocess.run([escape, "--unescape", "--path", instance], check=True, capture_output=True,
                            text=True).stdout.strip()
    if folder != str(space.home / "notes"):
        fail(f"the instance {instance} names {folder}, not the clone {space.home / 'notes'}")

    analyze = shutil.which("systemd-analyze")
    if analyze:
        runtime = root / "run"
        runtime.mkdir(mode=0o700)
        checked = subprocess.run([analyze, "--user", "verify", "--man=no", str(unit_dir / f"qev-sync@{instance}.service")],
                                 env={**space.env(os.environ["PATH"]), "XDG_RUNTIME_DIR": str(runtime)},
                                 capture_output=True, text=True)
        if checked.returncode != 0 or checked.stderr or checked.stdout:
            fail(f"systemd-analyze verify:\n{checked.stdout}{checked.stderr}")

    environment = dict(value.split("=", 1) for value in settings.get("Environment", []))
    command = expand(settings["ExecStart"][0], instance, folder, space.home, environment)
    log = root / "service.log"
    with open(log, "w") as out:
        process = subprocess.Popen(command, env={**space.env("/usr/local/bin:/usr/bin:/bin"), **environment}, cwd="/",
                                   stdout=out, stderr=subprocess.STDOUT)
    space.save_and_wait(space.home / "notes", process, log)
    # The remote holds the file a moment before the watch has printed so.
    deadline = time.monotonic() + SYNC_BOUND_S
    while not any(report.get("status") == "synced" for report in json_reports(log)):
        if process.poll() is not None or time.monotonic() > deadline:
            fail(f"no synced report among {json_reports(log)}")
        time.sleep(0.2)
    accepted = [0] + [int(code) for value in settings.get("SuccessExitStatus", []) for code in value.split()]
    space.stop(process, log, accepted)
    record = Path(expand("%S/qev-sync/%i", instance, folder, space.home, environment)[0]) / "settings.json"
    if not record.is_file():
        fail(f"the instance kept no record in its own home: {record}")
    return 0


def main():
    mode, readme_path = sys.argv[1], Path(sys.argv[2])
    readme = readme_path.read_text()
    with tempfile.TemporaryDirectory(prefix="qev-quick-start-") as root:
        if mode == "terminal":
            return terminal(readme, sys.argv[3], Path(root))
        return service(readme, readme_path, Path(sys.argv[3]), Path(root))


if __name__ == "__main__":
    sys.exit(main())
