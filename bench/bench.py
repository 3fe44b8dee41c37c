#!/usr/bin/env python3
"""Benchmark scenarios for tarnwell over loopback TCP.

Datasets are generated seeded and deterministic (contents and mtimes) under a
temporary directory. Each scenario runs its variants round-robin, several
rounds, and reports the median, minimum and maximum wall time, the ratio of
the medians against each baseline measured in the same run, the peak memory of
client and server, and the bytes that crossed the connection.

Baselines: a `tar -cf - | tar -xf -` pipe, and for the large files a bare
socket copy with no protocol (bench/barecopy.py: sendfile of each file over
one loopback connection, recv_into and write into the destination), the
floor for any copy over a socket. The memory scenario (--only memory, not in
the default run) sends one 4 GiB file and updates a 60 MiB file with
--incremental --delta, for the server's peak RSS.

How the figures are taken:
- wall time and client peak RSS: the client runs under GNU time, whose
  figure is the exact peak RSS from the kernel (for the tar pipeline, the
  largest of its processes). The kernel's figure is the larger of the peaks
  before and after the exec, so it has a floor of about 1 MiB, the size of
  the launcher (`time true` reports about 1 MiB);
- server peak RSS, sampled: the listening server forks one child per
  connection and ignores SIGCHLD, so the child vanishes the moment it exits
  and leaves no rusage behind. A sampler thread finds the child in /proc
  within about a millisecond of its fork and rereads its VmHWM about every
  millisecond until it is gone. The high-water mark only grows, so the last
  sample misses at most what the child allocated in its final interval;
- server peak RSS, exact, and wire bytes: one extra run per variant through a
  relay that counts the bytes in each direction, to the same server binary
  started in --stdio mode on the relayed socket (the same connection
  handler), under GNU time like the client. Its RSS checks the sampler. The
  timed runs go straight to the listening server, because a relay in Python
  adds a delay to every round trip.
"""
import argparse
import filecmp
import json
import os
import random
import shlex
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
FIXED_MTIME = 1_700_000_000  # every generated file gets it: same bytes, same stat, every run
TEXT_WORDS = [b"alpha", b"beta", b"gamma", b"delta", b"tree", b"copy", b"file", b"block", b"chunk"]


# ---------------------------------------------------------------- datasets

def stream_bytes(path, size, seed):
    """Incompressible but reproducible contents, generated fast (AES-CTR of zeros)."""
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
        if gen.wait() != 0:
            raise RuntimeError("openssl failed generating %s" % path)
    os.truncate(path, size)
    os.utime(path, (FIXED_MTIME, FIXED_MTIME))


