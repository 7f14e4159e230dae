"""Exceptions in kernel mode: each kind of fault, provoked by a fatal case
of the test image, prints the oops report (header, registers with symbol
names, code bytes, a call trace with symbol names), then panics, and with
"panic=-1" the machine restarts by itself. One boot per fault kind."""
import re

from suites import LOG, Check, KtestSuite, contains, ends_by_itself, matches

_CMDLINE = "earlyprintk=serial,ttyS0,115200 panic=-1 ktest="
_KILLED = "Kernel panic - not syncing: Attempted to kill init! exitcode="


def _after(name, first, then):
    """`then` (a regular expression) matches a line after the line `first`."""
    rx = re.compile(then, re.M)

    def fn(out, _):
        i = out.find(first)
        if i < 0:
            return False, "missing %r" % first
        if not rx.search(out, i):
            return False, "no line matching %r after %r" % (then, first)
        return True, ""
    return Check(name, fn)


def _oops_checks(header, rip_symbol):
    """The report's parts, in the order a reader needs them."""
    return [
        contains("oops header names the fault", "Oops: " + header + " [#1] PREEMPT SMP NOPTI\n"),
        _after("registers name the faulting function", header,
               LOG + r"RIP: 0010:" + re.escape(rip_symbol) + r"\+0x[0-9a-f]+/0x[0-9a-f]+$"),
        _after("code bytes mark the faulting byte", header,
               LOG + r"Code: ([0-9a-f]{2} ){42}<[0-9a-f]{2}>( [0-9a-f]{2}){21}$"),
        _after("register dump follows", header,
               LOG + r"RAX: [0-9a-f]{16} RBX: [0-9a-f]{16} RCX: [0-9a-f]{16}$"),
        _after("call trace opens on the task stack", header, LOG + r" <TASK>$"),
        _after("call trace names the test runner as a reliable caller", header,
               LOG + r" ktest_run\+0x[0-9a-f]+/0x[0-9a-f]+$"),
        _after("call trace reaches the thread's first frame", header,
               LOG + r" (\? )?ret_from_fork(_asm)?\+0x[0-9a-f]+/0x[0-9a-f]+$"),
        _after("trace ends with the end marker", header, LOG + r"---\[ end trace [0-9a-f]{16} \]---$"),
        _after("pid 1 cannot be killed: panic", header, re.escape(_KILLED)),
        ends_by_itself(),
    ]


EXTRA_SUITES = [
    KtestSuite("oops-divide", _CMDLINE + "oops_divide", ["oops_divide"],
               _oops_checks("divide error: 0000", "divide"),
               mem="128M", timeout=60, ends_with_summary=False),
    KtestSuite("oops-gp", _CMDLINE + "oops_gp", ["oops_gp"],
               _oops_checks("general protection fault, probably for non-canonical address "
                            "0xdead000000000000: 0000",
                            "ktest_run_oops_gp__non_canonical_load_oopses"),
               mem="128M", timeout=60, ends_with_summary=False),
    KtestSuite("oops-pf", _CMDLINE + "oops_pf", ["oops_pf"],
               [contains("fault address", "BUG: unable to handle page fault for address: ffff800000001000\n"),
                contains("fault kind", "#PF: supervisor read access in kernel mode\n"),
                contains("fault reason", "#PF: error_code(0x0000) - not-present page\n"),
                matches("page-table walk stops at the empty top level", LOG + r"PGD 0 $"),
                contains("fault address repeated after the trace", "CR2: ffff800000001000\n")] +
               _oops_checks("Oops: 0000", "ktest_run_oops_pf__bad_kernel_address_oopses"),
               mem="128M", timeout=60, ends_with_summary=False,
               allowed=(r"BUG: unable to handle page fault for address: ffff800000001000",)),
    KtestSuite("oops-bug", _CMDLINE + "oops_bug", ["oops_bug"],
               [matches("BUG names its site", LOG + r"kernel BUG at arch/x86/kernel/traps_ktest\.cpp:\d+!$")] +
               _oops_checks("invalid opcode: 0000", "ktest_run_oops_bug__bug_oopses"),
               mem="128M", timeout=60, ends_with_summary=False),
]
