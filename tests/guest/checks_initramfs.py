"""The initramfs: archives built here, at test time, in the "newc" cpio
format (plain, compressed with every supported compressor, concatenated
and padded, and hostile ones), unpacked by the kernel and checked from
inside by the initramfs in-kernel test suites."""
import gzip
import bz2
import lzma
import os
import subprocess

from suites import Check, contains, absent, KtestSuite, END_OF_BOOT

_FAILED = "Initramfs unpacking failed: "


def _entry(name, mode, data=b"", ino=0, nlink=1, mtime=0, uid=0, gid=0, rdev=(0, 0),
           magic="070701", check=None, name_len=None):
    """One newc entry: header, NUL-terminated name, data, each padded to 4."""
    nm = name.encode() + b"\0"
    if check is None:
        check = sum(data) & 0xffffffff if magic == "070702" else 0
    fields = [ino, mode, uid, gid, nlink, mtime, len(data), 0, 0, rdev[0], rdev[1],
              len(nm) if name_len is None else name_len, check]
    hdr = (magic + "".join("%08X" % f for f in fields)).encode()
    out = hdr + nm
    out += b"\0" * (-len(out) % 4)
    out += data
    out += b"\0" * (-len(out) % 4)
    return out


def _trailer():
    return _entry("TRAILER!!!", 0)


def _archive(*entries):
    return b"".join(entries) + _trailer()


REG, DIR, LNK, CHR, BLK, FIFO = 0o100000, 0o040000, 0o120000, 0o020000, 0o060000, 0o010000


def _external(cmd, data):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True).stdout


_COMPRESSORS = {
    "gzip": lambda d: gzip.compress(d),
    "bzip2": lambda d: bz2.compress(d),
    # The compressors' default settings: dictionaries and chunks of
    # several MiB, more than one physically contiguous block.
    "lzma": lambda d: lzma.compress(d, format=lzma.FORMAT_ALONE),
    "xz": lambda d: lzma.compress(d, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC32),
    "lzo": lambda d: _external(["lzop", "-c"], d),
    "lz4": lambda d: _external(["lz4", "-l", "-c"], d),
    "zstd": lambda d: _external(["zstd", "-q", "-c"], d),
}


def _good_initrd():
    plain = _archive(
        _entry("ia", DIR | 0o750, mtime=1000000),
        _entry("ia/sub", DIR | 0o711, mtime=3000000),
        # Written after its directory: the directory's time must survive it.
        _entry("ia/sub/inner", REG | 0o600, b"inner\n", mtime=3500000),
        _entry("ia/plain", REG | 0o644, b"plain\n", mtime=2000000),
        _entry("ia/exec", REG | 0o4755, b"#!\n"),
        _entry("ia/empty", REG | 0o644),
        _entry("ia/sym", LNK | 0o777, b"plain", mtime=2500000),
        _entry("ia/cdev", CHR | 0o620, rdev=(4, 64)),
        _entry("ia/bdev", BLK | 0o660, rdev=(259, 0x12345), uid=12, gid=34),
        _entry("ia/fifo", FIFO | 0o640),
        # Hard links: the data come with the last name only.
        _entry("ia/h1", REG | 0o644, ino=77, nlink=2),
        _entry("ia/h2", REG | 0o644, b"linked\n", ino=77, nlink=2),
        # A later entry of the same name replaces the earlier one, even of another type.
        _entry("ia/replaced", DIR | 0o755),
        _entry("ia/replaced", REG | 0o644, b"second\n"),
    )
    parts = [plain]
    for fmt, compress in _COMPRESSORS.items():
        member = _archive(_entry("ia/" + fmt, REG | 0o644, (fmt + " member\n").encode()))
        parts.append(compress(member))
        parts.append(b"\0" * 4)
    # An uncompressed archive starts on a 4-byte boundary of the image.
    parts.append(b"\0" * (-len(b"".join(parts)) % 4))
    parts.append(_archive(_entry("ia/checked", REG | 0o644, b"with checksum\n", magic="070702")))
    parts.append(b"\0" * 512)  # padding between archives
    parts.append(_archive(_entry("ia/after-padding", REG | 0o644, b"after zeroes\n")))
    return b"".join(parts)


def _hostile_initrd():
    long_name = "hostile/" + "n" * 5000
    return b"".join([
        _archive(
            _entry("hostile", DIR | 0o755),
            _entry("hostile/first", REG | 0o644, b"kept\n"),
            _entry("../../escaped", REG | 0o644, b"dotdot\n"),
            _entry("/hostile/absolute", REG | 0o644, b"absolute\n"),
            # Longer than any name: skipped, and the next entry still found.
            _entry(long_name, REG | 0o644, b"x"),
            _entry("hostile/after-long-name", REG | 0o644, b"found\n"),
        ),
        # A header with a bad magic stops the rest.
        _entry("bogus", REG | 0o644, b"", magic="070799"),
        _archive(_entry("hostile/after-bad-magic", REG | 0o644, b"lost\n")),
    ])


def _truncated_initrd():
    good = gzip.compress(_archive(_entry("trunc", DIR | 0o755),
                                  _entry("trunc/first", REG | 0o644, b"whole\n")))
    cut = gzip.compress(_archive(_entry("trunc/cut", REG | 0o644, os.urandom(20000))))
    return good + cut[:len(cut) // 2]


def _writer(name, make):
    def build(build_dir):
        path = os.path.join(build_dir, "initramfs-test-%s.cpio" % name)
        with open(path, "wb") as f:
            f.write(make())
        return path
    return build


_CMD = "earlyprintk=serial,ttyS0,115200 panic=-1 ktest="

EXTRA_SUITES = [
    KtestSuite("initramfs", _CMD + "initramfs", ["initramfs"], [
        contains("the boot loader's archive is unpacked", "Trying to unpack rootfs image as initramfs...\n"),
        absent("every member unpacks", _FAILED, END_OF_BOOT),
        contains("boot completes after the tests", END_OF_BOOT),
    ], mem="256M", timeout=90, initrd=_writer("good", _good_initrd)),
    KtestSuite("initramfs-hostile", _CMD + "initramfs_hostile", ["initramfs_hostile"], [
        contains("a bad magic in the middle stops the archive", _FAILED + "no cpio magic\n"),
        contains("boot completes after the tests", END_OF_BOOT),
    ], mem="256M", timeout=90, initrd=_writer("hostile", _hostile_initrd)),
    KtestSuite("initramfs-truncated", _CMD + "initramfs_truncated", ["initramfs_truncated"], [
        contains("a compressed stream that ends early fails", _FAILED + "read error\n"),
        contains("boot completes after the tests", END_OF_BOOT),
    ], mem="256M", timeout=90, initrd=_writer("truncated", _truncated_initrd)),
]
