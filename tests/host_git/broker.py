#!/usr/bin/env python3
"""Runs the host's git for the test-only git.exe forwarder under Wine.

A Windows program under Wine cannot start a Linux program with usable pipes,
so the forwarder sends its request over loopback TCP instead: one message of
NUL-terminated fields (directory, count of environment entries, the entries,
the arguments). The answer is standard output and standard error, each
length-prefixed, then the exit code. When the forwarder goes away (its job
was ended at a time limit), git and everything it started are killed.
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


def serve(conn):
    with conn:
        try:
            (size,) = struct.unpack("<I", recv_exact(conn, 4))
            fields = recv_exact(conn, size).split(b"\0")[:-1]
        except EOFError:
            return
        cwd, count = fields[0], int(fields[1])
        env = dict(os.environ)
        for entry in fields[2 : 2 + count]:
            key, _, value = entry.partition(b"=")
            env[key.decode()] = value.decode("utf-8", "surrogateescape")
        args = fields[2 + count :]
        try:
            git = subprocess.Popen([b"git", *args], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        except OSError as error:
            err = f"host git: {error}\n".encode()
            conn.sendall(struct.pack("<I", 0) + struct.pack("<I", len(err)) + err + struct.pack("<i", 1))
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
        try:
            conn.sendall(struct.pack("<I", len(out)) + out + struct.pack("<I", len(err)) + err
                         + struct.pack("<i", git.returncode if git.returncode >= 0 else 1))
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
