# The network stack's in-kernel suites run in the ktest boot.
from suites import matches

EXTRA_CHECKS = {
    "ktest": [
        matches("ktest suite netdev ran", r"ktest: netdev\.\w+: "),
        matches("ktest suite af_unix ran", r"ktest: af_unix\.\w+: "),
        matches("ktest suite netlink ran", r"ktest: netlink\.\w+: "),
        matches("ktest suite packet ran", r"ktest: packet\.\w+: "),
        matches("ktest suite netsysctl ran", r"ktest: netsysctl\.\w+: "),
        matches("ktest suite fib_notifier ran", r"ktest: fib_notifier\.\w+: "),
        matches("ktest suite strparser ran", r"ktest: strparser\.\w+: "),
        matches("ktest suite handshake ran", r"ktest: handshake\.\w+: "),
    ],
}
