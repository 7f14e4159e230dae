"""Node and zone sizing: the page counts the kernel reports must follow from
the RAM map it printed. The expected numbers are computed here from the
map in the same log (the user-defined map when "mem=" changed it), with the
kernel's own rules: page 0 and 640 KiB to 1 MiB are not RAM, partial pages
are dropped, DMA ends at 16 MiB and DMA32 at 4 GiB. Also the memory
auto-init options and the memory-init traces."""
import re

from suites import Check, contains, absent, matches, LOG, END_OF_BOOT

RAM_LINE = re.compile(r"\] (BIOS-e820|user): \[mem 0x([0-9a-f]+)-0x([0-9a-f]+)\] usable$", re.M)
TOTAL_PAGES = re.compile(r"Built \d+ zonelists, mobility grouping on\.  Total pages: (\d+)$", re.M)
MEMORY_TOTAL = re.compile(r"\] Memory: \d+K/(\d+)K available", re.M)
ZONE_LIMITS = (("DMA", 0x1000), ("DMA32", 0x100000), ("Normal", 1 << 52))


def ram_pfn_ranges(out):
    """RAM as page-frame ranges, from the last map the kernel listed."""
    lines = RAM_LINE.findall(out)
    source = "user" if any(s == "user" for s, _, _ in lines) else "BIOS-e820"
    ranges = []
    for s, first, last in lines:
        if s != source:
            continue
        start, end = int(first, 16), int(last, 16) + 1
        start = max(start, 0x1000)  # page 0 is reserved
        if start < 0x100000 and end > 0xa0000:  # the legacy BIOS area
            end = min(end, 0xa0000) if start < 0xa0000 else start
        spfn, epfn = (start + 0xfff) >> 12, end >> 12
        if spfn < epfn:
            ranges.append((spfn, epfn))
    return ranges


def zone_present_pages(out):
    present = {}
    low = 0
    for name, limit in ZONE_LIMITS:
        present[name] = sum(max(0, min(e, limit) - max(s, low)) for s, e in ram_pfn_ranges(out))
        low = limit
    return present


def sizes_follow_the_map(out, _):
    ranges = ram_pfn_ranges(out)
    if not ranges:
        return False, "no RAM map in the log"
    expected = sum(zone_present_pages(out).values())
    m = TOTAL_PAGES.search(out)
    if not m:
        return False, "no zonelist line with the page total"
    if int(m.group(1)) != expected:
        return False, "Total pages %s, the RAM map gives %d" % (m.group(1), expected)
    m = MEMORY_TOTAL.search(out)
    if not m:
        return False, "no memory summary"
    if int(m.group(1)) != expected * 4:
        return False, "summary total %sK, the RAM map gives %dK" % (m.group(1), expected * 4)
    return True, ""


def node_range_lines(out, _):
    ranges = ram_pfn_ranges(out)
    for s, e in ranges:
        line = "  node   0: [mem %#018x-%#018x]\n" % (s << 12, (e << 12) - 1)
        if line not in out:
            return False, "missing %r" % line
    head = "Initmem setup node 0 [mem %#018x-%#018x]\n" % (ranges[0][0] << 12, (ranges[-1][1] << 12) - 1)
    return head in out, "missing %r" % head


def sizing_checks(total_pages, unavailable, deferred):
    checks = [
        Check("zone page total follows the RAM map", sizes_follow_the_map),
        Check("early node ranges and node span follow the RAM map", node_range_lines),
        contains("page total", "Total pages: %d\n" % total_pages),
        contains("movable zone heading", "Movable zone start for each node\n"),
        absent("no movable zone without kernelcore/movablecore", "  Node 0: 0x",
               "Early memory node ranges\n"),
    ]
    for zone, pages in unavailable:
        checks.append(contains("%d unavailable pages in %s" % (pages, zone),
                               "On node 0, zone %s: %d pages in unavailable ranges\n" % (zone, pages)))
    if deferred:
        checks.append(contains("the highest zone's memory map finished in late boot",
                               "node 0 deferred pages initialised in "))
    else:
        checks.append(absent("a highest zone of less than a section is not deferred",
                             "deferred pages initialised", END_OF_BOOT))
    return checks


# Page 0 and the 97 frames from 0x9f000 to 1 MiB are holes in DMA; the tail
# of the last present section is unavailable in the highest zone.
EXTRA_CHECKS = {
    "boot": sizing_checks(130941, [("DMA", 1), ("DMA", 97), ("DMA32", 33)], True),
    "mem-128M": sizing_checks(32637, [("DMA", 1), ("DMA", 97), ("DMA32", 33)], False),
    "mem-4G": sizing_checks(1048445, [("DMA", 1), ("DMA", 97), ("Normal", 33)], True),
    "mem-limit": sizing_checks(16286, [("DMA", 1), ("DMA", 97), ("DMA32", 16384)], False) + [
        # init_on_free=1 on this boot's command line.
        contains("memory auto-init follows the options",
                 "mem auto-init: stack:all(zero), heap alloc:on, heap free:on\n"),
        contains("clearing on free is announced",
                 "mem auto-init: clearing system memory may take some time...\n"),
    ],
    # movablecore=256M: the top 65536 pages of Normal become movable; only
    # the movable zone, the node's highest, is deferred.
    "sparse-4G": [
        Check("zone page total follows the RAM map", sizes_follow_the_map),
        matches("movable zone start",
                r"Movable zone start for each node\n" + LOG + r"  Node 0: 0x0000000170000000$"),
        contains("the movable zone's memory map finished in late boot",
                 "node 0 deferred pages initialised in "),
        # mminit_loglevel=4: the verification traces.
        contains("page-flags layout trace",
                 "mminit::pageflags_layout_widths Section 0 Node 10 Zone 3 Lastcpupid 21 "
                 "Kasantag 0 Gen 3 Tier 2 Flags 24\n"),
        contains("movable zone initialised over its span",
                 "mminit::memmap_init Initialising map node 0 zone 3 pfns 1507328 -> 1572864\n"),
        contains("zonelist trace falls back from Movable down to DMA",
                 "mminit::zonelist general 0:Movable = 0:Movable 0:Normal 0:DMA32 0:DMA \n"),
    ],
}
