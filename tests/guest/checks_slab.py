"""The slab allocator, seen from a boot."""
from suites import matches, absent, LOG, END_OF_BOOT

EXTRA_CHECKS = {
    "boot": [
        # One CPU and one node on the default machine; MinObjects is the
        # option's value, 0 when it is left to be computed.
        matches("slab allocator reports its settings and the real CPU and node counts",
                LOG + r"SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=1, Nodes=1$"),
        absent("no slab cache was left with objects", "Objects remaining on __kmem_cache_shutdown()",
               END_OF_BOOT),
        absent("no slab cache creation failed", "__kmem_cache_create_args(", END_OF_BOOT),
    ],
}
