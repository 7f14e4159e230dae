"""vmalloc and the per-CPU allocator, seen from a boot (embedded and page-by-page first chunks)."""
from suites import Check, contains, matches, absent, Suite, LOG, END_OF_BOOT

PAGE_CMDLINE = "earlyprintk=serial,ttyS0,115200 panic=-1 percpu_alloc=page"

EXTRA_CHECKS = {
    "boot": [
        absent("no vmalloc error at boot", "vmalloc error:", END_OF_BOOT),
        absent("no overlapping vmalloc areas", "vmalloc bug:", END_OF_BOOT),
        absent("no per-CPU allocation failed", "percpu: allocation failed", END_OF_BOOT),
        absent("per-CPU units come from their CPU's node", "or node-local memory", "percpu: Embedded "),
    ],
}

EXTRA_SUITES = [
    Suite("percpu-page", PAGE_CMDLINE, [
        matches("first per-CPU chunk is built from 4K pages",
                LOG + r"percpu: \d+ 4K pages/cpu s\d+ r8192 d\d+$"),
        absent("the embedding builder is not used", "percpu: Embedded", " 4K pages/cpu "),
        absent("no fall-back to another builder", "falling back", " 4K pages/cpu "),
        absent("no vmalloc error", "vmalloc error:", END_OF_BOOT),
        absent("no per-CPU allocation failed", "percpu: allocation failed", END_OF_BOOT),
        absent("unit pages come from their CPU's node", "or node-local memory", " 4K pages/cpu "),
        absent("the early area does not overlap later ones", "vmalloc bug:", END_OF_BOOT),
        absent("no warning", "WARNING:", END_OF_BOOT),
        contains("clear final panic", "Kernel panic - not syncing: No working init found."),
        Check("machine restarts by itself after the panic",
              lambda out, t: (not t, "timed out: the machine did not restart")),
    ]),
]
