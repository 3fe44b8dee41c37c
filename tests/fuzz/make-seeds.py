#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target under tests/fuzz/corpus/.

Each seed is a small, valid input that reaches deep into its target: whole
handshakes followed by records, batches, checks with deltas and manifests,
laid out exactly as the client writes them (little-endian, strings and
buffers framed by an 8-byte length). The fixtures the targets plant (file
names, sizes, mtimes, contents) are mirrored here, so a CHECK meets the copy
it expects. Run it again after changing a target's input layout; the output
is deterministic.
"""

import hashlib
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

OK, ERROR, FINISHED, NEXT, CHUNK, MANIFEST, CHECK, SIG, DELTA, _, _, BATCH = range(12)


def i32(v):
    return struct.pack("<i", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def i64(v):
    return struct.pack("<q", v)


def s(b):
    if isinstance(b, str):
        b = b.encode()
    return u64(len(b)) + b


def pattern(size, seed):
    """The fixture bytes of tests/fuzz/fuzz_support.hpp's pattern()."""
    out = bytearray(size)
    x = seed
    for i in range(size):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = x >> 24
    return bytes(out)


def adler32(b):
    a, c = 1, 0
    for x in b:
        a = (a + x) % 65521
        c = (c + a) % 65521
    return (c << 16) | a


P1, P2, P3, P4, P5 = 2654435761, 2246822519, 3266489917, 668265263, 374761393
M = 0xFFFFFFFF


def rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & M


def xxh32(b, seed=0):
    n = len(b)
    i = 0
    if n >= 16:
        v = [(seed + P1 + P2) & M, (seed + P2) & M, seed, (seed - P1) & M]
        while i + 16 <= n:
            for k in range(4):
                lane = struct.unpack_from("<I", b, i + 4 * k)[0]
                v[k] = (rotl((v[k] + lane * P2) & M, 13) * P1) & M
            i += 16
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M
    else:
        h = (seed + P5) & M
    h = (h + n) & M
    while i + 4 <= n:
        h = (rotl((h + struct.unpack_from("<I", b, i)[0] * P3) & M, 17) * P4) & M
        i += 4
    while i < n:
        h = (rotl((h + b[i] * P5) & M, 11) * P1) & M
        i += 1
    h ^= h >> 15
    h = (h * P2) & M
    h ^= h >> 13
    h = (h * P3) & M
    h ^= h >> 16
    return h


def signature(data, bs):
    blocks = [data[i:i + bs] for i in range(0, len(data), bs)]
    out = u64(len(data)) + u32(bs) + u32(len(blocks))
    for blk in blocks:
        out += u32(adler32(blk)) + u32(xxh32(blk))
    return out


