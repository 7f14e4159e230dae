"""The interrupt files: /proc/interrupts and /proc/irq, through the in-kernel
tests of the test image's boot."""
from suites import contains

EXTRA_CHECKS = {
    "ktest": [
        contains("a line's row and directories follow its handlers",
                 "ktest: irqproc.line_rows_and_directories_follow_its_handlers: ok\n"),
        contains("the default affinity refuses a mask without online CPUs",
                 "ktest: irqproc.default_affinity_refuses_a_mask_without_online_cpus: ok\n"),
        contains("a line's sysfs directory describes it",
                 "ktest: irqproc.sysfs_directory_describes_the_line: ok\n"),
    ],
}
