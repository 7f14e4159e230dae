"""Boot-time code patching: the in-kernel tests of the patched sites run in
the test image's boot."""
from suites import contains

EXTRA_CHECKS = {
    "ktest": [
        contains("patched sites follow the boot CPU's capabilities",
                 "ktest: alternatives.sites_follow_the_boot_cpu_capabilities: ok\n"),
        contains("the relocation self-test's site ran",
                 "ktest: alternatives.relocated_replacement_ran_at_its_site: ok\n"),
    ],
}
