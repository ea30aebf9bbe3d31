#!/usr/bin/env python3
"""Does for the Windows tests under Wine what they cannot do from there.

A Windows program under Wine cannot start a Linux program with usable pipes,
nor send a Linux signal, so it sends a request over loopback TCP instead: one
message of NUL-terminated fields, the first naming the request.

- "git": the host's git for the test-only git.exe forwarder. The fields are
  the directory, the count of environment entries, the entries, and the
  arguments. With QEV_GIT_WRAPPER among the entries, bash runs that script
  (the tests' logging git) in place of git. When the forwarder goes away (its job was ended at a time
  limit), git and everything it started are killed.
  A work tree that `git worktree add` made names its git directory by a
  path relative to itself, which both sides read alike: git for Windows
  writes a Windows path there, which the Windows side reads, and the host's
  git writes a host path, which it would take for one on its own drive.
- "signal": a Linux signal to the Wine processes of a program, which Wine
  turns into what Windows would deliver (SIGINT becomes Ctrl-C). The fields
  are the signal's number, the program's file name and a text one of its
  arguments must hold. Standard output names the processes signalled.

The answer is standard output and standard error, each length-prefixed, then
the exit code.
"""
import os
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def answer(conn, out, err, code):
    conn.sendall(struct.pack("<I", len(out)) + out + struct.pack("<I", len(err)) + err + struct.pack("<i", code))


def send_signal(conn, fields):
    number, program, word = int(fields[0]), fields[1].lower(), fields[2]
    signalled = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                args = cmdline.read().split(b"\0")
        except OSError:
            continue
        name = args[0].replace(b"\\", b"/").rsplit(b"/", 1)[-1].lower()
        if name == program and any(word in arg for arg in args[1:]):
            try:
                os.kill(int(entry), number)
            except ProcessLookupError:
                continue
            signalled.append(entry)
    answer(conn, " ".join(signalled).encode(), b"" if signalled else b"no such process\n", 0 if signalled else 1)


def relative_worktree_link(cwd, args):
    """After `worktree add [OPTIONS] PATH ...`, PATH/.git names the git
    directory relative to PATH."""
    for i, arg in enumerate(args[:-1]):
        if arg == b"worktree" and args[i + 1] == b"add":
            break
    else:
        return
    paths = [arg for arg in args[i + 2 :] if not arg.startswith(b"-")]
    if not paths:
        return
    if b"-C" in args[:i]:
        cwd = args[args.index(b"-C") + 1]
    tree = os.path.join(cwd, paths[0])
    link = os.path.join(tree, b".git")
    try:
        with open(link, "rb") as f:
            target = f.read().strip().removeprefix(b"gitdir:").strip()
        with open(link, "wb") as f:
            # git wrote the real path; the tree's may pass through a link
            # (Wine's dosdevices/c:).
            f.write(b"gitdir: " + os.path.relpath(target, os.path.realpath(tree)) + b"\n")
    except OSError:
        pass


def serve(conn):
    with conn:
        try:
            (size,) = struct.unpack("<I", recv_exact(conn, 4))
            kind, *fields = recv_exact(conn, size).split(b"\0")[:-1]
        except EOFError:
            return
        if kind == b"signal":
            send_signal(conn, fields)
            return
        cwd, count = fields[0], int(fields[1])
        env = dict(os.environ)
        for entry in fields[2 : 2 + count]:
            key, _, value = entry.partition(b"=")
            env[key.decode()] = value.decode("utf-8", "surrogateescape")
        args = fields[2 + count :]
        wrapper = env.get("QEV_GIT_WRAPPER")
        command = [b"bash", wrapper.encode("utf-8", "surrogateescape")] if wrapper else [b"git"]
        try:
            git = subprocess.Popen([*command, *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            answer(conn, b"", f"host git: {error}\n".encode(), 1)
            return

        def kill_when_forwarder_goes():
            try:
                conn.recv(1)
            except OSError:
                pass
            if git.poll() is None:
                os.killpg(git.pid, signal.SIGKILL)

        threading.Thread(target=kill_when_forwarder_goes, daemon=True).start()
        out, err = git.communicate()
        if git.returncode == 0:
            relative_worktree_link(cwd, args)
        try:
            answer(conn, out, err, git.returncode if git.returncode >= 0 else 1)
        except OSError:
            pass


def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