def zstd_frame(data):
    """A zstd frame of data: compressed by the zstd command where it is
    installed, else one raw block (a valid frame all the same)."""
    try:
        return subprocess.run(["zstd", "-q", "-c", "-3", "--no-check"], input=data, stdout=subprocess.PIPE,
                              check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        assert len(data) < 256
        return u32(0xFD2FB528) + bytes([0x20, len(data)]) + struct.pack("<I", (len(data) << 3) | 1)[:3] + data


def handshake(dest="", save=1, threads=0, chunks=0, compress=0, meta=0, level=0, delete=0, incremental=0, delta=0,
              bs=512):
    return (s("1.3.0") + s("src") + s(dest) + i32(save) + i32(threads) + i32(chunks) + i32(compress) + i32(meta) +
            i32(level) + u64(10485760) + i32(0) + i32(delete) + i32(incremental) + i32(delta) + i32(bs) +
            u64(268435456))


def metadata(mode=0o100644, uid=0, gid=0, sec=12345, nsec=0):
    return u32(1) + u32(mode) + u32(uid) + u32(gid) + i64(sec) + i64(nsec)


def record_body(payload, meta=None, compress=False):
    out = meta if meta is not None else b""
    if compress:
        payload = zstd_frame(payload)
    return out + s(payload)


def next_record(path, payload, meta=None, compress=False):
    return i32(NEXT) + s(path) + record_body(payload, meta, compress)


def chunk_entry(path, payload, meta=None):
    return s(path) + (meta if meta is not None else b"") + s(payload)


def chunk(entries, compress=False):
    batch = b"".join(entries)
    if compress:
        batch = zstd_frame(batch)
    return i32(CHUNK) + s(batch)


def delta_bytes(new_size, instructions):
    out = u64(new_size) + u32(len(instructions))
    for ins in instructions:
        if ins[0] == "m":
            out += bytes([1]) + u32(ins[1]) + u32(ins[2]) + u32(ins[3])
        else:
            out += bytes([2]) + u32(len(ins[1])) + ins[1]
    return out


def check_with_delta(path, new_size, mtime, instructions, meta=None, compress=False):
    """A CHECK the server answers with a signature, replied to with a delta."""
    payload = delta_bytes(new_size, instructions)
    if compress:
        payload = zstd_frame(payload)
    return (i32(CHECK) + s(path) + u64(new_size) + i64(mtime) + i32(DELTA) + s(payload) +
            (meta if meta is not None else b""))


# The copies the server targets plant in their roots.
OLD = pattern(20000, 1)
NESTED = pattern(17000, 3)

# Grows old.bin by a literal tail: one match over all whole blocks, the rest literal.
OLD_GROWN = [("m", 0, 0, 19968), ("l", OLD[19968:] + b"appended tail")]
OLD_GROWN_SIZE = 20000 + len(b"appended tail")


def server_streams():
    """Connections for both server targets, without the store-options byte."""
    return {
        "next-plain": handshake() + next_record("a/b.txt", b"hello world") + next_record("c.txt", b"") +
        i32(FINISHED),
        "next-meta-zstd": handshake(compress=1, level=3, meta=1) +
        next_record("z/file.txt", b"compressible " * 20, metadata(), compress=True) +
        next_record("pic.jpg", b"\xff\xd8\xff raw", metadata(0o100600, 0, 0, 77, 5)) + i32(FINISHED),
        "chunk": handshake(chunks=1) +
        chunk([chunk_entry("x/1", b"one"), chunk_entry("x/2", b"two"), chunk_entry("y", b"")]) + i32(FINISHED),
        "chunk-meta-zstd": handshake(chunks=1, compress=1, level=3, meta=1) +
        chunk([chunk_entry("q/a.txt", b"aaaa" * 30, metadata()), chunk_entry("q/b.txt", b"b", u32(0))],
              compress=True) + i32(FINISHED),
        "check-delta": handshake(incremental=1, delta=1) + i32(CHECK) + s("small.txt") + u64(5) + i64(2000) +
        check_with_delta("old.bin", OLD_GROWN_SIZE, 1, OLD_GROWN) + i32(CHECK) + s("new.txt") + u64(3) + i64(7) +
        record_body(b"new") + i32(FINISHED),
        # Under the partial bit (offered on save_to_disk, then taken with the
        # mask) a delta ends with the rebuilt file's SHA-256.
        "check-delta-partial": handshake(save=0x74770001, incremental=1, delta=1) + u64(1 << 12) +
        check_with_delta("old.bin", OLD_GROWN_SIZE, 1, OLD_GROWN) + s(hashlib.sha256(OLD + b"appended tail").digest()) +
        i32(FINISHED),
        "batch": handshake(incremental=1 | 2, delta=1) + i32(BATCH) + i32(3) + s("small.txt") + u64(5) + i64(2000) +
        s("old.bin") + u64(OLD_GROWN_SIZE) + i64(5) + s("fresh.txt") + u64(4) + i64(9) +
        check_with_delta("old.bin", OLD_GROWN_SIZE, 5, OLD_GROWN) + next_record("fresh.txt", b"four") +
        i32(FINISHED),
        "threads-delete": handshake(threads=1, delete=1) + next_record("m/1", b"1") + next_record("m/2", b"22") +
        next_record("m/3", b"333") + i32(MANIFEST) + i32(4) + s("m/1") + s("m/2") + s("m/3") + s("old.bin") +
        i32(FINISHED),
    }


def store_only_streams():
    """Connections that only make sense where the store writes, with its
    fixture of links leading out of the root."""
    return {
        "escape": handshake() + next_record("out/evil", b"x") + next_record("out/d/inner", b"x") +
        next_record("out.txt", b"x") + next_record("hard.txt", b"replaced") + next_record("../up", b"x") +
        next_record("/abs/ok", b"x") + next_record("pipe", b"x") + next_record("dir/nested.bin", b"x") +
        i32(FINISHED),
        "dest-outside": handshake(dest="../outside") + next_record("f", b"x") + i32(FINISHED),
        "dest-link": handshake(dest="/out") + next_record("f", b"x") + i32(FINISHED),
        # The kernel would read "..\0" as "..".
        "dest-nul": handshake(dest=b"..\x00/..\x00/up") + next_record("f", b"x") + i32(FINISHED),
        # A pipelined batch: old.bin's signature comes in the answer and its
        # delta follows at once.
        "batch-pipelined": handshake(save=0x74770001, incremental=1 | 2, delta=1) + u64(1 | 1 << 9) + i32(BATCH) +
        i32(2) + u32(0) + s("old.bin") + u64(20004) + i64(5) + s("small.txt") + u64(5) + i64(2000) + i32(DELTA) +
        s(u64(20004) + u32(2) + bytes([1]) + u32(0) + u32(0) + u32(20000) + bytes([2]) + u32(4) + b"tail") + i32(FINISHED),
        "delta-zstd-meta": handshake(incremental=1, delta=1, compress=1, level=3, meta=1) +
        check_with_delta("dir/nested.bin", 17000, 99,
                         [("l", b"new head"), ("m", 0, 0, 16384), ("l", NESTED[16384:17000 - 8])], metadata(),
                         compress=True) + i32(FINISHED),
    }


def check_batch_seeds():
    items = [("small.txt", 5, 2000), ("neg", 3, -5), ("dir/b.bin", 100, 1), ("/dir/./sub//c", 0, 4000),
             ("lnk/b.bin", 100, 3000), ("lnk.txt", 5, 2000), ("pipe", 0, 0), ("emptydir", 0, 0), ("../x", 1, 1),
             ("dir/", 0, 0), ("missing", 1, 1)]
    batch = i32(BATCH) + i32(len(items)) + b"".join(s(p) + u64(n) + i64(t) for p, n, t in items)
    two = i32(BATCH) + i32(1) + s("small.txt") + u64(5) + i64(2000)
    return {
        "all-cases": bytes([0]) + batch,
        "all-cases-delta-walk": bytes([3]) + batch,
        "two-batches": bytes([1]) + two + two + i32(FINISHED),
        "bad-count": bytes([0]) + two + i32(BATCH) + i32(0),
        "cut-short": bytes([0]) + batch[:len(batch) - 5],
    }


def check_batch_client_seeds():
    # The client's files, in order: a.txt, big.bin, empty, photo.jpg.
    big = pattern(20000, 5)

    def head(answers):
        return i32(BATCH) + i32(4) + b"".join(i32(a) for a in answers)

    sig = signature(big, 512)
    return {
        "all-unchanged": bytes([0]) + head([OK, OK, OK, OK]),
        "whole": bytes([2 | 4]) + head([NEXT, NEXT, NEXT, NEXT]),
        # big.bin goes through CHECK; the server offers the signature of its copy.
        "delta-memory": bytes([1]) + head([OK, CHECK, NEXT, OK]) + i32(SIG) + s(sig),
        "delta-disk-meta": bytes([1 | 2 | 8]) + head([CHECK, CHECK, OK, NEXT]) + i32(NEXT) + i32(SIG) + s(sig),
        "delta-zstd": bytes([1 | 4]) + head([OK, CHECK, OK, OK]) + i32(SIG) + s(signature(big[:15000], 512)),
        "wrong-count": bytes([0]) + i32(BATCH) + i32(3) + i32(OK) * 3,
        # Pipelined: the signatures come inline, sized per file.
        "pipelined-delta": bytes([128 | 1]) + head([OK, SIG]) + s(sig) + i32(NEXT) + i32(OK),
        "pipelined-delta-disk-meta": bytes([128 | 1 | 2 | 8]) + head([NEXT, SIG]) + s(signature(big, 1024)) +
        i32(OK) + i32(NEXT),
        "pipelined-block-1": bytes([128 | 1]) + head([OK, SIG]) + s(u64(20000) + u32(1) + u32(0)) + i32(OK) * 2,
    }


def file_receive_seeds():
    return {
        "plain": bytes([0]) + s("a/b.txt") + s(b"hello"),
        "meta": bytes([1]) + s("m.txt") + metadata() + s(b"with metadata"),
        "zstd": bytes([2]) + s("c.txt") + s(zstd_frame(b"zzzz" * 40)) + s("skip.zst") + s(b"raw"),
        "meta-zstd": bytes([3]) + s("d.txt") + metadata(0o100755, 1, 1, -1, 999999999) + s(zstd_frame(b"d" * 100)),
    }


def chunk_deserialize_seeds():
    return {
        "plain": chunk_entry("a", b"1") + chunk_entry("dir/b", b"22") + chunk_entry("c", b""),
        "meta": chunk_entry("a", b"1", metadata()) + chunk_entry("b", b"2", u32(0)),
    }


def delta_seeds():
    old = pattern(256, 9)
    d1 = delta_bytes(40, [("m", 0, 0, 16), ("l", b"0123456789"), ("m", 3, 2, 14)])
    d2 = delta_bytes(0, [("l", b"")])
    return {
        "apply-mixed": struct.pack("<HH", 15, 256) + old + d1,
        "apply-empty": struct.pack("<HH", 0, 4) + b"abcd" + d2,
    }, {"mixed": d1, "empty": d2, "literal": delta_bytes(3, [("l", b"abc")])}


def signature_seeds():
    data = pattern(300, 11)
    return {"small": signature(data, 64), "one-block": signature(b"x" * 10, 16), "empty": u64(0) + u32(1) + u32(0)}


def roundtrip_seeds():
    text = b"".join(b"line %d of a changing file\n" % i for i in range(60))
    edited = text[:1000] + b"INSERTED" + text[1000:1500] + text[1600:]

    def script(ops):
        out = b""
        for op in ops:
            if op[0] == "c":
                out += bytes([0]) + struct.pack("<HH", op[1], op[2])
            else:
                out += bytes([1, len(op[1])]) + op[1]
        return out

    def seed(flags, bsel, old, tail):
        return bytes([flags, bsel]) + struct.pack("<H", len(old)) + old + tail

    ops = [("c", 0, 1000), ("i", b"INSERTED"), ("c", 1000, 500), ("c", 1600, len(text) - 1600), ("i", b"end")]
    rnd = pattern(3000, 13)
    return {
        "split-edited": seed(0, 7, text, edited),
        "script": seed(1, 31, text, script(ops)),
        "same": seed(2, 15, rnd, b""),
        "unrelated": seed(0, 0, rnd[:1000], rnd[1000:]),
    }


def entry_receive_seeds():
    # The leading byte: Tree, Links, HardLinks, metadata, write thread,
    # named temporaries, one component at a time, Sparse and Xattrs (bits 0
    # to 7).
    def entry(kind, path, meta=None, target=None):
        out = u32(kind) + s(path) + (meta if meta is not None else b"")
        return out + (s(target) if target is not None else b"")

    d, l, h = 1, 2, 3
    m = metadata(0o40750, 0, 0, 1234567)
    lm = metadata(0o120777, 0, 0, 7654321)
    tree = (entry(d, b"a") + entry(d, b"a/b/c") + entry(l, b"a/l", target=b"../mine") +
            entry(h, b"a/b/h", target=b"mine") + entry(l, b"a/l", target=b"other"))
    with_meta = (entry(d, b"a", m) + entry(d, b"a/b", m) + entry(l, b"a/l", lm, b"/etc/hostname") +
                 entry(h, b"h", m, b"./mine"))
    hostile = (entry(d, b"ln/x") + entry(l, b"ln/secret", target=b"x") + entry(h, b"h", target=b"../outside/secret") +
               entry(h, b"h", target=b"hl") + entry(h, b"h", target=b"planted") + entry(d, b".") +
               entry(d, b"hl") + entry(l, b"planted", target=b"ln/secret") + entry(d, b"a/../../outside/new"))
    def sparse(path, size, extents, data, meta=b""):
        out = entry(5, path, meta) + struct.pack("<QI", size, len(extents))
        return out + b"".join(struct.pack("<QQ", o, n) for o, n in extents) + data

    def attrs(path, pairs):
        return entry(6, path) + u32(len(pairs)) + b"".join(s(n) + s(v) for n, v in pairs)

    fm = metadata(0o100640, 0, 0, 1234567)
    sparse_files = (sparse(b"sp", 1 << 20, [(0, 4), (65536, 4)], b"headtail") + sparse(b"a/holes", 4096, [], b"") +
                    sparse(b"sp", 10, [(2, 3)], b"abc") + attrs(b"sp", [(b"user.a", b"1"), (b"user.b", b"")]) +
                    entry(d, b"a") + attrs(b"a", [(b"user.dir", b"x")]) + attrs(b"mine", []))
    hostile_extents = (sparse(b"sp", 10, [(8, 4)], b"abcd") + sparse(b"sp", 100, [(0, 10), (5, 10)], b"x" * 20) +
                       sparse(b"ln/secret", 4, [(0, 4)], b"over"))
    hostile_attrs = (attrs(b"hl", [(b"user.a", b"x")]) + attrs(b"ln", [(b"user.a", b"x")]) +
                     attrs(b"ln/secret", [(b"user.a", b"x")]) + attrs(b"planted", [(b"user." + b"n" * 251, b"v")]) +
                     entry(6, b"mine") + u32(1025))
    return {
        "sparse-attrs": bytes([0x87]) + sparse_files,
        "sparse-attrs-metadata-threaded": bytes([0x9F]) + sparse(b"sp", 1 << 20, [(4096, 8)], b"12345678", fm) +
        attrs(b"sp", [(b"user.a", b"1")]),
        "sparse-hostile": bytes([0x87]) + hostile_extents,
        "attrs-hostile": bytes([0x87]) + hostile_attrs,
        "sparse-not-agreed": bytes([0x07]) + sparse(b"sp", 10, [(2, 3)], b"abc"),
        "tree": bytes([0x07]) + tree,
        "tree-threaded-named": bytes([0x37]) + tree,
        "metadata": bytes([0x0F]) + with_meta,
        "metadata-walk": bytes([0x5F]) + with_meta,
        "hostile": bytes([0x07]) + hostile,
        "not-agreed": bytes([0x01]) + entry(l, b"l", target=b"x"),
        "unknown-kind": bytes([0x07]) + entry(9, b"k") + entry(d, b"after"),
    }


def filter_wire_seeds():
    def rule(kind, flags, pattern):
        return bytes([kind, flags]) + u32(len(pattern)) + pattern

    def form(rules, lo=0, hi=0):
        return u32(len(rules)) + b"".join(rules) + struct.pack("<QQ", lo, hi)

    return {
        "empty": form([]),
        "names": form([rule(0, 0, b"*.o"), rule(1, 0, b"*.c")]),
        "dirs-and-paths": form([rule(0, 1, b".git"), rule(0, 2, b"include/*.h"), rule(0, 0, b"docs/**/*.tmp"),
                                rule(1, 3, b"src")], 10, 1 << 20),
        "cut": form([rule(0, 0, b"*.o")])[:-3],
        "count-too-large": u32(1 << 20),
    }


def report_decode_seeds():
    def entry(kind, path, cause=b""):
        return bytes([kind]) + u32(len(path)) + path + u32(len(cause)) + cause

    def body(status, entries, unnamed_failures=0, unnamed_deletions=0):
        return struct.pack("<iI", status, len(entries)) + b"".join(entries) + struct.pack(
            "<QQ", unnamed_failures, unnamed_deletions)

    return {
        "ok-empty": body(0, []),
        "full-disk": body(1, [entry(0, b"src/f238", b"No space left on device")], 6995),
        "deletions": body(0, [entry(1, b"old"), entry(1, b"sub/older")], 0, 12),
        "not-deleted": body(1, [entry(2, b"keep", b"Operation not permitted"), entry(1, b"gone")]),
        "cut": body(1, [entry(0, b"a", b"b")])[:-9],
        "count-too-large": struct.pack("<iI", 1, 1 << 30),
    }


def write(target, seeds):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    # Inputs kept from fuzzing runs ("found-*") stay; only seeds are rewritten.
    for name in os.listdir(d):
        if not name.startswith("found-"):
            os.unlink(os.path.join(d, name))
    for name, data in seeds.items():
        assert len(data) <= 4096, (target, name, len(data))
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main():
    streams = server_streams()
    write("server_loop_fuzz", streams)
    store = dict(streams)
    store.update(store_only_streams())
    # The leading byte picks the store's ways; spread the seeds over them.
    write("server_store_fuzz", {name: bytes([i % 4]) + data for i, (name, data) in enumerate(sorted(store.items()))})
    write("check_batch_fuzz", check_batch_seeds())
    write("check_batch_client_fuzz", check_batch_client_seeds())
    write("file_receive_fuzz", file_receive_seeds())
    write("chunk_deserialize_fuzz", chunk_deserialize_seeds())
    apply, deltas = delta_seeds()
    write("delta_apply_fuzz", apply)
    write("delta_deserialize_fuzz", deltas)
    write("delta_signature_fuzz", signature_seeds())
    write("delta_roundtrip_fuzz", roundtrip_seeds())
    write("entry_receive_fuzz", entry_receive_seeds())
    write("filter_wire_fuzz", filter_wire_seeds())
    write("report_decode_fuzz", report_decode_seeds())
    return 0


if __name__ == "__main__":
    sys.exit(main())
