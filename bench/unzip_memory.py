"""What a hostile archive can make unzip cost: memory and time.

    python bench/unzip_memory.py [--gib N]

Each case is an archive written by hand into a temporary storage root:
members that declare a kilobyte and inflate to N GiB (2 by default) of
zeros with deflate, bzip2 and LZMA, an LZMA member asking for a 4 GiB
dictionary, one extracted with the largest dictionary allowed by default, a
central directory of a million entries, a thousand names each 2,000 levels
deep, ten thousand entries that share one 8 MiB stream of empty deflate
blocks (each declares nothing), and a legitimate
256 MiB member extracted for real; then two archives that extract on as
many threads as the CPUs (QUOP_UNZIP_THREADS unset, the task called
outside a worker): bench/unzip_speed.py's, and eight LZMA members each
needing a 32 MiB dictionary, whose decoders together stay within
QUOP_UNZIP_MAX_LZMA_DICTIONARY. Each runs in a fresh interpreter with
the default limits: the child warms up with a small unzip, resets its peak
resident set size (Linux: /proc/self/clear_refs) and reports the peak's
growth over the resident size before the case, the time it took and how
the task ended. The target is at most 64 MiB of growth for every case.
"""
import argparse
import bz2
import json
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import unzip_speed

ROOT = Path(__file__).resolve().parent.parent
CHUNK = 1 << 24
LOCAL = struct.Struct("<4sHHHHHIIIHH")
CENTRAL = struct.Struct("<4sHHHHHHIIIHHHHHII")
END = struct.Struct("<4sHHHHIIH")
END64 = struct.Struct("<4sQHHIIQQQQ")
LOCATOR = struct.Struct("<4sIQI")
# lc=3, lp=0, pb=2: the usual LZMA model.
LZMA_MODEL = (2 * 5 + 0) * 9 + 3


def compressed_zeros(compressor, size, flush):
    zeros = bytes(CHUNK)
    for _ in range(size // CHUNK):
        data = compressor(zeros)
        if data:
            yield data
    yield flush()


def deflate(size):
    z = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    return compressed_zeros(z.compress, size, z.flush)


def bzip2(size):
    b = bz2.BZ2Compressor(9)
    return compressed_zeros(b.compress, size, b.flush)


def lzma_member(size, dictionary):
    yield struct.pack("<BBH", 9, 4, 5) + struct.pack("<BI", LZMA_MODEL, dictionary)
    x = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 20, "lc": 3, "lp": 0, "pb": 2, "preset": 1}])
    yield from compressed_zeros(x.compress, size, x.flush)


def write_member_archive(path, method, chunks, declared, crc=0):
    """One member "zeros.bin" whose headers declare `declared` bytes, whatever it holds."""
    write_members(path, method, [("zeros.bin", chunks, declared, crc)])


def write_members(path, method, members):
    """Members (name, chunks of their data, declared size, CRC), each with its own records."""
    with open(path, "wb") as out:
        entries = []
        for name, chunks, declared, crc in members:
            name = name.encode()
            offset = out.tell()
            out.write(LOCAL.pack(b"PK\x03\x04", 20, 0, method, 0, 0x21, crc, 0, declared, len(name), 0) + name)
            size = 0
            for data in chunks:
                out.write(data)
                size += len(data)
            end = out.tell()
            out.seek(offset + 18)
            out.write(struct.pack("<I", size))
            out.seek(end)
            entries.append(CENTRAL.pack(b"PK\x01\x02", 20, 20, 0, method, 0, 0x21, crc, size, declared,
                                        len(name), 0, 0, 0, 0, 0, offset) + name)
        start = out.tell()
        out.write(b"".join(entries))
        end = out.tell()
        out.write(END.pack(b"PK\x05\x06", 0, 0, len(entries), len(entries), end - start, start, 0))


def write_lzma_members(path, count=8, size=1 << 25):
    """`count` LZMA members of `size` zeros, each needing a dictionary of `size` bytes."""
    crc = zlib.crc32(bytes(size))
    write_members(path, 14, [(f"{n}.bin", lzma_member(size, size), size, crc) for n in range(count)])


