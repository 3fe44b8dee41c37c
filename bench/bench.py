#!/usr/bin/env python3
"""Benchmark scenarios for tarnwell over loopback TCP.

Datasets are generated seeded and deterministic (contents and mtimes) under a
temporary directory. Each scenario runs its variants round-robin, several
rounds, and reports the median, minimum and maximum wall time, the ratio of
the medians against each baseline measured in the same run, the peak memory of
client and server, and the bytes that crossed the connection.

Baselines: a `tar -cf - | tar -xf -` pipe; for the large files a bare
socket copy with no protocol (bench/barecopy.py: sendfile of each file over
one loopback connection, recv_into and write into the destination), the
floor for any copy over a socket; and an rsync daemon on 127.0.0.1 (a module
over a temporary directory, `rsync -a SRC/ rsync://127.0.0.1:PORT/...`),
for the small files, the no-change pass, the header and documentation trees
and the large delta. scripts/install-deps-bench installs rsync.

Scenarios (--only NAME, repeatable; all but memory by default):
  small        first copy of 20,000 files of 1-16 KiB
  large        first copy of four 512 MiB random files
  incremental  --incremental over the 20,000 files with nothing changed
  relay        the same no-change pass through a relay adding 10 ms each way
  sync         through one relay each, against rsync -a to its daemon: the
               first copy of the 20,000 files, then 2,000 of them changed by
               8 bytes in place and synced with -M --incremental --delta,
               then the no-change pass with --delete
  delta        --incremental --delta update of a 48 MiB file
  delta256     the same for a 256 MiB file with 100 x 1 KiB edits, against
               rsync at tarnwell's default delta block size
  headers      first copy of /usr/include, plain and -c, against rsync
  docs         first copy of /usr/share/doc, the same way
  scale        first copy of 200,000 small files against 20,000, plain and -m
  mirror       --mirror against rsync -aHSX: a tree of many directories,
               links and hard links, a sparse file and user attributes,
               first copy and a second pass
  memory       one 4 GiB file and a 60 MiB delta update, for the server's RSS
  chunks       -c and -c -s on the header and documentation trees at
               several --chunk-size values: the chunk size against the
               ratio, beside rsync zstd's bytes (not run by default)
  bwlimit      --bwlimit at 20,000 and 50,000 KiB/s on many small files and on
               large ones, against rsync --bwlimit: the achieved rate over the
               whole transfer and over every 10 s of it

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
  adds a delay to every round trip. The rsync baselines' wire bytes come
  from one extra run through a counting relay to the same daemon;
- rsync's server peak RSS: the daemon forks a process per connection, which
  forks again; the sampler follows both and reports the sum of their peaks;
- the relay scenario's timed runs go through the delaying relay, which
  counts their bytes too. A run is killed after --relay-timeout seconds and
  reported as timed out; one over 60 s is not repeated.
"""
import argparse
import collections
import filecmp
import json
import os
import random
import shlex
import shutil
import signal
import socket
import stat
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


def cp_a(src, dst):
    """A copy that keeps links as links, hard-link groups, modes and times."""
    subprocess.run(["cp", "-a", src, dst], check=True)


