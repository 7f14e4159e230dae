"""The stress boot: many kernel threads contend on the sleeping locks,
spinlocks, completions, RCU and workqueues for a bounded time; no lockup
or hung-task report may appear while they do."""
from suites import KtestSuite, absent, ends_by_itself

CMD = "earlyprintk=serial,ttyS0,115200 panic=-1 ktest=stress"

EXTRA_SUITES = [
    KtestSuite("stress", CMD, ["stress"], [
        absent("no soft lockup report", "soft lockup", "ktest: stress.work_items"),
        absent("no hard lockup report", "hard LOCKUP", "ktest: stress.work_items"),
        absent("no hung-task report", "blocked for more than", "ktest: stress.work_items"),
        ends_by_itself(),
    ], timeout=300),
]
