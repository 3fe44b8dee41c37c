#!/usr/bin/env python3
"""A bare socket copy of a directory's files over one loopback TCP connection,
with no protocol beyond a length prefix per file: the floor that a copy over a
socket cannot beat, measured beside tarnwell in the same run.

    barecopy.py recv DEST       listens on 127.0.0.1, prints its port, and
                                serves connections one after another,
                                writing each received file under DEST
    barecopy.py send PORT SRC   sends every regular file below SRC

On the wire, per file: the relative path's length (u16 LE), the path, the
size (u64 LE), then the contents, sent with sendfile from the page cache. A
path length of 0 ends the stream; the receiver answers one byte once the last
file is written and closed, so the sender's exit means the copy is complete.
The receiver reads each file's contents with recv_into into one 1 MiB buffer
and writes what it got, as a plain copy loop would.
"""
import os
import socket
import struct
import sys

BUF = 1 << 20


def recv_exact(conn, n):
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        r = conn.recv_into(view[got:])
        if r == 0:
            raise EOFError("connection closed inside a header")
        got += r
    return bytes(buf)


def write_all(fd, view):
    while len(view):
        view = view[os.write(fd, view):]


def serve(conn, dest):
    buf = bytearray(BUF)
    view = memoryview(buf)
    while True:
        (name_len,) = struct.unpack("<H", recv_exact(conn, 2))
        if name_len == 0:
            break
        rel = recv_exact(conn, name_len).decode()
        (size,) = struct.unpack("<Q", recv_exact(conn, 8))
        path = os.path.join(dest, rel)
        parent = os.path.dirname(path)
        if parent:
            os.makedirs(parent, exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            left = size
            while left:
                r = conn.recv_into(view, min(left, BUF))
                if r == 0:
                    raise EOFError("connection closed inside %s" % rel)
                write_all(fd, view[:r])
                left -= r
        finally:
            os.close(fd)
    conn.sendall(b"\0")


def receive(dest):
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    print(lsock.getsockname()[1], flush=True)
    while True:
        conn, _ = lsock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(conn, dest)
        except (OSError, EOFError) as e:
            print("barecopy recv: %s" % e, file=sys.stderr, flush=True)
        finally:
            conn.close()


def send(port, src):
    files = []
    for d, dirs, names in os.walk(src):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files.append(p)
    conn = socket.create_connection(("127.0.0.1", port))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for p in files:
        rel = os.path.relpath(p, src).encode()
        fd = os.open(p, os.O_RDONLY | os.O_CLOEXEC)
        try:
            size = os.fstat(fd).st_size
            conn.sendall(struct.pack("<H", len(rel)) + rel + struct.pack("<Q", size))
            offset = 0
            while offset < size:
                n = os.sendfile(conn.fileno(), fd, offset, size - offset)
                if n == 0:
                    raise RuntimeError("%s shrank while sending" % p)
                offset += n
        finally:
            os.close(fd)
    conn.sendall(struct.pack("<H", 0))
    if conn.recv(1) != b"\0":
        raise RuntimeError("the receiver did not confirm the copy")
    conn.close()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "recv":
        receive(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "send":
        send(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