def make_mirror_tree(root, seed=7, dirs=1000, files=8000):
    """A tree with many directories (a tenth empty), symbolic links of every
    kind and hard-link groups, every entry with a fixed mtime."""
    rng = random.Random(seed)
    paths = ["d%04d" % i if i < 100 else "d%04d/s%04d" % (i % 100, i) for i in range(dirs)]
    for d in paths:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    names = []
    for i in range(files):
        d = paths[rng.randrange(dirs - dirs // 10)]  # the last tenth stay empty
        rel = os.path.join(d, "f%05d" % i)
        with open(os.path.join(root, rel), "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 8192)))
        names.append(rel)
    for i in range(files // 4):  # links: to files, to directories, absolute, dangling, to links
        d = paths[rng.randrange(dirs)]
        kind = i % 5
        target = [os.path.relpath(os.path.join(root, names[rng.randrange(files)]), os.path.join(root, d)),
                  os.path.relpath(os.path.join(root, paths[rng.randrange(dirs)]), os.path.join(root, d)),
                  # Up to the tree's top: a daemon without a chroot rewrites
                  # absolute links and those that climb out of the tree.
                  "../" * (d.count("/") + 1) + "top-%d" % i, "nowhere-%d" % i, "l%05d" % (i - 1) if i else "nowhere"][kind]
        os.symlink(target, os.path.join(root, d, "l%05d" % i))
    for i in range(files // 8):  # a second and third name for some files
        src = os.path.join(root, names[rng.randrange(files)])
        os.link(src, os.path.join(root, paths[rng.randrange(dirs)], "h%05d" % i))
    # A 64 MiB file of two 1 MiB data extents, and user attributes on a file
    # in fifty and a directory in twenty, where the file system takes them.
    with open(os.path.join(root, "sparse.img"), "wb") as f:
        f.truncate(64 << 20)
        for at in (4 << 20, 40 << 20):
            f.seek(at)
            f.write(rng.randbytes(1 << 20))
    try:
        for i, rel in enumerate(names):
            if i % 50 == 0:
                os.setxattr(os.path.join(root, rel), "user.bench", b"file %d" % i)
        for i, d in enumerate(paths):
            if i % 20 == 0:
                os.setxattr(os.path.join(root, d), "user.bench", b"directory %d" % i)
    except OSError:
        pass
    for d, subdirs, fs in os.walk(root, topdown=False):
        for name in fs + subdirs:
            os.utime(os.path.join(d, name), (FIXED_MTIME, FIXED_MTIME), follow_symlinks=False)
        os.utime(d, (FIXED_MTIME, FIXED_MTIME))
    return names


def change_mirror_tree(root, names, seed=8):
    """What a day changes: new contents, a retargeted link, a new hard link,
    a new empty directory and a removed file, a hundred of each. What
    changed, and every directory, gets a new mtime; the rest keeps its own."""
    rng = random.Random(seed)
    later = (FIXED_MTIME + 60, FIXED_MTIME + 60)
    touched = set()
    for i in range(500):
        rel = names[rng.randrange(len(names))]
        p = os.path.join(root, rel)
        if rel in touched or not os.path.exists(p):
            continue
        touched.add(rel)
        kind = i % 4
        if kind == 0:
            with open(p, "r+b") as f:
                f.write(rng.randbytes(64))
            os.utime(p, later)
        elif kind == 1:
            os.link(p, p + ".again")
        elif kind == 2:
            os.makedirs(p + ".dir")
        else:
            os.unlink(p)
    for d, _, fs in os.walk(root):
        for f in fs:
            if f.startswith("l") and rng.random() < 0.05:
                link = os.path.join(d, f)
                os.unlink(link)
                os.symlink("retargeted-" + f, link)
                os.utime(link, later, follow_symlinks=False)
    for d, subdirs, _ in os.walk(root, topdown=False):
        for name in subdirs:
            os.utime(os.path.join(d, name), later)
        os.utime(d, later)


def user_xattrs(p):
    """The user.* attributes of p, never through a final link."""
    try:
        names = os.listxattr(p, follow_symlinks=False)
    except OSError:
        return {}
    return {n: os.getxattr(p, n, follow_symlinks=False) for n in sorted(names) if n.startswith("user.")}


def mirror_equal(a, b):
    """Types, link texts, hard-link groups, modes, mtimes, user attributes
    and, for files, allocated size within 1 MiB, by lstat. Returns (ok,
    detail)."""
    def listing(top):
        out, first = {}, {}
        for d, subdirs, fs in os.walk(top):
            for name in subdirs + fs:
                p = os.path.join(d, name)
                rel = os.path.relpath(p, top)
                st = os.lstat(p)
                kind = stat.S_IFMT(st.st_mode)
                target = os.readlink(p) if stat.S_ISLNK(st.st_mode) else None
                group = None
                if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
                    group = first.setdefault((st.st_dev, st.st_ino), rel)
                mode = None if stat.S_ISLNK(st.st_mode) else stat.S_IMODE(st.st_mode)
                attrs = None if stat.S_ISLNK(st.st_mode) else user_xattrs(p)
                blocks = st.st_blocks * 512 if stat.S_ISREG(st.st_mode) else 0
                out[rel] = [kind, target, group, mode, int(st.st_mtime), attrs, blocks]
        return out
    la, lb = listing(a), listing(b)
    if set(la) != set(lb):
        return False, "%d paths differ (%d vs %d entries)" % (len(set(la) ^ set(lb)), len(la), len(lb))
    # Groups are named by the first name each walk met: compare them as sets.
    ga, gb = {}, {}
    for rel, row in la.items():
        if row[2]:
            ga.setdefault(row[2], set()).add(rel)
    for rel, row in lb.items():
        if row[2]:
            gb.setdefault(row[2], set()).add(rel)
    if sorted(map(sorted, ga.values())) != sorted(map(sorted, gb.values())):
        return False, "hard-link groups differ"
    for rel in sorted(la):
        if la[rel][:2] + la[rel][3:6] != lb[rel][:2] + lb[rel][3:6]:
            return False, "differs: %s %s vs %s" % (rel, la[rel][:6], lb[rel][:6])
        if lb[rel][6] > la[rel][6] + (1 << 20):
            return False, "%s: %d bytes allocated for %d" % (rel, lb[rel][6], la[rel][6])
    return True, "%d entries identical by lstat" % len(la)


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


class TimedOut(RuntimeError):
    """A measured run outlived its timeout and was killed."""


def run_measured(cmd, log_path, cwd=None, timeout=None):
    """Runs cmd to its end; returns (wall seconds, peak RSS KiB). Fails loudly.
    Past timeout seconds its whole process group is killed (GNU time alone
    would leave the program running) and TimedOut is raised."""
    rss_path = log_path + ".rss"
    with open(log_path, "ab") as log:
        t0 = time.perf_counter()
        p = subprocess.Popen(time_wrapped(cmd, rss_path), cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        try:
            rc = p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise TimedOut("timed out after %.0f s" % timeout)
        except BaseException:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            raise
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

    def __init__(self, parent_pid, interval=0.001, descendants=False):
        """descendants: also follow the children of the children (a server
        that forks again for each connection)."""
        self.parent = parent_pid
        self.descendants = descendants
        self.interval = interval
        self.lock = threading.Lock()
        self.seen = set()       # pids already classified
        self.live = {}          # child pid -> fd of its /proc status
        self.peaks = {}         # child pid -> (peak KiB, samples)
        self.stop_flag = threading.Event()
        self.running = threading.Event()  # cleared: paused, so as not to load the machine for nothing
        self.running.set()
        for name in os.listdir("/proc"):
            if name.isdigit():
                self.seen.add(int(name))
        self.thread = start_thread(self._loop)

    def _discover(self):
        now = {int(name) for name in os.listdir("/proc") if name.isdigit()}
        # Forget pids that are gone, so a reused pid is looked at again.
        self.seen &= now
        fresh = {pid: read_ppid(pid) for pid in now - self.seen}
        self.seen |= fresh.keys()
        parents = {self.parent}
        if self.descendants:
            parents |= self.live.keys()
        # A grandchild may be listed before its parent: repeat until no new one joins.
        while True:
            joined = [pid for pid, ppid in fresh.items() if ppid in parents]
            if not joined:
                break
            for pid in joined:
                del fresh[pid]
                self._follow(pid)
                if self.descendants:
                    parents.add(pid)

    def _follow(self, pid):
        try:
            fd = os.open("/proc/%d/status" % pid, os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            return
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

    def pause(self):
        self.running.clear()

    def resume(self):
        self.running.set()

    def _loop(self):
        while not self.stop_flag.is_set():
            if not self.running.wait(timeout=0.1):
                continue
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
    target() returns a connected socket to the real peer. With delay > 0,
    every chunk read is held that many seconds before it is forwarded, in
    order, in each direction: a reader and a writer thread per direction, so
    the relay adds latency and does not limit throughput."""

    def __init__(self, target, delay=0.0):
        self.target = target
        self.delay = delay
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

    def close(self):
        """Stops accepting; the connections in flight finish on their own."""
        self.sock.close()

    def _count(self, up, n):
        with self.lock:
            if up:
                self.up += n
            else:
                self.down += n

    @staticmethod
    def _close_write(dst):
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _pump(self, src, dst, up, done):
        try:
            while True:
                b = src.recv(1 << 20)
                if not b:
                    break
                dst.sendall(b)
                self._count(up, len(b))
        except OSError:
            pass
        finally:
            self._close_write(dst)
            done()

    def _pump_delayed(self, src, dst, up, done):
        pending = collections.deque()  # (time due, bytes), in arrival order
        cv = threading.Condition()
        ended = [False]

        def write():
            try:
                while True:
                    with cv:
                        while not pending and not ended[0]:
                            cv.wait()
                        if not pending:
                            break
                        due, b = pending.popleft()
                    wait = due - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    dst.sendall(b)
            except OSError:
                pass
            finally:
                self._close_write(dst)
                done()

        start_thread(write)
        try:
            while True:
                b = src.recv(1 << 20)
                if not b:
                    break
                self._count(up, len(b))
                with cv:
                    pending.append((time.monotonic() + self.delay, b))
                    cv.notify()
        except OSError:
            pass
        finally:
            with cv:
                ended[0] = True
                cv.notify()

    def _accept(self):
        pump = self._pump_delayed if self.delay > 0 else self._pump
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            s = self.target()
            # Small writes go out at once: the relay adds its delay and no other.
            for x in (c, s):
                x.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
            start_thread(pump, c, s, True, done)
            start_thread(pump, s, c, False, done)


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


class SocatTlsPipe:
    """What a user would run instead of the TLS transport: a tar pipe through
    socat's OPENSSL address on both ends, one stream, both ends verifying the
    other against the CA (certificates made with openssl, as the test
    fixtures make theirs). The receiver is `socat OPENSSL-LISTEN` on a free
    loopback port, one `tar -xf -` into dest per connection, which answers
    once tar has finished; send_command(src) is the timed side, `tar -cf - |
    socat - OPENSSL:...`, which waits for that answer, so a run ends only
    when every file is in place. Both ends use the OpenSSL that tarnwell
    links, with its default protocol and cipher (TLS 1.3,
    TLS_AES_256_GCM_SHA384), and socat's default buffer (8 KiB) unless
    buffer is given."""

    def __init__(self, dest, certs, log_path, buffer=None):
        self.dest = dest
        self.certs = certs
        self.buffer = ["-b", str(buffer)] if buffer else []
        self.port = free_port()
        self.log = open(log_path, "ab")
        listen = ("OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,cert=%s/server.pem,key=%s/server.key,"
                  "cafile=%s/ca.pem,verify=1" % (self.port, certs, certs, certs))
        receive = "SYSTEM:tar -xf - -C %s && echo done" % shlex.quote(dest)
        self.proc = subprocess.Popen(["socat"] + self.buffer + [listen, receive], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=self.log)
        if not wait_port(self.port):
            raise RuntimeError("the socat TLS receiver did not start")

    @staticmethod
    def available():
        return shutil.which("socat") is not None

    def send_command(self, src):
        connect = ("OPENSSL:127.0.0.1:%d,cert=%s/client.pem,key=%s/client.key,cafile=%s/ca.pem,verify=1"
                   % (self.port, self.certs, self.certs, self.certs))
        # -t: after the tar stream ends, wait for the receiver's answer.
        return ["sh", "-c", "tar -cf - -C %s . | socat -t 600 %s - %s >/dev/null" % (
            shlex.quote(src), " ".join(self.buffer), shlex.quote(connect))]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()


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


class RsyncDaemon:
    """The rsync daemon baseline: `rsync --daemon` on a free 127.0.0.1 port,
    in the foreground, with one writable module over a temporary directory.
    Its connection processes (the daemon forks per connection, and that
    child forks again) are sampled like the server's."""

    MODULE = "bench"

    def __init__(self, work, log_path):
        self.dir = os.path.join(work, "rsyncd")
        self.root = os.path.join(self.dir, "module")
        os.makedirs(self.root)
        conf = os.path.join(self.dir, "rsyncd.conf")
        with open(conf, "w") as f:
            # Run as whoever started it, with no chroot and no name lookups:
            # the least the daemon does besides the copy itself.
            f.write("use chroot = no\nnumeric ids = yes\nmax connections = 0\ntransfer logging = no\n"
                    "log file = %s\n[%s]\n  path = %s\n  read only = no\n  uid = %d\n  gid = %d\n"
                    # Links arrive as links, as the tree comparison wants them.
                    "  munge symlinks = no\n" % (
                        os.path.join(self.dir, "rsyncd.log"), self.MODULE, self.root, os.getuid(), os.getgid()))
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config=" + conf, "--port", str(self.port),
                                      "--address", "127.0.0.1"], stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=self.log)
        if not wait_port(self.port):
            self.proc.kill()
            raise RuntimeError("rsync daemon did not start")
        self.sampler = ChildSampler(self.proc.pid, descendants=True)
        self.sampler.wait_idle()
        self.sampler.take()  # forget the probe connection of wait_port
        # For the wire-count run: the same daemon behind a counting relay.
        self.relay = Relay(lambda: socket.create_connection(("127.0.0.1", self.port)))

    @staticmethod
    def available():
        return shutil.which("rsync") is not None

    def dest(self, rel):
        """Where `rsync SRC/ url(rel)` puts SRC's contents."""
        return os.path.join(self.root, rel)

    def command(self, flags, src, rel):
        """command(port) for a copy of src's contents to the module's rel."""
        return lambda port: ["rsync", "-a"] + flags + [src.rstrip("/") + "/", "rsync://127.0.0.1:%d/%s/%s/" % (
            port, self.MODULE, rel)]

    def stop(self):
        self.sampler.stop()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# ---------------------------------------------------------------- scenarios

class Variant:
    """One row of a scenario. command(port) builds the command line; prepare()
    runs before every run, outside the timing; verify() after the first run.

    Where a tarnwell variant goes is the default for each of these:
    port: the port its timed runs connect to (default: the listening server);
    sampler: the ChildSampler that finds its server processes (default: the
      listening server's; None for a baseline);
    sum_peaks: its server is several processes at once: report the sum of
      their peaks;
    wire: the counting relay its one extra run goes through, or False for
      none (default: the relay to the --stdio server, whose exact RSS is
      taken too);
    counter: a relay that its timed runs go through, whose counts are its
      wire bytes;
    timeout: seconds after which a run is killed and the variant reported
      as timed out (and not run again);
    enough: a run that took longer than this many seconds is not repeated,
      since one such run already shows how far off a target it is."""

    def __init__(self, label, command, prepare=lambda: None, verify=None, tarnwell=True, short=None,
                 receiver_kib=None, port=None, sampler=None, sum_peaks=False, wire=None, counter=None,
                 timeout=None, enough=None):
        self.label = label
        self.short = short or label  # its name in a ratio column, when it is a baseline
        self.receiver_kib = receiver_kib  # for a baseline with a receiving process: its peak RSS so far
        self.command = command
        self.prepare = prepare
        self.verify = verify
        self.tarnwell = tarnwell
        self.port, self.sampler, self.sum_peaks = port, sampler, sum_peaks
        self.wire, self.counter, self.timeout, self.enough = wire, counter, timeout, enough
        self.done = False  # ran enough rounds
        self.times, self.client_kib, self.server_kib, self.server_samples = [], [], [], []
        self.server_exact_kib = None
        self.wire_up = self.wire_down = None
        self.notes = []
        self.failed = None
        self.timed_out = None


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
        self.rsyncd = None
        if RsyncDaemon.available():
            self.rsyncd = RsyncDaemon(work, os.path.join(work, "rsyncd-out.log"))
            self.rsyncd.sampler.pause()
        else:
            print("rsync is not installed (scripts/install-deps-bench installs it): its baselines are skipped\n",
                  flush=True)
        self.results = []
        self.failures = []

    def stop(self):
        self.server.stop()
        self.bare.stop()
        if self.rsyncd:
            self.rsyncd.stop()

    def rsync(self, label, flags, src, rel, short, **kw):
        """A baseline variant copying src's contents with rsync to the daemon's
        module directory rel, or None without rsync. Its server figures are
        the daemon's processes for the connection, summed."""
        if not self.rsyncd:
            return None
        kw.setdefault("port", self.rsyncd.port)
        kw.setdefault("wire", self.rsyncd.relay)
        return Variant(label, self.rsyncd.command(flags, src, rel), tarnwell=False, short=short,
                       sampler=self.rsyncd.sampler, sum_peaks=True, **kw)

    def client(self, flags, src, dest_rel):
        return lambda port: [CLIENT, "--server-port", str(port)] + flags + [src, dest_rel]

    def wrap_client(self, cmd, label, run):
        if not self.args.wrap_client:
            return cmd
        tag = "".join(ch if ch.isalnum() else "_" for ch in label).strip("_") + "-%d" % run
        return shlex.split(self.args.wrap_client.replace("{label}", tag)) + cmd

    def samplers(self):
        return [self.server.sampler] + ([self.rsyncd.sampler] if self.rsyncd else [])

    def run_variants(self, title, variants, baselines):
        """Runs the variants round-robin and reports them. baselines: the
        variants that the others' ratios are taken against, one column each.
        A variant whose run fails or times out is reported so and not run
        again; the others go on. None in either list (a baseline that is not
        installed) is left out."""
        variants = [v for v in variants if v]
        baselines = [b for b in baselines if b]
        print("== %s" % title, flush=True)
        for rnd in range(self.args.runs):
            for v in variants:
                if v.failed or v.timed_out or v.done:
                    continue
                sampler = v.sampler or (self.server.sampler if v.tarnwell else None)
                # Only the sampler that this run needs reads /proc meanwhile.
                for s in self.samplers():
                    if s is not sampler:
                        s.pause()
                if sampler:
                    sampler.resume()
                v.prepare()
                subprocess.run(["sync"])
                if sampler:
                    sampler.take()
                if v.counter:
                    v.counter.reset()
                cmd = v.command(v.port if v.port is not None else self.server.port)
                if v.tarnwell:
                    cmd = self.wrap_client(cmd, v.label, rnd)
                try:
                    wall, kib = run_measured(cmd, self.client_log, cwd=self.work, timeout=v.timeout)
                except TimedOut as e:
                    v.timed_out = v.timeout
                    print("  run %d %-38s TIMED OUT: %s" % (rnd + 1, v.label, e), flush=True)
                    if sampler:
                        sampler.wait_idle()
                    if v.counter:
                        v.counter.wait_idle()
                    continue
                except RuntimeError as e:
                    v.failed = "run %d: %s" % (rnd + 1, e)
                    self.failures.append("%s / %s: %s" % (title, v.label, v.failed))
                    print("  run %d %-38s FAILED: %s" % (rnd + 1, v.label, e), flush=True)
                    if sampler:
                        sampler.wait_idle()
                    continue
                v.times.append(wall)
                v.client_kib.append(kib)
                if v.enough and wall > v.enough and rnd + 1 < self.args.runs:
                    v.done = True
                    v.notes.append("not repeated: run %d took over %.0f s" % (rnd + 1, v.enough))
                if sampler:
                    if not sampler.wait_idle():
                        v.notes.append("a server process outlived the client by 10 s")
                    kids = sampler.take()
                    if len(kids) != 1 and not v.sum_peaks:
                        v.notes.append("run %d: %d connection children seen" % (rnd, len(kids)))
                    if v.sum_peaks:
                        v.server_kib.append(sum(k for _, k, _ in kids))
                    else:
                        v.server_kib.append(max((k for _, k, _ in kids), default=0))
                    v.server_samples.append(sum(n for _, _, n in kids))
                if v.counter:
                    v.counter.wait_idle()
                    v.wire_up, v.wire_down = v.counter.up, v.counter.down
                if rnd == 0 and v.verify:
                    ok, detail = v.verify()
                    v.notes.append(("verified: " if ok else "VERIFY FAILED: ") + detail)
                    if not ok:
                        print("  %s: VERIFY FAILED: %s" % (v.label, detail), flush=True)
                        self.failures.append("%s / %s: verify: %s" % (title, v.label, detail))
                print("  run %d %-38s %8.3f s  client %7.1f MiB%s" % (
                    rnd + 1, v.label, wall, kib / 1024.0,
                    "  server %7.1f MiB (%d samples)" % (v.server_kib[-1] / 1024.0, v.server_samples[-1])
                    if sampler else ""), flush=True)
        for s in self.samplers():
            s.resume()
        if self.rsyncd:
            self.rsyncd.sampler.pause()
        for v in variants:
            if v.receiver_kib and v.times:
                v.server_kib = [v.receiver_kib()]
                v.notes.append("server MiB is the receiving process's peak over all its runs so far")
            if v.sum_peaks and v.times:
                v.notes.append("server MiB is the sum of the peaks of the daemon's processes for the connection")
        if not self.args.no_extra:
            for v in variants:
                wire = v.wire if v.wire is not None else (self.relay if v.tarnwell else False)
                if not wire or v.failed or v.timed_out or v.counter:
                    continue
                # One more run, through a counting relay: bytes on the wire;
                # for tarnwell, to the same handler served on its standard
                # streams, which gives the server's exact peak RSS.
                exact = wire is self.relay
                v.prepare()
                wire.reset()
                try:
                    run_measured(v.command(wire.port), self.client_log, cwd=self.work, timeout=v.timeout)
                except RuntimeError as e:
                    wire.wait_idle()
                    if exact:
                        self.stdio.take()
                    v.notes.append("the wire-count run failed: %s" % e)
                    self.failures.append("%s / %s: wire-count run: %s" % (title, v.label, e))
                    continue
                wire.wait_idle()
                v.wire_up, v.wire_down = wire.up, wire.down
                if exact:
                    peaks = self.stdio.take()
                    v.server_exact_kib = max(peaks) if peaks else None
        self.report(title, variants, baselines)
        return variants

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
                print("  %-36s %s" % (v.label, "TIMED OUT (> %.0f s)" % v.timed_out if v.timed_out else "FAILED"))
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
            if v.timed_out and v.times:
                print("    %s: a later run TIMED OUT (> %.0f s)" % (v.label, v.timed_out))
            for n in v.notes:
                print("    %s: %s" % (v.label, n))
        print(flush=True)
        first = bases[0][0] if bases else None
        self.results.append({
            "scenario": title, "baseline": baselines[0].label if baselines else None,
            "baselines": [b.label for b in baselines],
            "variants": [{
                "label": v.label, "times": v.times, "median": statistics.median(v.times) if v.times else None,
                "ratio": ratios(v).get(first), "ratios": ratios(v), "failed": v.failed, "timed_out": v.timed_out,
                "client_kib": max(v.client_kib) if v.client_kib else None,
                "server_kib": max(v.server_kib) if v.server_kib else None,
                "server_samples": v.server_samples, "server_exact_kib": v.server_exact_kib,
                "wire_up": v.wire_up, "wire_down": v.wire_down, "notes": v.notes} for v in variants]})

    # -- first copy: the baselines against tarnwell in each mode

    def first_copy(self, dataset, title, modes, tar=True, bare=False, rsync=False):
        """tar: the tar pipe baseline; bare: the bare socket copy baseline;
        rsync: the rsync daemon baseline."""
        tar_dst = os.path.join(self.work, "tar-dst")
        dest = os.path.join(self.server_cwd, "dst")
        copy = server_copy(self.server_cwd, "dst", dataset)

        def fresh():
            drop_tree(dest)
            drop_tree(tar_dst)
            drop_tree(self.bare.dest)
            if self.rsyncd:
                drop_tree(self.rsyncd.dest("dst"))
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
        if rsync:
            baselines.append(self.rsync("rsync -a to the daemon (baseline)", [], dataset, "dst", "rsync",
                                        prepare=fresh, verify=lambda: trees_equal(dataset, self.rsyncd.dest("dst"))))
        variants = list(baselines)
        for flags in modes:
            fl = flags.split()
            variants.append(Variant("tarnwell " + (flags or "plain"), self.client(fl, dataset, "dst"),
                                    prepare=fresh, verify=lambda: trees_equal(dataset, copy)))
        self.run_variants("first copy: " + title, variants, baselines)
        fresh()

    # -- incremental pass over the small tree with nothing changed

    def seed(self, dataset, rel):
        """Gives the server's destination rel a copy of dataset with the
        sender's mtimes (a plain copy with metadata: the state --incremental
        leaves behind, reached without a round trip per file), and the rsync
        daemon's rel a first rsync copy. Returns where the server's copy is."""
        copy = server_copy(self.server_cwd, rel, dataset)
        drop_tree(os.path.join(self.server_cwd, rel))
        run_measured(self.client(["-M"], dataset, rel)(self.server.port), self.client_log, cwd=self.work)
        self.server.sampler.wait_idle()
        ok, detail = trees_equal(dataset, copy)
        if not ok:
            raise RuntimeError("seeding the incremental destination failed: " + detail)
        stale = []
        for d, _, fs in os.walk(dataset):
            for f in fs:
                p = os.path.join(d, f)
                if os.stat(os.path.join(copy, os.path.relpath(p, dataset))).st_mtime != os.stat(p).st_mtime:
                    stale.append(p)
        if stale:
            raise RuntimeError("%d seeded files lack the sender's mtime" % len(stale))
        if self.rsyncd:
            drop_tree(self.rsyncd.dest(rel))
            run_measured(self.rsyncd.command([], dataset, rel)(self.rsyncd.port), self.client_log, cwd=self.work)
            ok, detail = trees_equal(dataset, self.rsyncd.dest(rel))
            if not ok:
                raise RuntimeError("seeding the rsync destination failed: " + detail)
        return copy

    def incremental(self, dataset):
        full = os.path.join(self.server_cwd, "full")
        inc_copy = self.seed(dataset, "inc")
        files = self.args.small_files
        paths = [os.path.join(dataset, rel) for rel in small_tree_paths(files, max(1, files // 100))]
        # What a pass that only checks sends with one check per file: per
        # file the status, the path as a string, the size and the mtime; back,
        # one status per file. Batched checks send less.
        want_up = sum(4 + 8 + len(p.encode()) + 8 + 8 for p in paths)
        want_down = 4 * len(paths)

        plain = Variant("full copy, plain (fresh destination)", self.client([], dataset, "full"),
                        prepare=lambda: drop_tree(full), short="full",
                        verify=lambda: trees_equal(dataset, server_copy(self.server_cwd, "full", dataset)))
        same = Variant("--incremental, nothing changed", self.client(["--incremental"], dataset, "inc"),
                       verify=lambda: trees_equal(dataset, inc_copy))
        rsync = self.rsync("rsync -a again, nothing changed", [], dataset, "inc", "rsync",
                           verify=lambda: trees_equal(dataset, self.rsyncd.dest("inc")))
        self.run_variants("incremental pass over the %s-file tree" % "{:,}".format(files), [plain, rsync, same],
                          [plain, rsync])
        if same.wire_up is not None:
            extra_up, extra_down = same.wire_up - want_up, same.wire_down - want_down
            msg = ("check traffic for %d files is %s B up, %s B down; measured minus that: %+d B up, %+d B down"
                   % (len(paths), "{:,}".format(want_up), "{:,}".format(want_down), extra_up, extra_down))
            ok = extra_up < 4096 and extra_down < 4096
            print("  %s %s\n" % ("ok:" if ok else "NOT ONLY CHECK TRAFFIC:", msg), flush=True)
            self.results[-1]["check"] = {"ok": ok, "expected_up": want_up, "expected_down": want_down,
                                         "extra_up": extra_up, "extra_down": extra_down}
        drop_tree(full)
        drop_tree(os.path.join(self.server_cwd, "inc"))
        if self.rsyncd:
            drop_tree(self.rsyncd.dest("inc"))

    # -- the same no-change pass through a relay that adds latency

    def relay_pass(self, dataset):
        delay = self.args.relay_delay_ms / 1000.0
        copy = self.seed(dataset, "relayed")
        to_server = Relay(lambda: socket.create_connection(("127.0.0.1", self.server.port)), delay=delay)
        timeout = self.args.relay_timeout
        same = Variant("--incremental, nothing changed, relayed", self.client(["--incremental"], dataset, "relayed"),
                       verify=lambda: trees_equal(dataset, copy), port=to_server.port, counter=to_server,
                       timeout=timeout, enough=60)
        rsync = None
        if self.rsyncd:
            to_daemon = Relay(lambda: socket.create_connection(("127.0.0.1", self.rsyncd.port)), delay=delay)
            rsync = self.rsync("rsync -a again, nothing changed, relayed", [], dataset, "relayed", "rsync",
                               verify=lambda: trees_equal(dataset, self.rsyncd.dest("relayed")),
                               port=to_daemon.port, counter=to_daemon, timeout=timeout, enough=60)
        self.run_variants("no-change pass over the %s-file tree through a relay adding %d ms each way" % (
            "{:,}".format(self.args.small_files), self.args.relay_delay_ms), [rsync, same], [rsync])
        for v in (same, rsync):
            if not v:
                continue
            got = "%.2f s" % statistics.median(v.times) if v.times else "timed out (> %.0f s)" % v.timed_out
            print("  %s: %s%s" % (v.label, got, " (target: under 5 s)" if v is same else ""))
        print(flush=True)
        to_server.close()
        if rsync:
            to_daemon.close()
        drop_tree(os.path.join(self.server_cwd, "relayed"))
        if self.rsyncd:
            drop_tree(self.rsyncd.dest("relayed"))

    # -- the repeated sync through the relay: 2,000 changed files, and the
    # no-change pass with --delete, against rsync to its daemon

    def relay_sync(self, dataset):
        delay = self.args.relay_delay_ms / 1000.0
        timeout = self.args.relay_timeout
        src = os.path.join(self.work, "sync-src")
        cp_a(dataset, src)
        files = self.args.small_files
        rels = small_tree_paths(files, max(1, files // 100))
        changed = rels[::max(1, len(rels) // self.args.sync_changed)][:self.args.sync_changed]
        copy = self.seed(src, "synced")
        rounds = [0]

        def change():
            # 8 bytes in place in each changed file, and a new mtime: every
            # destination is then behind by exactly these files.
            rounds[0] += 1
            mark = (b"%08d" % rounds[0])[-8:]
            for rel in changed:
                path = os.path.join(src, rel)
                with open(path, "r+b") as f:
                    size = os.fstat(f.fileno()).st_size
                    f.seek(size // 2 if size > 8 else 0)
                    f.write(mark[:size])
                t = 1700000000 + rounds[0]
                os.utime(path, (t, t))

        to_server = Relay(lambda: socket.create_connection(("127.0.0.1", self.server.port)), delay=delay)
        to_daemon = (Relay(lambda: socket.create_connection(("127.0.0.1", self.rsyncd.port)), delay=delay)
                     if self.rsyncd else None)

        # The first copy through the same relays, into a fresh destination.
        fresh = os.path.join(self.server_cwd, "first-relayed")
        first = Variant("-M, first copy, relayed", self.client(["-M"], dataset, "first-relayed"),
                        prepare=lambda: drop_tree(fresh),
                        verify=lambda: trees_equal(dataset, server_copy(self.server_cwd, "first-relayed", dataset)),
                        port=to_server.port, counter=to_server, timeout=timeout, enough=60)
        rsync_first = None
        if self.rsyncd:
            rsync_first = self.rsync("rsync -a, first copy, relayed", [], dataset, "first-relayed", "rsync",
                                     prepare=lambda: drop_tree(self.rsyncd.dest("first-relayed")),
                                     verify=lambda: trees_equal(dataset, self.rsyncd.dest("first-relayed")),
                                     port=to_daemon.port, counter=to_daemon, timeout=timeout, enough=60)
        self.run_variants("first copy of the %s-file tree through the relay" % "{:,}".format(files),
                          [rsync_first, first], [rsync_first])
        drop_tree(fresh)
        if self.rsyncd:
            drop_tree(self.rsyncd.dest("first-relayed"))

        flags = ["-M", "--incremental", "--delta"]
        sync = Variant("-M --incremental --delta, %d changed, relayed" % len(changed),
                       self.client(flags, src, "synced"), prepare=change,
                       verify=lambda: trees_equal(src, copy), port=to_server.port, counter=to_server,
                       timeout=timeout, enough=60)
        rsync = None
        if self.rsyncd:
            rsync = self.rsync("rsync -a, %d changed, relayed" % len(changed), [], src, "synced", "rsync",
                               prepare=change, verify=lambda: trees_equal(src, self.rsyncd.dest("synced")),
                               port=to_daemon.port, counter=to_daemon, timeout=timeout, enough=60)
        self.run_variants("%d of %s files changed, synced through a relay adding %d ms each way" % (
            len(changed), "{:,}".format(files), self.args.relay_delay_ms), [rsync, sync], [rsync])

        same = Variant("--incremental --delete, nothing changed, relayed",
                       self.client(flags + ["--delete"], src, "synced"),
                       verify=lambda: trees_equal(src, copy), port=to_server.port, counter=to_server,
                       timeout=timeout, enough=60)
        rsync_same = None
        if self.rsyncd:
            rsync_same = self.rsync("rsync -a --delete, nothing changed, relayed", ["--delete"], src, "synced",
                                    "rsync", verify=lambda: trees_equal(src, self.rsyncd.dest("synced")),
                                    port=to_daemon.port, counter=to_daemon, timeout=timeout, enough=60)
        self.run_variants("no-change pass with --delete over the %s-file tree through the relay" % (
            "{:,}".format(files)), [rsync_same, same], [rsync_same])
        self.relay_nochange_compressed(src, copy, to_server, to_daemon, timeout)
        to_server.close()
        if to_daemon:
            to_daemon.close()
        drop_tree(src)
        drop_tree(os.path.join(self.server_cwd, "synced"))
        if self.rsyncd:
            drop_tree(self.rsyncd.dest("synced"))

    def relay_nochange_compressed(self, src, copy, to_server, to_daemon, timeout):
        """The no-change pass under -c, with and without --delete, where the
        batches' items and the manifest travel compressed."""
        flags = ["-M", "--incremental", "--delta", "-c"]
        for delete in ([], ["--delete"]):
            ours = Variant("-c --incremental%s, nothing changed, relayed" % (" --delete" if delete else ""),
                           self.client(flags + delete, src, "synced"),
                           verify=lambda: trees_equal(src, copy), port=to_server.port, counter=to_server,
                           timeout=timeout, enough=60)
            theirs = None
            if self.rsyncd:
                theirs = self.rsync("rsync -a%s, nothing changed, relayed" % (" --delete" if delete else ""),
                                    delete, src, "synced", "rsync",
                                    verify=lambda: trees_equal(src, self.rsyncd.dest("synced")),
                                    port=to_daemon.port, counter=to_daemon, timeout=timeout, enough=60)
            self.run_variants("no-change pass with -c%s through the relay" % (" and --delete" if delete else ""),
                              [theirs, ours], [theirs])

    # -- trees of real text: the machine's headers and its documentation

    def real_tree(self, name, origin):
        """Copies the regular files below origin (no symlinks, nothing
        unreadable) into the work directory, keeping their mtimes, so that the
        dataset holds still for the whole run."""
        root = os.path.join(self.work, name)
        count = total = 0
        for d, dirs, fs in os.walk(origin):
            dirs.sort()
            out = os.path.join(root, os.path.relpath(d, origin))
            os.makedirs(out, exist_ok=True)
            for f in sorted(fs):
                p = os.path.join(d, f)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                try:
                    shutil.copy2(p, os.path.join(out, f))
                except OSError:
                    continue
                count += 1
                total += os.path.getsize(p)
        return root, count, total

    def text_tree(self, name, origin):
        src, count, total = self.real_tree(name, origin)
        dest = os.path.join(self.server_cwd, "dst")
        copy = server_copy(self.server_cwd, "dst", src)

        def fresh():
            drop_tree(dest)
            if self.rsyncd:
                drop_tree(self.rsyncd.dest("dst"))

        def verify_rsync():
            return trees_equal(src, self.rsyncd.dest("dst"))
        plain = Variant("tarnwell plain", self.client([], src, "dst"), prepare=fresh, short="plain",
                        verify=lambda: trees_equal(src, copy))
        comp = Variant("tarnwell -c", self.client(["-c"], src, "dst"), prepare=fresh,
                       verify=lambda: trees_equal(src, copy))
        rsync = self.rsync("rsync -a (baseline)", [], src, "dst", "rsync", prepare=fresh, verify=verify_rsync)
        rzstd = self.rsync("rsync -a --zc=zstd -z (baseline)", ["--zc=zstd", "-z"], src, "dst", "rsync zstd",
                           prepare=fresh, verify=verify_rsync)
        self.run_variants("first copy: %s (%s files, %s bytes)" % (origin, "{:,}".format(count), "{:,}".format(total)),
                          [rsync, rzstd, plain, comp], [plain, rsync, rzstd])
        if comp.wire_up is not None and plain.wire_up:
            line = "  -c put %.1f%% of plain's bytes on the wire" % (100.0 * comp.wire_up / plain.wire_up)
            if rzstd and rzstd.wire_up:
                line += ", %.2fx rsync zstd's" % (comp.wire_up / rzstd.wire_up)
            print(line + "\n", flush=True)
        fresh()
        drop_tree(src)

    # -- the chunk size against the compression ratio

    CHUNK_SIZES = (1 << 20, 10 << 20, 64 << 20, 256 << 20)

    def compression_chunks(self, name, origin):
        """-c (payloads in one stream, begun anew every 64 MiB of whole
        chunks) and -c -s (one frame per chunk) at each chunk size, with
        rsync zstd's bytes beside them: wire bytes, time and memory."""
        src, count, total = self.real_tree(name, origin)
        dest = os.path.join(self.server_cwd, "dst")
        copy = server_copy(self.server_cwd, "dst", src)

        def fresh():
            drop_tree(dest)
            if self.rsyncd:
                drop_tree(self.rsyncd.dest("dst"))
        variants = []
        for size in self.CHUNK_SIZES:
            for flags in (["-c"], ["-c", "-s"]):
                label = "tarnwell %s --chunk-size %d MiB" % (" ".join(flags), size >> 20)
                variants.append(Variant(label, self.client(flags + ["--chunk-size", str(size)], src, "dst"),
                                        prepare=fresh, verify=lambda: trees_equal(src, copy)))
        rzstd = self.rsync("rsync -a --zc=zstd -z (baseline)", ["--zc=zstd", "-z"], src, "dst", "rsync zstd",
                           prepare=fresh, verify=lambda: trees_equal(src, self.rsyncd.dest("dst")))
        self.run_variants("chunk size against ratio: %s (%s files, %s bytes)" % (
            origin, "{:,}".format(count), "{:,}".format(total)), [rzstd] + variants, [rzstd, variants[2]])
        for v in variants:
            if v.wire_up:
                line = "  %-40s ratio %.2f" % (v.label, total / v.wire_up)
                if rzstd and rzstd.wire_up:
                    line += ", %.2fx rsync zstd's bytes" % (v.wire_up / rzstd.wire_up)
                print(line, flush=True)
        print(flush=True)
        fresh()
        drop_tree(src)

    # -- a mirror of links, hard links and directories, first and second pass

    # -- --bwlimit: the achieved rate against the limit

    @staticmethod
    def tree_wchar(root_pid):
        """Bytes written by root_pid and its descendants (wchar counts socket
        writes and sendfile alike)."""
        pids = [root_pid]
        try:
            for name in os.listdir("/proc"):
                if name.isdigit() and int(name) != root_pid:
                    parent = read_ppid(name)
                    while parent and parent > 1 and parent != root_pid:
                        parent = read_ppid(parent)
                    if parent == root_pid:
                        pids.append(int(name))
        except OSError:
            pass
        total = 0
        for pid in pids:
            try:
                with open("/proc/%d/io" % pid) as f:
                    for line in f:
                        if line.startswith("wchar:"):
                            total += int(line.split()[1])
            except OSError:
                pass
        return total

    def limited_run(self, cmd, interval=0.1):
        """Runs cmd, sampling what its processes wrote; (status, [(t, bytes)])."""
        samples = []
        last = 0
        with open(self.client_log, "ab") as log:
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=self.work)
            t0 = time.perf_counter()
            while proc.poll() is None:
                last = max(last, self.tree_wchar(proc.pid))
                samples.append((time.perf_counter() - t0, last))
                time.sleep(interval)
        return proc.returncode, samples

    @staticmethod
    def window_rates(samples, span=10.0):
        """The least and most bytes per second over every span seconds of
        the run after its first byte, or None for a run shorter than span."""
        moving = [(t, b) for t, b in samples if b > 0]
        rates = []
        j = 0
        for i, (t, b) in enumerate(moving):
            while j < len(moving) and moving[j][0] - t < span:
                j += 1
            if j == len(moving):
                break
            rates.append((moving[j][1] - b) / (moving[j][0] - t))
        return (min(rates), max(rates)) if rates else None

    def bwlimit(self, work):
        limits = [int(k) for k in self.args.bwlimit_kib.split(",")]
        small = os.path.join(work, "bw-small")
        large = os.path.join(work, "bw-large")
        files = self.args.bwlimit_small_files
        make_small_tree(small, files, max(1, files // 100))
        make_large_files(large, size=self.args.bwlimit_large_mib * MiB)
        datasets = [("%s files of 1-16 KiB" % "{:,}".format(files), small),
                    ("four %d MiB files" % self.args.bwlimit_large_mib, large)]
        print("== --bwlimit: the rate each client wrote, against the limit", flush=True)
        rows = []
        for title, src in datasets:
            for kib in limits:
                limit = kib * 1024.0
                tools = [("tarnwell", [CLIENT, "--server-port", str(self.server.port), "--bwlimit", str(kib), src,
                                       "bw"], os.path.join(self.server_cwd, "bw") + src)]
                if self.rsyncd:
                    tools.append(("rsync", self.rsyncd.command(["--bwlimit=%d" % kib], src, "bw")(self.rsyncd.port),
                                  self.rsyncd.dest("bw")))
                for tool, cmd, dest in tools:
                    drop_tree(os.path.join(self.server_cwd, "bw"))
                    if self.rsyncd:
                        drop_tree(self.rsyncd.dest("bw"))
                    status, samples = self.limited_run(cmd)
                    ok, detail = trees_equal(src, dest)
                    if status != 0 or not ok:
                        self.failures.append("bwlimit %s %s %d: status %d, %s" % (tool, title, kib, status, detail))
                    moving = [(t, b) for t, b in samples if b > 0]
                    seconds = moving[-1][0] - moving[0][0] if len(moving) > 1 else 0.0
                    overall = (moving[-1][1] - moving[0][1]) / seconds if seconds > 0 else 0.0
                    windows = self.window_rates(samples)
                    row = {"dataset": title, "limit_kib": kib, "tool": tool, "seconds": seconds,
                           "bytes": samples[-1][1] if samples else 0, "overall": overall / limit,
                           "window_min": windows[0] / limit if windows else None,
                           "window_max": windows[1] / limit if windows else None}
                    rows.append(row)
                    print("  %-26s %6d KiB/s  %-8s %6.1f s  overall %6.1f%%  10 s windows %s" % (
                        title, kib, tool, seconds, 100 * row["overall"],
                        "%5.1f%% .. %5.1f%%" % (100 * row["window_min"], 100 * row["window_max"])
                        if windows else "(shorter than 10 s)"), flush=True)
        drop_tree(os.path.join(self.server_cwd, "bw"))
        if self.rsyncd:
            drop_tree(self.rsyncd.dest("bw"))
        drop_tree(small)
        drop_tree(large)
        print(flush=True)
        self.results.append({"title": "bwlimit", "rows": rows})

    def mirror(self):
        src = os.path.join(self.work, "mirror-src")
        names = make_mirror_tree(src)
        first_src = os.path.join(self.work, "mirror-first")
        cp_a(src, first_src)
        copy = server_copy(self.server_cwd, "mirror", src)
        dest = os.path.join(self.server_cwd, "mirror")
        rdest = self.rsyncd.dest("mirror") if self.rsyncd else None

        def fresh():
            drop_tree(dest)
            if rdest:
                drop_tree(rdest)

        ours = Variant("tarnwell --mirror", self.client(["--mirror"], src, "mirror"), prepare=fresh, short="mirror",
                       verify=lambda: mirror_equal(src, copy))
        theirs = self.rsync("rsync -aHSX (baseline)", ["-HSX"], src, "mirror", "rsync", prepare=fresh,
                            verify=lambda: mirror_equal(src, rdest))
        count = sum(1 for _ in os.walk(src))
        self.run_variants("mirror, first copy: %s files, %d directories, links and hard links" % (
            "{:,}".format(len(names)), count), [theirs, ours], [theirs])
        # The second pass starts from a first copy each time and sends what a day changed.
        change_mirror_tree(src, names)
        seed_ours = os.path.join(self.work, "mirror-seed-ours")
        seed_theirs = os.path.join(self.work, "mirror-seed-theirs")
        drop_tree(dest)
        run_measured(self.client(["--mirror"], first_src, "mirror")(self.server.port), self.client_log,
                     cwd=self.work)
        self.server.sampler.wait_idle()
        cp_a(server_copy(self.server_cwd, "mirror", first_src), seed_ours)
        if self.rsyncd:
            drop_tree(rdest)
            run_measured(self.rsyncd.command(["-HSX"], first_src, "mirror")(self.rsyncd.port), self.client_log,
                         cwd=self.work)
            cp_a(rdest, seed_theirs)

        def restore_ours():
            drop_tree(dest)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            cp_a(seed_ours, copy)

        def restore_theirs():
            drop_tree(rdest)
            cp_a(seed_theirs, rdest)

        ours2 = Variant("tarnwell --mirror --incremental --delete",
                        self.client(["--mirror", "--incremental", "--delete"], src, "mirror"), prepare=restore_ours,
                        short="mirror", verify=lambda: mirror_equal(src, copy))
        theirs2 = self.rsync("rsync -aHSX --delete (baseline)", ["-HSX", "--delete"], src, "mirror", "rsync",
                             prepare=restore_theirs, verify=lambda: mirror_equal(src, rdest))
        self.run_variants("mirror, second pass after a day's changes", [theirs2, ours2], [theirs2])
        fresh()
        for p in (src, first_src, seed_ours, seed_theirs):
            drop_tree(p)

    # -- a large file with scattered edits, updated by delta against rsync's

    def delta_block_default(self):
        """The client's default delta block size, from its --help."""
        text = subprocess.run([CLIENT, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
        for line in text.splitlines():
            if "--delta-block" in line and "default:" in line:
                return int(line.split("default:")[1].strip(" )"))
        raise RuntimeError("tarnwell --help does not give the default delta block size")

    def delta_large(self):
        size = self.args.delta_large_mib * MiB
        block = self.delta_block_default()
        src = os.path.join(self.work, "delta-large-src")
        os.makedirs(src)
        target = os.path.join(src, "big.bin")
        stream_bytes(target, size, seed=300)
        self.seed(src, "dl-seed")
        # 100 scattered 1 KiB overwrites in place, and a newer mtime.
        rng = random.Random(5)
        with open(target, "r+b") as f:
            for _ in range(100):
                f.seek(rng.randrange(0, size - 1024))
                f.write(rng.randbytes(1024))
        os.utime(target, (FIXED_MTIME + 86400, FIXED_MTIME + 86400))

        def restore(seed_root, root):
            def go():
                drop_tree(root)
                shutil.copytree(seed_root, root)  # copy2: the seed's mtimes
            return go

        def same_as_new(root):
            got = os.path.join(root, "big.bin")
            ok = os.path.exists(got) and same_file(target, got)
            return ok, "receiver's copy %s the new file" % ("equals" if ok else "DIFFERS FROM")

        srv = lambda rel: os.path.join(self.server_cwd, rel)  # noqa: E731
        full = Variant("full copy, plain (fresh destination)", self.client([], src, "dl-full"), short="full",
                       prepare=lambda: drop_tree(srv("dl-full")),
                       verify=lambda: same_as_new(server_copy(self.server_cwd, "dl-full", src)))
        delta = Variant("--incremental --delta", self.client(["--incremental", "--delta"], src, "dl-delta"),
                        prepare=restore(srv("dl-seed"), srv("dl-delta")),
                        verify=lambda: same_as_new(server_copy(self.server_cwd, "dl-delta", src)))
        rsync = None
        if self.rsyncd:
            rsync = self.rsync("rsync -a --block-size=%d (baseline)" % block, ["--block-size=%d" % block], src,
                               "dl-delta", "rsync",
                               prepare=restore(self.rsyncd.dest("dl-seed"), self.rsyncd.dest("dl-delta")),
                               verify=lambda: same_as_new(self.rsyncd.dest("dl-delta")))
        self.run_variants("delta update of a %d MiB file (100 x 1 KiB edits), block %d B" % (
            self.args.delta_large_mib, block), [rsync, full, delta], [rsync, full])
        for v in (delta, rsync):
            if v and v.wire_up is not None:
                print("  %s sent %s B for a %s B file (%.2f%%), received %s B" % (
                    v.label, "{:,}".format(v.wire_up), "{:,}".format(size), 100.0 * v.wire_up / size,
                    "{:,}".format(v.wire_down)))
        if delta.wire_up is not None:
            ok = delta.wire_up < size // 10
            self.results[-1]["check"] = {"ok": ok, "file_size": size}
            if not ok:
                print("  NOT A DELTA: tarnwell sent more than a tenth of the file")
        print(flush=True)
        for rel in ("dl-seed", "dl-full", "dl-delta"):
            drop_tree(srv(rel))
            if self.rsyncd:
                drop_tree(self.rsyncd.dest(rel))
        drop_tree(src)

    # -- scale: ten times the files

    def scale(self, small):
        files = self.args.scale_files
        big = os.path.join(self.work, "scale")
        t0 = time.perf_counter()
        total = make_small_tree(big, files, max(1, files // 100))
        print("generated %s files, %s bytes, in %.1f s\n" % (
            "{:,}".format(files), "{:,}".format(total), time.perf_counter() - t0), flush=True)
        dest = os.path.join(self.server_cwd, "scale-dst")
        rows = {}
        for tag, ds, n in (("small", small, self.args.small_files), ("big", big, files)):
            for flags in ([], ["-m"]):
                rows[tag, " ".join(flags)] = Variant(
                    "%s files, tarnwell %s" % ("{:,}".format(n), " ".join(flags) or "plain"),
                    self.client(flags, ds, "scale-dst"), prepare=lambda: drop_tree(dest),
                    short="%dk %s" % (n // 1000, " ".join(flags) or "plain"),
                    verify=lambda ds=ds: trees_equal(ds, server_copy(self.server_cwd, "scale-dst", ds)))
        self.run_variants("scale: first copy of %s files against %s" % (
            "{:,}".format(files), "{:,}".format(self.args.small_files)),
            list(rows.values()), [rows["small", ""], rows["small", "-m"]])
        for mode in ("", "-m"):
            a, b = rows["small", mode], rows["big", mode]
            if a.times and b.times:
                print("  %s: %.2fx the time for %.0fx the files; client peak %.1f -> %.1f MiB, server peak "
                      "%.1f -> %.1f MiB (exact %s -> %s MiB)" % (
                          mode or "plain", statistics.median(b.times) / statistics.median(a.times),
                          files / self.args.small_files, max(a.client_kib) / 1024.0, max(b.client_kib) / 1024.0,
                          max(a.server_kib) / 1024.0, max(b.server_kib) / 1024.0,
                          "%.1f" % (a.server_exact_kib / 1024.0) if a.server_exact_kib else "-",
                          "%.1f" % (b.server_exact_kib / 1024.0) if b.server_exact_kib else "-"))
        print(flush=True)
        drop_tree(dest)
        drop_tree(big)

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


SCENARIOS = ["small", "large", "incremental", "relay", "sync", "delta", "delta256", "headers", "docs", "scale", "mirror",
             "memory", "chunks", "bwlimit"]
DEFAULT_SCENARIOS = [name for name in SCENARIOS if name not in ("memory", "chunks", "bwlimit")]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3, help="timed rounds per scenario (default 3)")
    ap.add_argument("--only", choices=SCENARIOS, action="append",
                    help="run only these scenarios (repeatable); the default set is %s" % ",".join(DEFAULT_SCENARIOS))
    ap.add_argument("--modes", default="plain,-f,-c,-s,-m",
                    help="comma-separated client flag sets for the first copy (default plain,-f,-c,-s,-m)")
    ap.add_argument("--large-size-mib", type=int, default=512, help="size of each large file (default 512)")
    ap.add_argument("--memory-modes", default="plain,-c,-s,-s -c",
                    help="client flag sets for the memory scenario's one file (default plain,-c,-s,-s -c)")
    ap.add_argument("--memory-size-mib", type=int, default=4096,
                    help="size of the memory scenario's one file (default 4096)")
    ap.add_argument("--memory-delta-mib", type=int, default=60,
                    help="size of the memory scenario's delta-updated file (default 60)")
    ap.add_argument("--small-files", type=int, default=20000,
                    help="files in the small-file tree, 100 per directory (default 20000)")
    ap.add_argument("--relay-delay-ms", type=int, default=10,
                    help="latency the relay scenario adds in each direction (default 10)")
    ap.add_argument("--sync-changed", type=int, default=2000,
                    help="files the sync scenario changes between passes (default 2000)")
    ap.add_argument("--relay-timeout", type=float, default=600,
                    help="seconds after which a relayed run is killed and reported as timed out (default 600)")
    ap.add_argument("--delta-large-mib", type=int, default=256,
                    help="size of the delta256 scenario's file (default 256)")
    ap.add_argument("--scale-files", type=int, default=200000,
                    help="files in the scale scenario's large tree (default 200000)")
    ap.add_argument("--bwlimit-kib", default="20000,50000",
                    help="comma-separated limits of the bwlimit scenario, KiB/s (default 20000,50000)")
    ap.add_argument("--bwlimit-small-files", type=int, default=60000,
                    help="files in the bwlimit scenario's small-file tree (default 60000)")
    ap.add_argument("--bwlimit-large-mib", type=int, default=256,
                    help="size of each of the bwlimit scenario's four large files (default 256)")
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
    only = set(args.only or DEFAULT_SCENARIOS)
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
        if only & {"small", "incremental", "relay", "sync", "scale"}:
            t0 = time.perf_counter()
            files = args.small_files
            total = make_small_tree(small, files, max(1, files // 100))
            print("generated %s files, %s bytes, in %.1f s\n" % (
                "{:,}".format(files), "{:,}".format(total), time.perf_counter() - t0), flush=True)
        def large_files():
            large = os.path.join(work, "large")
            make_large_files(large, size=args.large_size_mib * MiB)
            bench.first_copy(large, "four %d MiB files" % args.large_size_mib, args.modes, bare=True)
            drop_tree(large)

        def memory():
            drop_tree(small)
            bench.memory()
        runs = {
            "small": lambda: bench.first_copy(small, "%s files of 1-16 KiB in %d directories" % (
                "{:,}".format(args.small_files), max(1, args.small_files // 100)), args.modes, rsync=True),
            "large": large_files,
            "incremental": lambda: bench.incremental(small),
            "relay": lambda: bench.relay_pass(small),
            "sync": lambda: bench.relay_sync(small),
            "delta": bench.delta,
            "delta256": bench.delta_large,
            "headers": lambda: bench.text_tree("headers", "/usr/include"),
            "docs": lambda: bench.text_tree("docs", "/usr/share/doc"),
            "scale": lambda: bench.scale(small),
            "mirror": bench.mirror,
            "memory": memory,
            "chunks": lambda: (bench.compression_chunks("headers", "/usr/include"),
                               bench.compression_chunks("docs", "/usr/share/doc")),
            "bwlimit": lambda: bench.bwlimit(work),
        }
        took = {}
        for name in SCENARIOS:
            if name in only:
                t0 = time.perf_counter()
                runs[name]()
                took[name] = time.perf_counter() - t0
        print("seconds per scenario, with its data: " + ", ".join("%s %.0f" % kv for kv in took.items()))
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