def write_million_entries(path, count=1_000_000):
    """A central directory of `count` empty stored members, with a ZIP64 end record."""
    with open(path, "wb") as out:
        out.write(LOCAL.pack(b"PK\x03\x04", 20, 0, 0, 0, 0x21, 0, 0, 0, 1, 0) + b"a")
        start = out.tell()
        block = []
        for i in range(count):
            name = b"%07d" % i
            block.append(CENTRAL.pack(b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, 0, 0, 0, len(name),
                                      0, 0, 0, 0, 0, 0) + name)
            if len(block) == 10_000:
                out.write(b"".join(block))
                block = []
        out.write(b"".join(block))
        end = out.tell()
        out.write(END64.pack(b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, end - start, start))
        out.write(LOCATOR.pack(b"PK\x06\x07", 0, end, 1))
        out.write(END.pack(b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0))


def write_empty_members(path, count):
    """`count` empty stored members, each with its own local record."""
    with open(path, "wb") as out:
        offsets = []
        for i in range(count):
            offsets.append(out.tell())
            name = b"%07d" % i
            out.write(LOCAL.pack(b"PK\x03\x04", 20, 0, 0, 0, 0x21, 0, 0, 0, len(name), 0) + name)
        start = out.tell()
        for i, offset in enumerate(offsets):
            name = b"%07d" % i
            out.write(CENTRAL.pack(b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, 0, 0, 0, len(name),
                                   0, 0, 0, 0, 0, offset) + name)
        end = out.tell()
        out.write(END.pack(b"PK\x05\x06", 0, 0, count, count, end - start, start, 0))


def write_deep_names(path, count=1000, depth=2000):
    """`count` empty members, each at the end of its own `depth`-level path, and one twice.

    Every folder of every path is a distinct string of up to 2 * depth
    characters: a plan that kept them all would hold count * depth**2 bytes.
    The repeated last member gets the archive refused once the plan is made.
    """
    folders = "/".join(["d"] * depth)
    names = [f"{i}/{folders}/x".encode() for i in range(count)] + [b"0/" + folders.encode() + b"/x"]
    with open(path, "wb") as out:
        out.write(LOCAL.pack(b"PK\x03\x04", 20, 0, 0, 0, 0x21, 0, 0, 0, 1, 0) + b"a")
        start = out.tell()
        for name in names:
            out.write(CENTRAL.pack(b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, 0, 0, 0, len(name),
                                   0, 0, 0, 0, 0, 0) + name)
        end = out.tell()
        out.write(END.pack(b"PK\x05\x06", 0, 0, len(names), len(names), end - start, start, 0))


