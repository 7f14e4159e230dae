"""Per-CPU data, seen from a boot."""
from suites import matches, LOG

EXTRA_CHECKS = {
    "boot": [
        # The offset is read back through the GS base after the switch: an
        # area in the direct map, not the image's load area.
        matches("boot CPU reaches its own per-CPU area through the GS base",
                LOG + r"setup_percpu: boot CPU runs on its own per-CPU area at 0xffff(?!ffff8)[0-9a-f]{12}$"),
    ],
}
