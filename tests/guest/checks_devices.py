"""Character devices and terminals: what the SysRq tests of the ktest boot
print through the log, where only its exact text shows the format."""
import re

from suites import matches, LOG

EXTRA_CHECKS = {
    "ktest": [
        # A key without an action lists every action once, in slot order;
        # the ten log-level keys share one entry.
        # The power-off key is there once the initcalls have run.
        matches("sysrq help lists each action once in slot order",
                LOG + re.escape("sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "
                                "memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) sak(k) "
                                "show-backtrace-all-active-cpus(l) show-memory-usage(m) nice-all-RT-tasks(n) ")
                + r"(poweroff\(o\) )?"
                + re.escape("show-registers(p) show-all-timers(q) unraw(r) sync(s) show-task-states(t) "
                            "unmount(u) show-blocked-tasks(w) ktest-dump(x) dump-ftrace-buffer(z) "
                            "replay-kernel-logs(R) ktest-sync(X) ") + "$"),
        matches("a masked sysrq key says it is disabled", LOG + r"sysrq: This sysrq operation is disabled\.$"),
    ],
}
