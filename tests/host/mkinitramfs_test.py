#!/usr/bin/env python3
"""scripts/mkinitramfs.sh, read back with a newc parser of our own.

    mkinitramfs_test.py SCRIPT
"""
import gzip
import os
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = ""


def parse_newc(data):
    """Entries of a newc archive as a list of dicts, up to the trailer."""
    entries = []
    at = 0
    while True:
        hdr = data[at:at + 110]
        if len(hdr) < 110:
            raise AssertionError(f"archive ends inside a header at {at}")
        if hdr[:6] != b"070701":
            raise AssertionError(f"bad magic {hdr[:6]!r} at {at}")
        f = [int(hdr[6 + 8 * i:14 + 8 * i], 16) for i in range(13)]
        ino, mode, uid, gid, nlink, mtime, size, _, _, _, _, namesize, _ = f
        name = data[at + 110:at + 110 + namesize - 1].decode()
        if data[at + 110 + namesize - 1] != 0:
            raise AssertionError(f"name of {name!r} is not NUL-terminated")
        at = (at + 110 + namesize + 3) & ~3
        body = data[at:at + size]
        at = (at + size + 3) & ~3
        if name == "TRAILER!!!":
            return entries
        entries.append(dict(name=name, mode=mode, uid=uid, gid=gid, mtime=mtime, body=body))


class MkInitramfs(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.tmp.name, "root")
        os.makedirs(os.path.join(self.root, "sbin"))
        os.makedirs(os.path.join(self.root, "etc", "deep"))
        with open(os.path.join(self.root, "sbin", "init"), "wb") as f:
            f.write(b"\x7fELF-odd-length")
        os.chmod(os.path.join(self.root, "sbin", "init"), 0o755)
        with open(os.path.join(self.root, "etc", "deep", "empty"), "wb"):
            pass
        os.chmod(os.path.join(self.root, "etc", "deep", "empty"), 0o644)
        os.chmod(os.path.join(self.root, "sbin"), 0o755)
        os.chmod(os.path.join(self.root, "etc", "deep"), 0o700)
        os.symlink("sbin/init", os.path.join(self.root, "init"))
        os.utime(os.path.join(self.root, "sbin", "init"), (1000000000, 1000000000))

    def tearDown(self):
        self.tmp.cleanup()

    def pack(self, out_name):
        out = os.path.join(self.tmp.name, out_name)
        subprocess.run([SCRIPT, self.root, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    def test_entries_keep_type_mode_and_content_owned_by_root(self):
        entries = {e["name"]: e for e in parse_newc(self.pack("a.cpio"))}
        want = [
            # name, file type, permission bits, body
            ("sbin", stat.S_IFDIR, 0o755, b""),
            ("sbin/init", stat.S_IFREG, 0o755, b"\x7fELF-odd-length"),
            ("etc/deep", stat.S_IFDIR, 0o700, b""),
            ("etc/deep/empty", stat.S_IFREG, 0o644, b""),
            ("init", stat.S_IFLNK, 0o777, b"sbin/init"),
        ]
        self.assertEqual(sorted(entries), sorted(["sbin", "sbin/init", "etc", "etc/deep",
                                                  "etc/deep/empty", "init"]),
                         "the archive's names are not the tree's, relative to its root")
        for name, ftype, perm, body in want:
            e = entries[name]
            self.assertEqual(stat.S_IFMT(e["mode"]), ftype, f"{name}: wrong file type")
            if ftype != stat.S_IFLNK:
                self.assertEqual(stat.S_IMODE(e["mode"]), perm, f"{name}: permissions lost")
            self.assertEqual(e["body"], body, f"{name}: wrong content")
            self.assertEqual((e["uid"], e["gid"]), (0, 0), f"{name}: not owned by root")
        self.assertEqual(entries["sbin/init"]["mtime"], 1000000000, "modification time lost")

    def test_directories_come_before_their_contents(self):
        names = [e["name"] for e in parse_newc(self.pack("a.cpio"))]
        for i, name in enumerate(names):
            parent = os.path.dirname(name)
            if parent:
                self.assertIn(parent, names[:i], f"{name} comes before its directory")

    def test_same_tree_gives_same_archive_and_gz_holds_it(self):
        plain = self.pack("a.cpio")
        self.assertEqual(self.pack("b.cpio"), plain, "packing twice differs")
        self.assertEqual(gzip.decompress(self.pack("a.cpio.gz")), plain,
                         "the .gz output is not the compressed archive")

    def test_missing_source_is_refused_and_writes_nothing(self):
        out = os.path.join(self.tmp.name, "x.cpio")
        run = subprocess.run([SCRIPT, os.path.join(self.tmp.name, "nope"), out],
                             capture_output=True, text=True)
        self.assertNotEqual(run.returncode, 0, "a missing source directory was accepted")
        self.assertFalse(os.path.exists(out), "an archive was written for a missing source")


if __name__ == "__main__":
    SCRIPT = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
