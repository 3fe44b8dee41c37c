#!/usr/bin/env python3
"""Benchmark scenarios for tarnwell over loopback TCP.

Datasets are generated seeded and deterministic under a temporary directory.
Each scenario runs several times; the report gives the median, minimum and
maximum wall time, the ratio against a baseline measured in the same run,
the peak memory of client and server, and (where it matters) the bytes that
crossed the connection, counted by a relay between the two programs.
"""
import argparse
import os
import random
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLIENT = os.path.join(ROOT, "build", "tarnwell")
SERVER = os.path.join(ROOT, "build", "tarnwell-server")
MiB = 1 << 20


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10.0):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.02)
    return False


def stream_bytes(path, size, seed):
    """Incompressible but reproducible contents, generated fast."""
    key = "%032x" % (seed * 0x9E3779B97F4A7C15 % (1 << 128))
    with open(path, "wb") as out:
        gen = subprocess.Popen(
            ["openssl", "enc", "-aes-128-ctr", "-nosalt", "-K", key, "-iv", "0" * 32],
            stdin=subprocess.PIPE, stdout=out, stderr=subprocess.DEVNULL)
        left = size
        zeros = bytes(4 * MiB)
        while left > 0:
            n = min(left, len(zeros))
            gen.stdin.write(zeros[:n])
            left -= n
        gen.stdin.close()
        gen.wait()
    os.truncate(path, size)