def small_tree_paths(files=20000, dirs=200):
    """The relative paths of the small-file tree, in creation order."""
    return [os.path.join("d%03d" % ((i % dirs) // 20), "s%03d" % (i % dirs), "f%05d.dat" % i)
            for i in range(files)]


def make_small_tree(root, files=20000, dirs=200, seed=1):
    """Files of 1-16 KiB spread over the directories; half text-like, half random."""
    rng = random.Random(seed)
    for d in range(dirs):
        os.makedirs(os.path.join(root, "d%03d" % (d // 20), "s%03d" % d), exist_ok=True)
    total = 0
    for i, rel in enumerate(small_tree_paths(files, dirs)):
        size = rng.randint(1024, 16 * 1024)
        if i % 2:
            body = b" ".join(rng.choices(TEXT_WORDS, k=size // 5 + 1))[:size]
        else:
            body = rng.randbytes(size)
        path = os.path.join(root, rel)
        with open(path, "wb") as f:
            f.write(body)
        os.utime(path, (FIXED_MTIME, FIXED_MTIME))
        total += size
    return total


def make_large_files(root, count=4, size=512 * MiB):
    os.makedirs(root, exist_ok=True)
    for i in range(count):
        stream_bytes(os.path.join(root, "big%d.bin" % i), size, seed=100 + i)


def make_delta_pair(work, size=48 * MiB):
    """An old file and its new version: 100 scattered 1 KiB overwrites and a
    4 KiB insertion at offset 4096."""
    old = os.path.join(work, "delta-old.bin")
    stream_bytes(old, size, seed=7)
    with open(old, "rb") as f:
        data = bytearray(f.read())
    rng = random.Random(3)
    for _ in range(100):
        at = rng.randrange(0, len(data) - 1024)
        data[at:at + 1024] = rng.randbytes(1024)
    data[4096:4096] = rng.randbytes(4096)
    new = os.path.join(work, "delta-new.bin")
    with open(new, "wb") as f:
        f.write(data)
    os.utime(new, (FIXED_MTIME + 86400, FIXED_MTIME + 86400))
    return old, new


def install_file(src, dst, mtime=None):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    shutil.copyfile(src, dst)
    if mtime is not None:
        os.utime(dst, (mtime, mtime))


def drop_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def same_file(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    if os.path.getsize(a) > MiB:
        return subprocess.run(["cmp", "-s", a, b]).returncode == 0
    return filecmp.cmp(a, b, shallow=False)


def trees_equal(a, b):
    """Same set of relative file paths and the same contents. Returns (ok, detail)."""
    def listing(top):
        out = set()
        for d, _, fs in os.walk(top):
            for f in fs:
                out.add(os.path.relpath(os.path.join(d, f), top))
        return out
    la, lb = listing(a), listing(b)
    if la != lb:
        return False, "%d paths differ (%d vs %d files)" % (len(la ^ lb), len(la), len(lb))
    for rel in sorted(la):
        if not same_file(os.path.join(a, rel), os.path.join(b, rel)):
            return False, "contents differ: " + rel
    return True, "%d files identical" % len(la)


def server_copy(server_cwd, dest_rel, src_dir):
    """Where the server writes a tree sent from src_dir: the sender's paths as
    scanned, without their leading '/', under the destination."""
    return os.path.join(server_cwd, dest_rel, src_dir.lstrip("/"))


# ---------------------------------------------------------------- processes

def start_thread(target, *args):
    """A daemon thread that leaves SIGTERM and SIGINT to the main thread, which
    may be blocked waiting for a client and must be the one interrupted."""
    def run():
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        target(*args)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def snapshot_binaries(work, programs):
    """Copies the two programs into the work directory and runs those, so a
    rebuild of build/ during a long run cannot change or break them."""
    global CLIENT, SERVER
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    for name in ("tarnwell", "tarnwell-server"):
        # A copy taken in the middle of a link would not run: take it again.
        for attempt in range(30):
            shutil.copy2(os.path.join(programs, name), os.path.join(bindir, name))
            if subprocess.run([os.path.join(bindir, name), "--help"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(2)
        else:
            sys.exit("%s/%s does not run" % (programs, name))
    CLIENT = os.path.join(bindir, "tarnwell")
    SERVER = os.path.join(bindir, "tarnwell-server")


def provenance(programs):
    """Which code the programs were built from, as far as git can tell (for
    programs outside build/, only their build time is known)."""
    def git(*a):
        p = subprocess.run(["git", "-C", ROOT] + list(a), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return p.stdout.rstrip("\n") if p.returncode == 0 else "?"
    dirty = [l[3:] for l in git("status", "--porcelain", "--", "src", "CMakeLists.txt").splitlines()]
    stamp = {n: time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(os.path.getmtime(os.path.join(programs, n))))
             for n in ("tarnwell", "tarnwell-server")}
    if os.path.realpath(programs) != os.path.realpath(os.path.join(ROOT, "build")):
        return {"head": "programs in " + programs, "dirty_sources": [], "built": stamp}
    return {"head": git("log", "-1", "--format=%h %s"), "dirty_sources": dirty, "built": stamp}


def meminfo_kib(field):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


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


def time_wrapped(cmd, rss_path):
    """cmd under GNU time, which writes the peak RSS (KiB) of cmd to rss_path.
    A small launcher matters: the peak a process reports includes what its
    forked parent had mapped before the exec, and this harness holds whole
    files in memory."""
    return ["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd


def read_rss(rss_path):
    with open(rss_path) as f:
        return int(f.read().split()[-1])


def run_measured(cmd, log_path, cwd=None):
    """Runs cmd to its end; returns (wall seconds, peak RSS KiB). Fails loudly."""
    rss_path = log_path + ".rss"
    with open(log_path, "ab") as log:
        t0 = time.perf_counter()
        rc = subprocess.run(time_wrapped(cmd, rss_path), cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=log).returncode
        wall = time.perf_counter() - t0
    if rc != 0:
        with open(log_path, "rb") as log:
            tail = log.read()[-2000:].decode(errors="replace")
        raise RuntimeError("%s exited %d:\n%s" % (" ".join(cmd), rc, tail))
    return wall, read_rss(rss_path)


def read_ppid(pid):
    try:
        with open("/proc/%s/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # The name field may hold spaces and parentheses; the fields after it do not.
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def read_comm(pid):
    try:
        with open("/proc/%s/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


class ChildSampler:
    """Follows the connection children of one listening process and keeps the
    highest VmHWM seen in each. The kernel here has no /proc/<pid>/task/<tid>/children,
    so new children are found by their PPid among the pids not yet seen."""

    def __init__(self, parent_pid, interval=0.001):
        self.parent = parent_pid
        self.interval = interval
        self.lock = threading.Lock()
        self.seen = set()       # pids already classified
        self.live = {}          # child pid -> fd of its /proc status
        self.peaks = {}         # child pid -> (peak KiB, samples)
        self.stop_flag = threading.Event()
        for name in os.listdir("/proc"):
            if name.isdigit():
                self.seen.add(int(name))
        self.thread = start_thread(self._loop)

    def _discover(self):
        now = {int(name) for name in os.listdir("/proc") if name.isdigit()}
        # Forget pids that are gone, so a reused pid is looked at again.
        self.seen &= now
        for pid in now:
            if pid in self.seen:
                continue
            self.seen.add(pid)
            if read_ppid(pid) != self.parent:
                continue
            try:
                fd = os.open("/proc/%d/status" % pid, os.O_RDONLY | os.O_CLOEXEC)
            except OSError:
                continue
            self.live[pid] = fd
            with self.lock:
                self.peaks.setdefault(pid, (0, 0))

    def _sample(self):
        for pid, fd in list(self.live.items()):
            hwm = None
            try:
                text = os.pread(fd, 4096, 0)
                at = text.find(b"VmHWM:")
                if at >= 0:
                    hwm = int(text[at + 6:text.index(b"kB", at)])
            except (OSError, ValueError):
                pass
            if hwm is None:  # gone, or a zombie without memory
                os.close(fd)
                del self.live[pid]
                continue
            with self.lock:
                peak, n = self.peaks[pid]
                self.peaks[pid] = (max(peak, hwm), n + 1)

    def _loop(self):
        while not self.stop_flag.is_set():
            self._discover()
            self._sample()
            time.sleep(self.interval)

    def take(self):
        """Peaks of the children seen since the last take: [(pid, KiB, samples)]."""
        with self.lock:
            out = [(pid, kib, n) for pid, (kib, n) in self.peaks.items()]
            self.peaks = {pid: (0, 0) for pid in self.live}
        return out

    def wait_idle(self, timeout=10.0):
        deadline = time.time() + timeout
        while self.live and time.time() < deadline:
            time.sleep(0.005)
        return not self.live

    def stop(self):
        self.stop_flag.set()
        self.thread.join(timeout=2)


def find_descendant(root_pid, comm, timeout=10.0):
    """The first process below root_pid (inclusive) named comm."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if read_comm(root_pid) == comm:
            return root_pid
        frontier, found = {root_pid}, None
        while frontier and found is None:
            kids = set()
            for name in os.listdir("/proc"):
                if name.isdigit() and read_ppid(name) in frontier:
                    kids.add(int(name))
            for k in kids:
                if read_comm(k) == comm:
                    found = k
            frontier = kids
        if found:
            return found
        time.sleep(0.02)
    raise RuntimeError("no %s below pid %d" % (comm, root_pid))


class Server:
    """A listening tarnwell-server (optionally under a wrapper such as perf)."""

    def __init__(self, cwd, log_path, wrap=None):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen((wrap or []) + [SERVER, "-p", str(self.port)], cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        if not wait_port(self.port):
            raise RuntimeError("server did not start")
        self.listener = find_descendant(self.proc.pid, "tarnwell-server")
        self.sampler = ChildSampler(self.listener)
        self.sampler.take()  # forget the probe connection of wait_port

    def stop(self):
        self.sampler.stop()
        try:
            os.kill(self.listener, 15)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()


class Relay:
    """Forwards one listening port to a target and counts the bytes each way.
    target() returns a connected socket to the real peer."""

    def __init__(self, target):
        self.target = target
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.up = self.down = 0
        self.active = 0
        start_thread(self._accept)

    def reset(self):
        with self.lock:
            self.up = self.down = 0

    def wait_idle(self, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if self.active == 0:
                    return True
            time.sleep(0.005)
        return False

    def _pump(self, src, dst, up, done):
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
            done()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            s = self.target()
            left = [2]

            def done(c=c, s=s, left=left):
                with self.lock:
                    left[0] -= 1
                    if left[0] == 0:
                        c.close()
                        s.close()
                        self.active -= 1
            with self.lock:
                self.active += 1
            start_thread(self._pump, c, s, True, done)
            start_thread(self._pump, s, c, False, done)


class StdioServer:
    """Serves each connection with `tarnwell-server --stdio` on the accepted
    socket, under GNU time, which gives its exact peak RSS."""

    def __init__(self, cwd, log_path):
        self.cwd = cwd
        self.log_path = log_path
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.peaks = []
        self.active = 0
        start_thread(self._accept)

    def _serve(self, conn, n):
        rss_path = "%s.%d.rss" % (self.log_path, n)
        with open(self.log_path, "ab") as log:
            p = subprocess.Popen(time_wrapped([SERVER, "--stdio"], rss_path), cwd=self.cwd,
                                 stdin=conn.fileno(), stdout=conn.fileno(), stderr=log)
        conn.close()
        p.wait()
        with self.lock:
            self.peaks.append(read_rss(rss_path))
            self.active -= 1

    def _accept(self):
        n = 0
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.active += 1
            n += 1
            start_thread(self._serve, c, n)

    def take(self, timeout=30.0):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if self.active == 0:
                    out, self.peaks = self.peaks, []
                    return out
            time.sleep(0.005)
        raise RuntimeError("stdio server did not finish")


class BareReceiver:
    """The receiving side of the bare socket copy: one persistent process that
    serves the connections one after another, as the listening server does,
    writing into dest. send_command(src) is the timed sending side."""

    SCRIPT = os.path.join(ROOT, "bench", "barecopy.py")

    def __init__(self, dest, log_path):
        self.dest = dest
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen([sys.executable, self.SCRIPT, "recv", dest], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline()
        if not line.strip():
            raise RuntimeError("the bare copy receiver did not start")
        self.port = int(line)

    def send_command(self, src):
        return [sys.executable, self.SCRIPT, "send", str(self.port), src]

    def peak_kib(self):
        """The receiver's high-water mark so far (it only grows: a ceiling for any one run)."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return None

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------- scenarios

class Variant:
    """One row of a scenario. command(port) builds the command line; prepare()
    runs before every run, outside the timing; verify() after the first run."""

    def __init__(self, label, command, prepare=lambda: None, verify=None, tarnwell=True, short=None,
                 receiver_kib=None):
        self.label = label
        self.short = short or label  # its name in a ratio column, when it is a baseline
        self.receiver_kib = receiver_kib  # for a baseline with a receiving process: its peak RSS so far
        self.command = command
        self.prepare = prepare
        self.verify = verify
        self.tarnwell = tarnwell
        self.times, self.client_kib, self.server_kib, self.server_samples = [], [], [], []
        self.server_exact_kib = None
        self.wire_up = self.wire_down = None
        self.notes = []
        self.failed = None


class Bench:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.server_cwd = os.path.join(work, "server")
        os.makedirs(self.server_cwd)
        self.client_log = os.path.join(work, "client.log")
        self.server = Server(self.server_cwd, os.path.join(work, "server.log"),
                             shlex.split(args.wrap_server) if args.wrap_server else None)
        self.stdio = StdioServer(self.server_cwd, os.path.join(work, "server-stdio.log"))
        self.relay = Relay(lambda: socket.create_connection(("127.0.0.1", self.stdio.port)))
        self.bare = BareReceiver(os.path.join(self.server_cwd, "bare-dst"), os.path.join(work, "bare.log"))
        self.results = []
        self.failures = []

    def stop(self):
        self.server.stop()
        self.bare.stop()

    def client(self, flags, src, dest_rel):
        return lambda port: [CLIENT, "--server-port", str(port)] + flags + [src, dest_rel]

    def wrap_client(self, cmd, label, run):
        if not self.args.wrap_client:
            return cmd
        tag = "".join(ch if ch.isalnum() else "_" for ch in label).strip("_") + "-%d" % run
        return shlex.split(self.args.wrap_client.replace("{label}", tag)) + cmd

    def run_variants(self, title, variants, baselines):
        """Runs the variants round-robin and reports them. baselines: the
        variants that the others' ratios are taken against, one column each.
        A variant whose run fails is reported as failed and not run again;
        the others go on."""
        print("== %s" % title, flush=True)
        for rnd in range(self.args.runs):
            for v in variants:
                if v.failed:
                    continue
                v.prepare()
                subprocess.run(["sync"])
                self.server.sampler.take()
                cmd = v.command(self.server.port)
                if v.tarnwell:
                    cmd = self.wrap_client(cmd, v.label, rnd)
                try:
                    wall, kib = run_measured(cmd, self.client_log, cwd=self.work)
                except RuntimeError as e:
                    v.failed = "run %d: %s" % (rnd + 1, e)
                    self.failures.append("%s / %s: %s" % (title, v.label, v.failed))
                    print("  run %d %-38s FAILED: %s" % (rnd + 1, v.label, e), flush=True)
                    self.server.sampler.wait_idle()
                    continue
                v.times.append(wall)
                v.client_kib.append(kib)
                if v.tarnwell:
                    if not self.server.sampler.wait_idle():
                        v.notes.append("a connection child outlived the client by 10 s")
                    kids = self.server.sampler.take()
                    if len(kids) != 1:
                        v.notes.append("run %d: %d connection children seen" % (rnd, len(kids)))
                    v.server_kib.append(max((k for _, k, _ in kids), default=0))
                    v.server_samples.append(sum(n for _, _, n in kids))
                if rnd == 0 and v.verify:
                    ok, detail = v.verify()
                    v.notes.append(("verified: " if ok else "VERIFY FAILED: ") + detail)
                    if not ok:
                        print("  %s: VERIFY FAILED: %s" % (v.label, detail), flush=True)
                        self.failures.append("%s / %s: verify: %s" % (title, v.label, detail))
                print("  run %d %-38s %8.3f s  client %7.1f MiB%s" % (
                    rnd + 1, v.label, wall, kib / 1024.0,
                    "  server %7.1f MiB (%d samples)" % (v.server_kib[-1] / 1024.0, v.server_samples[-1])
                    if v.tarnwell else ""), flush=True)
        for v in variants:
            if v.receiver_kib and v.times:
                v.server_kib = [v.receiver_kib()]
                v.notes.append("server MiB is the receiving process's peak over all its runs so far")
        if not self.args.no_extra:
            for v in variants:
                if not v.tarnwell or v.failed:
                    continue
                # One more run, through the counting relay to the same handler
                # served on its standard streams: bytes on the wire and the
                # server's exact peak RSS.
                v.prepare()
                self.relay.reset()
                try:
                    run_measured(v.command(self.relay.port), self.client_log, cwd=self.work)
                except RuntimeError as e:
                    self.relay.wait_idle()
                    self.stdio.take()
                    v.notes.append("the exact-RSS run failed: %s" % e)
                    self.failures.append("%s / %s: exact-RSS run: %s" % (title, v.label, e))
                    continue
                self.relay.wait_idle()
                v.wire_up, v.wire_down = self.relay.up, self.relay.down
                peaks = self.stdio.take()
                v.server_exact_kib = max(peaks) if peaks else None
        self.report(title, variants, baselines)

    def report(self, title, variants, baselines):
        # A ratio is the variant's median over the baseline's, from this run.
        bases = [(b.short, statistics.median(b.times)) for b in baselines if b.times]

        def ratios(v):
            if not v.times:
                return {}
            return {name: statistics.median(v.times) / base for name, base in bases}

        hdr = ("  %-36s %9s %9s %9s" % ("variant", "median s", "min s", "max s") +
               "".join(" %8s" % ("vs " + name) for name, _ in bases) +
               " %10s %10s %10s %13s %13s" % ("client MiB", "server MiB", "exact MiB", "wire up B", "wire down B"))
        print(hdr)
        for v in variants:
            if not v.times:
                print("  %-36s FAILED" % v.label)
                continue
            med = statistics.median(v.times)
            r = ratios(v)
            print("  %-36s %9.3f %9.3f %9.3f" % (v.label, med, min(v.times), max(v.times)) +
                  "".join(" %7.2fx" % r[name] for name, _ in bases) +
                  " %10.1f %10s %10s %13s %13s" % (
                      max(v.client_kib) / 1024.0,
                      "%.1f" % (max(v.server_kib) / 1024.0) if v.server_kib else "-",
                      "%.1f" % (v.server_exact_kib / 1024.0) if v.server_exact_kib else "-",
                      "{:,}".format(v.wire_up) if v.wire_up is not None else "-",
                      "{:,}".format(v.wire_down) if v.wire_down is not None else "-"))
        for v in variants:
            if v.failed:
                print("    %s: FAILED %s" % (v.label, v.failed))
            for n in v.notes:
                print("    %s: %s" % (v.label, n))
        print(flush=True)
        first = bases[0][0] if bases else None
        self.results.append({
            "scenario": title, "baseline": baselines[0].label, "baselines": [b.label for b in baselines],
            "variants": [{
                "label": v.label, "times": v.times, "median": statistics.median(v.times) if v.times else None,
                "ratio": ratios(v).get(first), "ratios": ratios(v), "failed": v.failed,
                "client_kib": max(v.client_kib) if v.client_kib else None,
                "server_kib": max(v.server_kib) if v.server_kib else None,
                "server_samples": v.server_samples, "server_exact_kib": v.server_exact_kib,
                "wire_up": v.wire_up, "wire_down": v.wire_down, "notes": v.notes} for v in variants]})

    # -- first copy: the baselines against tarnwell in each mode

    def first_copy(self, dataset, title, modes, tar=True, bare=False):
        """tar: the tar pipe baseline; bare: the bare socket copy baseline."""
        tar_dst = os.path.join(self.work, "tar-dst")
        dest = os.path.join(self.server_cwd, "dst")
        copy = server_copy(self.server_cwd, "dst", dataset)

        def fresh():
            drop_tree(dest)
            drop_tree(tar_dst)
            drop_tree(self.bare.dest)
            os.makedirs(tar_dst)

        baselines = []
        if tar:
            baselines.append(Variant(
                "tar -cf - | tar -xf - (baseline)",
                lambda port: ["sh", "-c", "tar -cf - -C '%s' . | tar -xf - -C '%s'" % (dataset, tar_dst)],
                prepare=fresh, verify=lambda: trees_equal(dataset, tar_dst), tarnwell=False, short="tar"))
        if bare:
            baselines.append(Variant(
                "bare socket copy (baseline)", lambda port: self.bare.send_command(dataset),
                prepare=fresh, verify=lambda: trees_equal(dataset, self.bare.dest), tarnwell=False, short="bare",
                receiver_kib=self.bare.peak_kib))
        variants = list(baselines)
        for flags in modes:
            fl = flags.split()
            variants.append(Variant("tarnwell " + (flags or "plain"), self.client(fl, dataset, "dst"),
                                    prepare=fresh, verify=lambda: trees_equal(dataset, copy)))
        self.run_variants("first copy: " + title, variants, baselines)
        fresh()

    # -- incremental pass over the small tree with nothing changed

    def incremental(self, dataset):
        full = os.path.join(self.server_cwd, "full")
        inc = os.path.join(self.server_cwd, "inc")
        inc_copy = server_copy(self.server_cwd, "inc", dataset)
        # Seeded by a plain copy with metadata, which gives the receiver's copy
        # the sender's mtimes: the state --incremental leaves behind, reached
        # without a round trip per file.
        run_measured(self.client(["-M"], dataset, "inc")(self.server.port), self.client_log, cwd=self.work)
        self.server.sampler.wait_idle()
        ok, detail = trees_equal(dataset, inc_copy)
        if not ok:
            raise RuntimeError("seeding the incremental destination failed: " + detail)
        files = self.args.small_files
        paths = [os.path.join(dataset, rel) for rel in small_tree_paths(files, max(1, files // 100))]
        stale = [p for p in paths if os.stat(os.path.join(inc_copy, os.path.relpath(p, dataset))).st_mtime
                 != os.stat(p).st_mtime]
        if stale:
            raise RuntimeError("%d seeded files lack the sender's mtime" % len(stale))
        # What a pass that only checks must send: per file the status, the
        # path as a string, the size and the mtime; back, one status per file.
        want_up = sum(4 + 8 + len(p.encode()) + 8 + 8 for p in paths)
        want_down = 4 * len(paths)

        plain = Variant("full copy, plain (fresh destination)", self.client([], dataset, "full"),
                        prepare=lambda: drop_tree(full), short="full",
                        verify=lambda: trees_equal(dataset, server_copy(self.server_cwd, "full", dataset)))
        same = Variant("--incremental, nothing changed", self.client(["--incremental"], dataset, "inc"),
                       verify=lambda: trees_equal(dataset, inc_copy))
        self.run_variants("incremental pass over the %s-file tree" % "{:,}".format(files), [plain, same], [plain])
        if same.wire_up is not None:
            extra_up, extra_down = same.wire_up - want_up, same.wire_down - want_down
            msg = ("check traffic for %d files is %s B up, %s B down; measured minus that: %+d B up, %+d B down"
                   % (len(paths), "{:,}".format(want_up), "{:,}".format(want_down), extra_up, extra_down))
            ok = 0 <= extra_up < 4096 and 0 <= extra_down < 4096
            print("  %s %s\n" % ("ok:" if ok else "NOT ONLY CHECK TRAFFIC:", msg), flush=True)
            self.results[-1]["check"] = {"ok": ok, "expected_up": want_up, "expected_down": want_down,
                                         "extra_up": extra_up, "extra_down": extra_down}
        drop_tree(full)
        drop_tree(inc)

    # -- delta update of a file (48 MiB in the default run, 60 MiB in the memory scenario)

    def delta(self, size_mib=48):
        old, new = make_delta_pair(self.work, size_mib * MiB)
        tag = lambda name: "%s%d" % (name, size_mib)  # noqa: E731
        src = os.path.join(self.work, "delta-src")
        os.makedirs(src, exist_ok=True)
        target = os.path.join(src, "big.bin")
        install_file(new, target, FIXED_MTIME + 86400)
        new_size = os.path.getsize(new)

        def restore(dest_rel):
            # The receiver holds the old version, with an older mtime: the
            # check sees a changed file.
            def go():
                drop_tree(os.path.join(self.server_cwd, dest_rel))
                install_file(old, os.path.join(server_copy(self.server_cwd, dest_rel, src), "big.bin"),
                             FIXED_MTIME)
            return go

        def same_as_new(dest_rel):
            got = os.path.join(server_copy(self.server_cwd, dest_rel, src), "big.bin")
            ok = os.path.exists(got) and same_file(new, got)
            return ok, "receiver's copy %s the new file" % ("equals" if ok else "DIFFERS FROM")

        full = Variant("full copy, plain (fresh destination)", self.client([], src, tag("full")),
                       prepare=lambda: drop_tree(os.path.join(self.server_cwd, tag("full"))), short="full",
                       verify=lambda: same_as_new(tag("full")))
        whole = Variant("--incremental (whole file resent)", self.client(["--incremental"], src, tag("whole")),
                        prepare=restore(tag("whole")), verify=lambda: same_as_new(tag("whole")))
        delta = Variant("--incremental --delta", self.client(["--incremental", "--delta"], src, tag("delta")),
                        prepare=restore(tag("delta")), verify=lambda: same_as_new(tag("delta")))
        self.run_variants("delta update of a %d MiB file (100 x 1 KiB edits, 4 KiB insertion)" % size_mib,
                          [full, whole, delta], [full])
        if delta.wire_up is not None:
            ok = delta.wire_up < new_size // 10
            print("  %s the delta run sent %s B for a %s B file (%.2f%%), received %s B of signature\n" % (
                "ok:" if ok else "NOT A DELTA:", "{:,}".format(delta.wire_up), "{:,}".format(new_size),
                100.0 * delta.wire_up / new_size, "{:,}".format(delta.wire_down)), flush=True)
            self.results[-1]["check"] = {"ok": ok, "file_size": new_size}
        for d in (tag("full"), tag("whole"), tag("delta")):
            drop_tree(os.path.join(self.server_cwd, d))

    # -- the server's memory: one very large file in each mode, and a delta update

    def memory(self):
        src = os.path.join(self.work, "memory-src")
        size = self.args.memory_size_mib * MiB
        # A receiver that holds the file whole needs up to two copies of it,
        # and the page cache holds the source: leave the machine's other
        # users room rather than wake the OOM killer.
        need = 3 * size + 2 * (1 << 30)
        avail = meminfo_kib("MemAvailable") * 1024
        if avail < need:
            msg = "memory scenario skipped: %.1f GiB available, %.1f GiB wanted" % (avail / (1 << 30), need / (1 << 30))
            print(msg + "\n", flush=True)
            self.failures.append(msg)
        else:
            t0 = time.perf_counter()
            os.makedirs(src)
            stream_bytes(os.path.join(src, "huge.bin"), size, seed=200)
            print("generated one %s-byte file in %.1f s\n" % ("{:,}".format(size), time.perf_counter() - t0),
                  flush=True)
            self.first_copy(src, "one %d MiB file (server memory)" % self.args.memory_size_mib,
                            self.args.memory_modes, tar=False, bare=True)
            drop_tree(src)
            self.memory_summary(size)
        self.delta(self.args.memory_delta_mib)
        self.memory_summary(self.args.memory_delta_mib * MiB)

    def memory_summary(self, size):
        """The server child's peaks of the last scenario against the file size."""
        for v in self.results[-1]["variants"]:
            if v["server_samples"] and v["server_kib"]:
                exact = v["server_exact_kib"]
                print("  server peak %-36s %9.1f MiB sampled, %9s MiB exact: %6.1f%% of the file" % (
                    v["label"], v["server_kib"] / 1024.0, "%.1f" % (exact / 1024.0) if exact else "-",
                    100.0 * (exact or v["server_kib"]) * 1024 / size))
        print(flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="timed rounds per scenario (default 3)")
    ap.add_argument("--only", choices=["small", "large", "incremental", "delta", "memory"], action="append",
                    help="run only these scenarios (repeatable); memory is never in the default set")
    ap.add_argument("--modes", default="plain,-f,-c,-s",
                    help="comma-separated client flag sets for the first copy (default plain,-f,-c,-s)")
    ap.add_argument("--large-size-mib", type=int, default=512, help="size of each large file (default 512)")
    ap.add_argument("--memory-modes", default="plain,-c,-s,-s -c",
                    help="client flag sets for the memory scenario's one file (default plain,-c,-s,-s -c)")
    ap.add_argument("--memory-size-mib", type=int, default=4096,
                    help="size of the memory scenario's one file (default 4096)")
    ap.add_argument("--memory-delta-mib", type=int, default=60,
                    help="size of the memory scenario's delta-updated file (default 60)")
    ap.add_argument("--small-files", type=int, default=20000,
                    help="files in the small-file tree, 100 per directory (default 20000)")
    ap.add_argument("--no-extra", action="store_true", help="skip the wire-count and exact-RSS runs")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--programs", default=os.path.join(ROOT, "build"),
                    help="directory holding tarnwell and tarnwell-server (default build/)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    ap.add_argument("--wrap-client", help="prefix for timed client runs, e.g. 'strace -c -f -o /tmp/c.{label}'")
    ap.add_argument("--wrap-server", help="prefix for the listening server, e.g. 'perf record -g -o /tmp/s.data'")
    args = ap.parse_args()
    args.modes = ["" if m.strip() == "plain" else m.strip() for m in args.modes.split(",")]
    args.memory_modes = ["" if m.strip() == "plain" else m.strip() for m in args.memory_modes.split(",")]
    for b in ("tarnwell", "tarnwell-server"):
        if not os.access(os.path.join(args.programs, b), os.X_OK):
            sys.exit("build the release programs first (make)")
    only = set(args.only or ["small", "large", "incremental", "delta"])
    mem_kib = meminfo_kib("MemTotal")
    started = time.perf_counter()
    print("machine: %d cores, %.1f GiB memory; timed rounds per scenario: %d" % (
        os.cpu_count(), mem_kib / (1 << 20), args.runs))
    if args.wrap_client or args.wrap_server:
        print("profiling wrappers are on: times and RSS include the wrappers")
    print(flush=True)
    # A plain kill must still stop the server and remove the datasets.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="tarnwell-bench-")
    bench = None
    try:
        prov = provenance(args.programs)
        snapshot_binaries(work, args.programs)
        print("programs: built %s from %s%s\n" % (
            prov["built"]["tarnwell"], prov["head"],
            "; sources differ from it in: " + ", ".join(prov["dirty_sources"]) if prov["dirty_sources"] else ""),
            flush=True)
        bench = Bench(args, work)
        small = os.path.join(work, "small")
        if only & {"small", "incremental"}:
            t0 = time.perf_counter()
            files = args.small_files
            total = make_small_tree(small, files, max(1, files // 100))
            print("generated %s files, %s bytes, in %.1f s\n" % (
                "{:,}".format(files), "{:,}".format(total), time.perf_counter() - t0), flush=True)
        if "small" in only:
            bench.first_copy(small, "%s files of 1-16 KiB in %d directories" % (
                "{:,}".format(args.small_files), max(1, args.small_files // 100)), args.modes)
        if "large" in only:
            large = os.path.join(work, "large")
            make_large_files(large, size=args.large_size_mib * MiB)
            bench.first_copy(large, "four %d MiB files" % args.large_size_mib, args.modes, bare=True)
            drop_tree(large)
        if "incremental" in only:
            bench.incremental(small)
        if "delta" in only:
            bench.delta()
        if "memory" in only:
            drop_tree(small)
            bench.memory()
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"cores": os.cpu_count(), "mem_kib": mem_kib, "runs": args.runs, "programs": prov,
                           "failures": bench.failures, "seconds": time.perf_counter() - started,
                           "scenarios": bench.results}, f, indent=1)
        print("finished in %.0f s" % (time.perf_counter() - started))
        if bench.failures:
            print("FAILED runs:\n  " + "\n  ".join(bench.failures))
            sys.exit(1)
    finally:
        if bench:
            bench.stop()
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
