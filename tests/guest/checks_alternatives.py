"""Code patching: the in-kernel tests of the sites patched at boot and of
live text writes run in the test image's boot; lock prefixes are switched
off on one CPU and back on when a second one starts."""
from suites import contains, absent, ends_by_itself, KtestSuite, END_OF_BOOT

CMD = "earlyprintk=serial,ttyS0,115200 panic=-1"
FREED = "Freeing SMP alternatives memory: "
SWITCHED = "SMP alternatives: switching to SMP code\n"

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
        contains("one possible CPU: the lock prefixes are switched off for good",
                 "ktest: alternatives.lock_prefixes_follow_the_number_of_cpus: ok\n"),
        contains("and the lock list is freed", FREED),
    ],
}

EXTRA_SUITES = [
    # Two CPUs, one brought up at boot: the lock sites stay recorded, and
    # the test starts the second CPU, which turns them back into LOCK.
    KtestSuite("smp-up", CMD + " maxcpus=1 ktest=smp_up", ["smp_up"], [
        absent("the lock list is kept while more CPUs may come", FREED, "ktest: smp_up."),
        contains("the second CPU brings the lock prefixes back", SWITCHED),
        contains("boot completes after the test", END_OF_BOOT),
        ends_by_itself(),
    ], mem="128M", qemu_args=("-smp", "2")),
]
