"""Fixed-address mappings, the early temporary windows and their page
tables. The cases that need the booted kernel's page tables are in-kernel
tests (suites "fixmap" and "direct_map" of the "ktest" boot)."""
from suites import absent, END_OF_BOOT

# Every one of these would be printed while the fixmap area or an early
# window is set up or torn down, all before the end of boot.
_CLEAN = [
    absent("fixmap area has its top-level entry", "PGD FIXMAP MISSING", END_OF_BOOT),
    absent("no page-table link mismatch", "PAGETABLE BUG", END_OF_BOOT),
    absent("no early mapping ran out of windows", "not found slot", END_OF_BOOT),
    absent("every early unmap matches its mapping", "size not consistent", END_OF_BOOT),
    absent("the window fits under one page table", "fix_to_virt(FIX_BTMAP_BEGIN)", END_OF_BOOT),
]

# The leak check runs only in the test image, in the fixmap suite.
_LEAK_CHECKED = "ktest: fixmap.no_early_mapping_is_left_at_the_end_of_set_up: "

EXTRA_CHECKS = {
    "boot": list(_CLEAN),
    "mem-4G": list(_CLEAN),
    "ktest": list(_CLEAN) + [
        absent("no early-mapping window leaked", "early ioremap leak", _LEAK_CHECKED),
    ],
}
