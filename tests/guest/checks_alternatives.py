"""Code patching: the in-kernel tests of the sites patched at boot and of
live text writes run in the test image's boot."""
from suites import contains

EXTRA_CHECKS = {
    "ktest": [
        contains("patched sites follow the boot CPU's capabilities",
                 "ktest: alternatives.sites_follow_the_boot_cpu_capabilities: ok\n"),
        contains("the relocation self-test's site ran",
                 "ktest: alternatives.relocated_replacement_ran_at_its_site: ok\n"),
        contains("live text takes a plain write through the temporary mapping",
                 "ktest: textpoke.plain_write_changes_running_code: ok\n"),
        contains("the breakpoint protocol rewrites NOPs into branches",
                 "ktest: textpoke.breakpoint_protocol_rewrites_nops_into_branches: ok\n"),
    ],
}
