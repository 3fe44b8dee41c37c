#!/usr/bin/env python3
"""The encrypted transports against their baselines, in one run, on the
same datasets as bench.py (four large incompressible files, 20,000 small
files):

- TLS: `tarnwell --tls` against plain TCP to the same kind of server, and
  against a tar pipe through socat's OPENSSL address on both ends (the same
  certificates, one stream; bench.SocatTlsPipe).
- SSH: `tarnwell user@127.0.0.1:dst` through a private sshd on a loopback
  port, against a `tar -cf - | ssh | tar -xf -` pipe through the same sshd.

Every run's result is compared with its source. Run as root (the private
sshd needs it): bench/transport_bench.py [--runs N] [--large-size-mib M].
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the datasets and helpers)

SSHD = "/usr/sbin/sshd"
PIPE = "tar, socat OPENSSL, tar"


def run(cmd, cwd=None, env=None):
    t0 = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    dt = time.monotonic() - t0
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(cmd), p.returncode, p.stderr[-2000:]))
    return dt


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    """A CA, a server certificate for IP 127.0.0.1 and a client certificate."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=bench ca", cwd=d)
    for name, ext in (("server", "subjectAltName=IP:127.0.0.1"), ("client", "extendedKeyUsage=clientAuth")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=bench " + name, cwd=d)
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext", cwd=d)


class Sshd:
    """A private sshd on a free loopback port, and an ssh wrapper for it."""

    def __init__(self, work, programs):
        self.dir = os.path.join(work, "sshd")
        os.makedirs(self.dir)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for key in ("host", "user"):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(self.dir, key)],
                           check=True)
        shutil.copy(os.path.join(self.dir, "user.pub"), os.path.join(self.dir, "authorized_keys"))
        remote_bin = os.path.join(self.dir, "bin")
        os.makedirs(remote_bin)
        os.symlink(os.path.join(programs, "tarnwell-server"), os.path.join(remote_bin, "tarnwell-server"))
        self.port = bench.free_port()
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write("Port %d\nListenAddress 127.0.0.1\nHostKey %s/host\nPidFile none\nAuthorizedKeysFile %s/authorized_keys\n"
                    "PermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\nLogLevel ERROR\n"
                    "SetEnv PATH=%s:/usr/bin:/bin\n" % (self.port, self.dir, self.dir, remote_bin))
        with open(os.path.join(self.dir, "known_hosts"), "w") as f:
            f.write("[127.0.0.1]:%d %s" % (self.port, open(os.path.join(self.dir, "host.pub")).read()))
        with open(os.path.join(self.dir, "ssh_config"), "w") as f:
            f.write("Host 127.0.0.1\n  Port %d\n  IdentityFile %s/user\n  UserKnownHostsFile %s/known_hosts\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n  ControlPath none\n"
                    % (self.port, self.dir, self.dir))
        self.path_dir = os.path.join(self.dir, "path")
        os.makedirs(self.path_dir)
        wrapper = os.path.join(self.path_dir, "ssh")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/ssh -F %s/ssh_config \"$@\"\n" % self.dir)
        os.chmod(wrapper, 0o755)
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", os.path.join(self.dir, "sshd_config")],
                                     stderr=subprocess.DEVNULL)
        if not bench.wait_port(self.port):
            raise RuntimeError("the private sshd did not start")
        self.env = dict(os.environ, PATH=self.path_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def timed(label, rounds, prepare, go, check):
    times = []
    for _ in range(rounds):
        prepare()
        subprocess.run(["sync"])
        times.append(go())
        check()
    return label, times


def report(title, rows, baseline):
    base = statistics.median(dict(rows)[baseline])
    print("\n%s" % title)
    print("| variant | median | min | max | ratio |")
    print("|---|---|---|---|---|")
    for label, times in rows:
        med = statistics.median(times)
        print("| %s | %.3f s | %.3f | %.3f | %.2fx |" % (label, med, min(times), max(times), med / base))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--large-size-mib", type=int, default=512)
    ap.add_argument("--programs", default=os.path.join(bench.ROOT, "build"))
    ap.add_argument("--only", choices=["tls", "ssh"], action="append")
    args = ap.parse_args()
    client = os.path.join(args.programs, "tarnwell")
    server = os.path.join(args.programs, "tarnwell-server")
    work = tempfile.mkdtemp(prefix="tarnwell-transport-bench-")
    sshd = None
    servers = []
    pipes = []
    try:
        datasets = {"large": os.path.join(work, "large"), "small": os.path.join(work, "small")}
        bench.make_large_files(datasets["large"], size=args.large_size_mib * bench.MiB)
        bench.make_small_tree(datasets["small"])
        recv = os.path.join(work, "recv")
        os.makedirs(recv)
        wanted = args.only or ["tls", "ssh"]

        if "tls" in wanted:
            certs = os.path.join(work, "certs")
            os.makedirs(certs)
            make_certs(certs)
            plain_port, tls_port = bench.free_port(), bench.free_port()
            for port, extra in ((plain_port, []), (tls_port, ["--tls", "--cert", certs + "/server.pem", "--key",
                                                             certs + "/server.key", "--ca", certs + "/ca.pem"])):
                servers.append(subprocess.Popen([server, "-p", str(port), "--root", recv] + extra, cwd=recv,
                                                stderr=subprocess.DEVNULL))
                if not bench.wait_port(port):
                    raise RuntimeError("server did not start")
            pipe = None
            if bench.SocatTlsPipe.available():
                pipe = bench.SocatTlsPipe(os.path.join(work, "socat-dst"), certs, os.path.join(work, "socat.log"))
                pipes.append(pipe)
            else:
                print("socat is not installed (scripts/install-deps-bench installs it): its pipe is skipped")
            tls_flags = ["--tls", "--cert", certs + "/client.pem", "--key", certs + "/client.key", "--ca",
                         certs + "/ca.pem"]
            for name, src in datasets.items():
                dest = os.path.join(recv, "t")
                landing = dest + src

                def fresh():
                    bench.drop_tree(dest)

                def check(src=src, landing=landing):
                    if not bench.trees_equal(src, landing):
                        raise RuntimeError("copy differs from %s" % src)
                rows = [
                    timed("plain TCP (baseline)", args.runs, fresh,
                          lambda src=src: run([client, "--server-port", str(plain_port), src, "t"]), check),
                    timed("--tls", args.runs, fresh,
                          lambda src=src: run([client, "--server-port", str(tls_port)] + tls_flags + [src, "t"]), check),
                ]
                if pipe:
                    rows.append(timed(PIPE, args.runs, lambda: (bench.drop_tree(pipe.dest), os.makedirs(pipe.dest)),
                                      lambda src=src: run(pipe.send_command(src)),
                                      lambda src=src: bench.trees_equal(src, pipe.dest)[0] or (_ for _ in ()).throw(
                                          RuntimeError("socat copy differs"))))
                report("TLS, %s files" % name, rows, "plain TCP (baseline)")
                if pipe:
                    report("TLS, %s files, against the socat pipe" % name, rows, PIPE)

        if "ssh" in wanted:
            sshd = Sshd(work, args.programs)
            for name, src in datasets.items():
                dest = os.path.join(recv, "s")
                landing_tw = dest + src
                landing_tar = os.path.join(recv, "tar")

                def fresh():
                    bench.drop_tree(dest)
                    bench.drop_tree(landing_tar)
                    os.makedirs(landing_tar)

                rows = [
                    timed("tar | ssh | tar (baseline)", args.runs, fresh,
                          lambda src=src: run(["sh", "-c", "tar -cf - -C '%s' . | ssh 127.0.0.1 'tar -xf - -C %s'"
                                               % (src, landing_tar)], env=sshd.env),
                          lambda src=src: bench.trees_equal(src, landing_tar) or (_ for _ in ()).throw(
                              RuntimeError("tar copy differs"))),
                    timed("tarnwell over ssh", args.runs, fresh,
                          lambda src=src: run([client, src, "127.0.0.1:" + dest], env=sshd.env),
                          lambda src=src, l=landing_tw: bench.trees_equal(src, l) or (_ for _ in ()).throw(
                              RuntimeError("tarnwell copy differs"))),
                ]
                report("SSH, %s files" % name, rows, "tar | ssh | tar (baseline)")
    finally:
        for p in servers:
            p.send_signal(signal.SIGTERM)
            p.wait()
        for p in pipes:
            p.stop()
        if sshd:
            sshd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
