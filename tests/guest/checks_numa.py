"""NUMA discovery at boot: without firmware node tables one node is faked
over all memory, and its descriptor is taken from boot memory."""
import re

from suites import Check, contains, absent, ends_by_itself, Suite, LOG

NODE_DATA = re.compile(LOG + r"NODE_DATA\(0\) allocated \[mem (0x[0-9a-f]{8,})-(0x[0-9a-f]{8,})\]$", re.M)


def node_data_in_ram(top):
    """The descriptor line is there, its range is whole 64-byte lines and it
    lies in RAM below `top` (the last byte of memory)."""
    def fn(out, _):
        m = NODE_DATA.search(out)
        if not m:
            return False, "no NODE_DATA(0) line"
        start, end = int(m.group(1), 16), int(m.group(2), 16)
        size = end - start + 1
        if start % 64 or size % 64 or size <= 0:
            return False, "range %#x-%#x is not whole 64-byte lines" % (start, end)
        if end > top:
            return False, "range %#x-%#x ends above RAM (%#x)" % (start, end, top)
        return True, ""
    return Check("node descriptor allocated in RAM", fn)


def in_order(name, *texts):
    def fn(out, _):
        pos = 0
        for t in texts:
            i = out.find(t, pos)
            if i < 0:
                return False, "missing %r after the previous line" % t
            pos = i + len(t)
        return True, ""
    return Check(name, fn)


def one_node_boot(first_line, last_byte):
    fake = "Faking a node at [mem 0x0000000000000000-%#018x]\n" % last_byte
    return [
        contains("one-node reason", first_line + "\n"),
        contains("fake node covers all memory", fake),
        in_order("discovery, then the descriptor, then the zones",
                 first_line + "\n", fake, "NODE_DATA(0) allocated [mem ", "Zone ranges:\n"),
        node_data_in_ram(last_byte),
        # All three would be printed before the zones are listed.
        absent("descriptor is on its own node", "NODE_DATA(0) on node", "Zone ranges:\n"),
        absent("no node overlap", "overlaps with", "Zone ranges:\n"),
        absent("whole memory covered by the node", "NUMA: no nodes coverage", "Zone ranges:\n"),
    ]


EXTRA_CHECKS = {
    "boot": one_node_boot("No NUMA configuration found", 0x1ffdefff),
    "mem-4G": one_node_boot("No NUMA configuration found", 0x17fffffff),
}

EXTRA_SUITES = [
    Suite("numa-off", "earlyprintk=serial,ttyS0,115200 panic=-1 numa=off",
          one_node_boot("NUMA turned off", 0x1ffdefff) + [
              absent("the firmware reason is not given", "No NUMA configuration found", "Zone ranges:\n"),
              contains("boot still completes", "Kernel panic - not syncing: No working init found."),
              ends_by_itself(),
          ]),
]
