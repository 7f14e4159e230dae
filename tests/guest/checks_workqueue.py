# The workqueue engine's in-kernel suite runs in the ktest boot.
from suites import matches

EXTRA_CHECKS = {
    "ktest": [
        matches("ktest suite workqueue ran", r"ktest: workqueue\.\w+: "),
    ],
}
EXTRA_CHECKS["ktest"] += [
    matches("ktest suite async ran", r"ktest: async\.\w+: "),
    matches("ktest suite stop_machine ran", r"ktest: stop_machine\.\w+: "),
]
EXTRA_CHECKS["ktest"] += [
    matches("ktest suite cpuhp ran", r"ktest: cpuhp\.\w+: "),
]