def make_small_tree(root, files=20000, dirs=200, seed=1):
    rng = random.Random(seed)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"tree", b"copy", b"file", b"block", b"chunk"]
    for d in range(dirs):
        os.makedirs(os.path.join(root, "d%03d" % (d // 20), "s%03d" % d), exist_ok=True)
    for i in range(files):
        d = i % dirs
        size = rng.randint(1024, 16 * 1024)
        # Half text-like, half random: compression has something to do.
        if i % 2:
            body = b" ".join(rng.choice(words) for _ in range(size // 5 + 1))[:size]
        else:
            body = rng.randbytes(size)
        with open(os.path.join(root, "d%03d" % (d // 20), "s%03d" % d, "f%05d.dat" % i), "wb") as f:
            f.write(body)


def make_large_files(root, count=4, size=512 * MiB):
    os.makedirs(root, exist_ok=True)
    for i in range(count):
        stream_bytes(os.path.join(root, "big%d.bin" % i), size, seed=100 + i)


class Relay:
    """Forwards one port to another and counts the bytes in each direction."""

    def __init__(self, target_port):
        self.target = target_port
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.up = 0
        self.down = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.up = self.down = 0

    def _pump(self, src, dst, up):
        try:
            while True:
                b = src.recv(1 << 20)
                if not b:
                    break
                dst.sendall(b)
                with self.lock:
                    if up:
                        self.up += len(b)
                    else:
                        self.down += len(b)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            s = socket.create_connection(("127.0.0.1", self.target))
            threading.Thread(target=self._pump, args=(c, s, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(s, c, False), daemon=True).start()


class Server:
    """A listening tarnwell-server; tracks the peak memory of its connection children."""

    def __init__(self, cwd):
        self.port = free_port()
        self.proc = subprocess.Popen([SERVER, "-p", str(self.port)], cwd=cwd,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(self.port):
            raise RuntimeError("server did not start")
        self.peak_kib = 0
        self._stop = threading.Event()
        threading.Thread(target=self._watch, daemon=True).start()

    def _children(self):
        kids = []
        task_dir = "/proc/%d/task" % self.proc.pid
        try:
            for tid in os.listdir(task_dir):
                with open(os.path.join(task_dir, tid, "children")) as f:
                    kids += [int(x) for x in f.read().split()]
        except OSError:
            pass
        return kids

    def _watch(self):
        while not self._stop.is_set():
            for pid in self._children():
                try:
                    with open("/proc/%d/status" % pid) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak_kib = max(self.peak_kib, int(line.split()[1]))
                except OSError:
                    pass
            time.sleep(0.01)

    def reset_peak(self):
        self.peak_kib = 0

    def stop(self):
        self._stop.set()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=10)


def rss_of(cmd, cwd=None):
    """Runs cmd under /usr/bin/time to read its own peak RSS in KiB."""
    p = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr.decode()[-2000:]))
    return int(p.stderr.decode().strip().splitlines()[-1])


def drop_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def fmt_time(xs):
    return "%.3f s (min %.3f, max %.3f)" % (statistics.median(xs), min(xs), max(xs))


def measure(label, runs, prepare, command, server=None, relay=None):
    times, client_rss, server_rss, wire = [], [], [], []
    for _ in range(runs):
        prepare()
        if server:
            server.reset_peak()
        if relay:
            relay.reset()
        t0 = time.perf_counter()
        client_rss.append(rss_of(command()))
        times.append(time.perf_counter() - t0)
        if server:
            time.sleep(0.05)
            server_rss.append(server.peak_kib)
        if relay:
            time.sleep(0.05)
            wire.append(relay.up + relay.down)
    return {"label": label, "times": times, "client_kib": max(client_rss),
            "server_kib": max(server_rss) if server_rss else None,
            "wire": statistics.median(wire) if wire else None}


def report(results, baseline_label):
    base = statistics.median(next(r for r in results if r["label"] == baseline_label)["times"])
    print("  %-34s %-34s %8s %12s %12s %14s" % ("scenario", "wall", "ratio", "client RSS", "server RSS", "wire bytes"))
    for r in results:
        med = statistics.median(r["times"])
        print("  %-34s %-34s %7.2fx %9.1f MiB %12s %14s" % (
            r["label"], fmt_time(r["times"]), med / base, r["client_kib"] / 1024.0,
            "-" if r["server_kib"] is None else "%9.1f MiB" % (r["server_kib"] / 1024.0),
            "-" if r["wire"] is None else "{:,}".format(int(r["wire"]))))
    print()


def first_copy(work, dataset, name, runs, server_cwd, server):
    dest_rel = "dst"
    results = []

    def fresh():
        drop_tree(os.path.join(server_cwd, dest_rel))
        drop_tree(os.path.join(work, "tar-dst"))
        subprocess.run(["sync"])

    def tar_cmd():
        os.makedirs(os.path.join(work, "tar-dst"), exist_ok=True)
        return ["sh", "-c", "tar -cf - -C '%s' . | tar -xf - -C '%s'" % (dataset, os.path.join(work, "tar-dst"))]

    results.append(measure("tar | tar (baseline)", runs, fresh, tar_cmd))
    for flags in ([], ["-c"], ["-s"]):
        label = "tarnwell " + (" ".join(flags) or "plain")
        results.append(measure(label, runs, fresh,
                               lambda f=flags: [CLIENT, "--server-port", str(server.port)] + f + [dataset, dest_rel],
                               server=server))
    print("== first copy: %s" % name)
    report(results, "tar | tar (baseline)")
    return results


def incremental_pass(work, dataset, runs, server_cwd, server, relay):
    dest_rel = "inc"
    drop_tree(os.path.join(server_cwd, dest_rel))
    base = [CLIENT, "--server-port", str(relay.port)]
    subprocess.run(base + ["--incremental", dataset, dest_rel], check=True, stdout=subprocess.DEVNULL)
    results = [measure("full copy (plain)", runs, lambda: drop_tree(os.path.join(server_cwd, "full")),
                       lambda: base + [dataset, "full"], server=server, relay=relay),
               measure("--incremental, nothing changed", runs, lambda: None,
                       lambda: base + ["--incremental", dataset, dest_rel], server=server, relay=relay)]
    print("== incremental pass over the small-file tree")
    report(results, "full copy (plain)")
    return results


def delta_update(work, runs, server_cwd, server, relay):
    src = os.path.join(work, "delta-src")
    os.makedirs(src, exist_ok=True)
    old = os.path.join(work, "delta-old.bin")
    stream_bytes(old, 48 * MiB, seed=7)
    with open(old, "rb") as f:
        data = bytearray(f.read())
    rng = random.Random(3)
    for _ in range(100):
        at = rng.randrange(0, len(data) - 1024)
        data[at:at + 1024] = rng.randbytes(1024)
    data[4096:4096] = rng.randbytes(4096)
    new = bytes(data)
    target = os.path.join(src, "big.bin")
    base = [CLIENT, "--server-port", str(relay.port)]

    def reset_old():
        shutil.copyfile(old, target)
        os.utime(target, (1000000000, 1000000000))
        subprocess.run(base + ["--incremental", src, "delta"], check=True, stdout=subprocess.DEVNULL)
        with open(target, "wb") as f:
            f.write(new)

    results = [measure("full copy of the new file", runs, lambda: (drop_tree(os.path.join(server_cwd, "full48")),
                                                                    open(target, "wb").write(new)),
                       lambda: base + [src, "full48"], server=server, relay=relay),
               measure("--incremental --delta update", runs, reset_old,
                       lambda: base + ["--incremental", "--delta", src, "delta"], server=server, relay=relay)]
    print("== delta update of a 48 MiB file (100 x 1 KiB edits, 4 KiB insertion)")
    report(results, "full copy of the new file")
    return results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--only", choices=["small", "large", "incremental", "delta"], action="append")
    ap.add_argument("--large-size-mib", type=int, default=512)
    args = ap.parse_args()
    for b in (CLIENT, SERVER):
        if not os.access(b, os.X_OK):
            sys.exit("build the release programs first (make)")
    only = set(args.only or ["small", "large", "incremental", "delta"])
    print("machine: %d cores, %.1f GiB memory; runs per scenario: %d\n" % (
        os.cpu_count(), os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / (1 << 30), args.runs))
    work = tempfile.mkdtemp(prefix="tarnwell-bench-")
    server_cwd = os.path.join(work, "server")
    os.makedirs(server_cwd)
    server = Server(server_cwd)
    relay = Relay(server.port)
    try:
        small = os.path.join(work, "small")
        if only & {"small", "incremental"}:
            make_small_tree(small)
        if "small" in only:
            first_copy(work, small, "20,000 files of 1-16 KiB in 200 directories", args.runs, server_cwd, server)
        if "large" in only:
            large = os.path.join(work, "large")
            make_large_files(large, size=args.large_size_mib * MiB)
            first_copy(work, large, "four %d MiB files" % args.large_size_mib, args.runs, server_cwd, server)
            drop_tree(large)
        if "incremental" in only:
            incremental_pass(work, small, args.runs, server_cwd, server, relay)
        if "delta" in only:
            delta_update(work, args.runs, server_cwd, server, relay)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
