#!/usr/bin/env python3
"""Where the time goes: one run of each main benchmark case, with the client
and a dedicated listening server each under a profiler.

For every case it records, in the output directory:
- <case>.{client,server}.strace: `strace -c -f` syscall counts and times;
- <case>.{client,server}.stat: `perf stat` task clock, context switches and
  page faults (task clock against wall time says whether a side is busy);
- <case>.{client,server}.data: `perf record` CPU samples with call graphs,
  summarised into <case>.{client,server}.top (self time by symbol).
The three tools run in separate passes, so strace's heavy overhead does not
colour the perf figures. The datasets are the benchmark's (bench.py).

    bench/profile.py [--programs DIR] [--out DIR] [--tools strace,stat,record] [--cases a,b]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as B  # noqa: E402

PERF_EVENTS = "task-clock,context-switches,cpu-migrations,page-faults"


def tool_prefix(tool, out_base):
    if tool == "strace":
        return ["strace", "-c", "-f", "-o", out_base + ".strace"]
    if tool == "stat":
        return ["perf", "stat", "-e", PERF_EVENTS, "-o", out_base + ".stat", "--"]
    return ["perf", "record", "-q", "-F", "999", "--call-graph", "dwarf,8192", "-o", out_base + ".data", "--"]


def summarise_record(data, top):
    with open(top, "w") as f:
        subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", "dso,symbol", "--stdio",
                        "--percent-limit", "1", "-g", "none"], stdout=f, stderr=subprocess.DEVNULL)


def run_case(case, tool, out, work, server_cwd):
    name, flags, src, dest, prepare = case
    base = os.path.join(out, name)
    prepare()
    subprocess.run(["sync"])
    log = open(os.path.join(work, "server.log"), "ab")
    port = B.free_port()
    listener = None
    server = subprocess.Popen(tool_prefix(tool, base + ".server") + [B.SERVER, "-p", str(port)], cwd=server_cwd,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    try:
        if not B.wait_port(port, timeout=30):
            raise RuntimeError("server did not start")
        listener = B.find_descendant(server.pid, "tarnwell-server")
        t0 = time.perf_counter()
        rc = subprocess.run(tool_prefix(tool, base + ".client") + [B.CLIENT, "--server-port", str(port)] + flags +
                            [src, dest], cwd=work, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(work, "client.log"), "ab")).returncode
        wall = time.perf_counter() - t0
        if rc != 0:
            raise RuntimeError("%s: client exited %d" % (name, rc))
    finally:
        # Let the connection child finish its last writes before the listener goes.
        time.sleep(0.5)
        try:
            os.kill(listener if listener else server.pid, 15)
        except ProcessLookupError:
            pass
        server.wait(timeout=120)
        log.close()
    if tool == "record":
        for side in ("client", "server"):
            summarise_record(base + ".%s.data" % side, base + ".%s.top" % side)
    print("  %-22s %-7s %8.3f s" % (name, tool, wall), flush=True)


def seed_incremental(src, server_cwd, dest):
    """Gives the receiver the tree with the sender's mtimes, through a server
    of its own, outside any profile."""
    port = B.free_port()
    server = subprocess.Popen([B.SERVER, "-p", str(port)], cwd=server_cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        B.wait_port(port)
        subprocess.run([B.CLIENT, "--server-port", str(port), "-M", src, dest], check=True,
                       stdout=subprocess.DEVNULL)
        time.sleep(0.5)
    finally:
        server.terminate()
        server.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--programs", default=os.path.join(B.ROOT, "build"))
    ap.add_argument("--out", default="/tmp/tarnwell-profile")
    ap.add_argument("--tools", default="strace,stat,record")
    ap.add_argument("--cases", help="comma-separated case names (default all)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tarnwell-profile-")
    try:
        B.snapshot_binaries(work, args.programs)
        server_cwd = os.path.join(work, "server")
        os.makedirs(server_cwd)
        small = os.path.join(work, "small")
        large = os.path.join(work, "large")
        B.make_small_tree(small)
        B.make_large_files(large)
        old, new = B.make_delta_pair(work)
        dsrc = os.path.join(work, "delta-src")
        B.install_file(new, os.path.join(dsrc, "big.bin"), B.FIXED_MTIME + 86400)

        def fresh(dest):
            return lambda: B.drop_tree(os.path.join(server_cwd, dest))

        def old_copy():
            B.drop_tree(os.path.join(server_cwd, "delta"))
            B.install_file(old, os.path.join(B.server_copy(server_cwd, "delta", dsrc), "big.bin"), B.FIXED_MTIME)

        seed_incremental(small, server_cwd, "inc")
        cases = [
            ("small-plain", [], small, "dst", fresh("dst")),
            ("small-c", ["-c"], small, "dst", fresh("dst")),
            ("small-s", ["-s"], small, "dst", fresh("dst")),
            ("large-plain", [], large, "dst", fresh("dst")),
            ("large-c", ["-c"], large, "dst", fresh("dst")),
            ("large-s", ["-s"], large, "dst", fresh("dst")),
            ("incremental-unchanged", ["--incremental"], small, "inc", lambda: None),
            ("delta", ["--incremental", "--delta"], dsrc, "delta", old_copy),
            ("delta-full-copy", [], dsrc, "full48", fresh("full48")),
        ]
        if args.cases:
            want = set(args.cases.split(","))
            cases = [c for c in cases if c[0] in want]
        for tool in args.tools.split(","):
            for case in cases:
                run_case(case, tool, args.out, work, server_cwd)
        print("profiles in", args.out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
