"""Sparse memory model and memory map: the 2 MiB memory-map report, the
memory summary of late boot, and a 4 GiB machine whose PCI hole leaves
sections absent."""
import re

from suites import Check, contains, matches, absent, Suite, LOG, END_OF_BOOT

MEMORY_LINE = re.compile(
    r"^\[ *\d+\.\d{6}\] Memory: (\d+)K/(\d+)K available \((\d+)K kernel code, (\d+)K rwdata, "
    r"(\d+)K rodata, (\d+)K init, (\d+)K bss, (\d+)K reserved, (\d+)K cma-reserved\)$", re.M)


def memory_summary(mem_kib):
    def fn(out, _):
        m = MEMORY_LINE.search(out)
        if not m:
            return False, "no memory summary line"
        avail, total, code, rw, ro, init, bss, reserved, cma = map(int, m.groups())
        if not 0 < avail <= total:
            return False, "available %dK not in (0, total %dK]" % (avail, total)
        if total > mem_kib or total < mem_kib * 9 // 10:
            return False, "total %dK does not match %dK of RAM" % (total, mem_kib)
        if not (code > 0 and rw > 0 and ro > 0 and init > 0 and bss > 0):
            return False, "an image section has size 0"
        if cma != 0 or reserved >= total:
            return False, "reserved %dK / cma %dK out of range" % (reserved, cma)
        return True, ""
    return Check("memory summary line with sane numbers", fn)


# One run of 2 MiB blocks per node: [virtual range] PMD -> [backing] on node 0.
VMEMMAP_RUN = LOG + r" \[ffffea0000000000-ffffea[0-9a-f]{10}\] PMD -> \[[0-9a-fx(){}_a-z]+-[0-9a-fx(){}_a-z]+\] on node 0$"


def unavailable_in_hole(out, _):
    # The frames between the end of low RAM and 4 GiB lie in absent sections:
    # only the tail of the last present section is counted, never the hole.
    m = re.search(r"On node 0, zone Normal: (\d+) pages in unavailable ranges", out)
    if not m:
        return False, "no unavailable-range line for the Normal zone"
    n = int(m.group(1))
    return n < 32768, "%d unavailable pages: the hole's sections have a memory map" % n


EXTRA_CHECKS = {
    "boot": [memory_summary(512 * 1024)],
    "mem-128M": [memory_summary(128 * 1024)],
    "mem-limit": [memory_summary(64 * 1024)],
    "mem-4G": [
        memory_summary(4 * 1024 * 1024),
        Check("sections in the PCI hole are absent", unavailable_in_hole),
    ],
}

EXTRA_SUITES = [
    Suite("sparse-4G", "earlyprintk=serial,ttyS0,115200 panic=-1 ignore_loglevel movablecore=256M mminit_loglevel=4", [
        matches("memory-map report of 2 MiB blocks", VMEMMAP_RUN),
        # All three would be printed while the memory map is built, before
        # the zones are listed.
        absent("no memory-map allocation failed", "memory map backing failed", "Zone ranges:\n"),
        absent("no usage records failed", "usemap allocation failed", "Zone ranges:\n"),
        absent("no off-node descriptors", "potential offnode page_structs", "Zone ranges:\n"),
        Check("sections in the PCI hole are absent", unavailable_in_hole),
        contains("clear final panic", END_OF_BOOT),
    ], mem="4G"),
]
