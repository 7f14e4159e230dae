"""Fixed-address mappings, the early temporary windows and their page tables."""
from suites import Check, contains, matches, absent, Suite, LOG

_CLEAN = [
    absent("fixmap area has its top-level entry", "PGD FIXMAP MISSING"),
    absent("no page-table link mismatch", "PAGETABLE BUG"),
    absent("no early-mapping window leaked", "early ioremap leak"),
    absent("no early mapping ran out of windows", "not found slot"),
    absent("every early unmap matches its mapping", "size not consistent"),
    absent("the window fits under one page table", "fix_to_virt(FIX_BTMAP_BEGIN)"),
]

EXTRA_CHECKS = {
    "boot": list(_CLEAN),
    "mem-4G": list(_CLEAN),
}

_CASES = [
    "window backed by the static table",
    "no early mapping left at the end of set-up",
    "early_memremap reads RAM after paging_init",
    "window entry cleared on unmap",
    "set_pte_vaddr makes exactly one page table",
    "fixmap slot reads its page",
    "fixmaps_set counts the entry",
    "cleared slot keeps its table and loses its entry",
    "direct map covers every RAM range",
    "first megabyte mapped with 4k pages",
    "direct map is not executable",
    "kernel image window trimmed to the image",
]

EXTRA_SUITES = [
    Suite("fixmap-selftest", "earlyprintk=serial,ttyS0,115200 panic=-1 fixmap_selftest",
          [contains("self-test: " + c, "fixmap selftest: %s: ok\n" % c) for c in _CASES] + [
              matches("self-test summary", LOG + r"fixmap selftest: %d passed, 0 failed$" % len(_CASES)),
              absent("no self-test case failed", ": FAILED"),
          ] + _CLEAN + [
              Check("machine restarts by itself after the panic",
                    lambda out, t: (not t, "timed out: the machine did not restart")),
          ]),
]