def write_shared_data(path, count=10_000, size=8 << 20):
    """`count` central entries, each declaring 0 bytes, all pointing at one deflate stream of
    `size` bytes of empty blocks: every size check passes, yet each entry inflates the stream."""
    stream = b"\x00\x00\x00\xff\xff" * (size // 5) + b"\x03\x00"
    with open(path, "wb") as out:
        out.write(LOCAL.pack(b"PK\x03\x04", 20, 0, 8, 0, 0x21, 0, len(stream), 0, 1, 0) + b"a")
        out.write(stream)
        start = out.tell()
        for i in range(count):
            name = b"%05d" % i
            out.write(CENTRAL.pack(b"PK\x01\x02", 20, 20, 0, 8, 0, 0x21, 0, len(stream), 0, len(name),
                                   0, 0, 0, 0, 0, 0) + name)
        end = out.tell()
        out.write(END.pack(b"PK\x05\x06", 0, 0, count, count, end - start, start, 0))


def cases(gib):
    size = gib << 30
    legit = 256 << 20
    legit_crc = 0
    zeros = bytes(CHUNK)
    for _ in range(legit // CHUNK):
        legit_crc = zlib.crc32(zeros, legit_crc)
    return {
        f"deflate, 1 KB declared, {gib} GiB of zeros": lambda p: write_member_archive(p, 8, deflate(size), 1000),
        f"bzip2, 1 KB declared, {gib} GiB of zeros": lambda p: write_member_archive(p, 12, bzip2(size), 1000),
        f"LZMA, 1 KB declared, {gib} GiB of zeros": lambda p: write_member_archive(
            p, 14, lzma_member(size, 1 << 20), 1000),
        "LZMA, 256 MiB declared, 4 GiB dictionary": lambda p: write_member_archive(
            p, 14, lzma_member(legit, 0xFFFFFFFF), legit),
        "LZMA, 256 MiB extracted, 32 MiB dictionary": lambda p: write_member_archive(
            p, 14, lzma_member(legit, 1 << 25), legit, legit_crc),
        "central directory of 1,000,000 entries": write_million_entries,
        "10,000 empty members (the limit), extracted": lambda p: write_empty_members(p, 10_000),
        "1,000 names of 2,000 levels, one twice": write_deep_names,
        "10,000 entries sharing one 8 MiB stream": write_shared_data,
        "legitimate 256 MiB of zeros, deflate": lambda p: write_member_archive(
            p, 8, deflate(legit), legit, legit_crc),
        # On as many threads as the CPUs: what each thread holds.
        "40 members of 3.9 MiB (bench/unzip_speed.py)": unzip_speed.write_archive,
        "8 LZMA members of 32 MiB, 32 MiB dictionaries": write_lzma_members,
    }


CHILD = r"""
import json, os, sys, time, zipfile
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
from django.conf import settings
settings.configure(INSTALLED_APPS=[], QUOP_STORAGE_ROOT=sys.argv[2], OWNERS_FOLDER=sys.argv[2] + ".owners",
                   QUOP_UNZIP_MAX_BYTES=1 << 30,
                   QUOP_UNZIP_MAX_MEMBERS=10_000, QUOP_UNZIP_MAX_LZMA_DICTIONARY=1 << 25,
                   QUOP_UNZIP_MAX_FOLDERS=20_000, QUOP_UNZIP_MAX_NAME_BYTES=1 << 22)
from quop.files.tasks import unzip
from project_helpers import member, write_zip

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

write_zip(os.path.join(sys.argv[2], "warm.zip"), [member("a.txt", b"a" * 100_000)])
unzip("warm.zip")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
idle = rss("VmRSS")
started = time.monotonic()
try:
    unzip(sys.argv[3], "out")
    outcome = "extracted"
except Exception as error:
    outcome = f"{type(error).__name__}: {str(error)[:90]}"
print(json.dumps({"growth": rss("VmHWM") - idle, "seconds": time.monotonic() - started, "outcome": outcome}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--gib", type=int, default=2, help="GiB of zeros in the inflating members")
    options = parser.parse_args()
    rows = []
    for title, write in cases(options.gib).items():
        with tempfile.TemporaryDirectory() as root:
            write(os.path.join(root, "case.zip"))
            size = os.path.getsize(os.path.join(root, "case.zip"))
            child = subprocess.run([sys.executable, "-c", CHILD, str(ROOT), root, "case.zip"],
                                   capture_output=True, text=True, timeout=600)
            if child.returncode:
                sys.exit(f"{title}: the child failed\n{child.stderr}")
            rows.append((title, size, json.loads(child.stdout.splitlines()[-1])))
            print(".", end="", file=sys.stderr, flush=True)
    print(file=sys.stderr)
    print(f"{'case':44} {'archive':>11} {'memory growth':>14} {'time':>8}  outcome")
    for title, size, figures in rows:
        print(f"{title:44} {size:>11,} {figures['growth'] / (1 << 20):>10.1f} MiB "
              f"{figures['seconds']:>7.2f}s  {figures['outcome']}")
    worst = max(figures["growth"] for _, _, figures in rows)
    print(f"largest growth: {worst / (1 << 20):.1f} MiB (target: at most 64 MiB)")


if __name__ == "__main__":
    main()
