#!/usr/bin/env python3
"""Guest tests: boot the real kernel image in QEMU and check what it prints.

Each suite is one boot (QEMU is software emulation here, so boots are the
expensive part): a command line, a memory size, and a list of checks run
over the serial output. Every boot ends by itself through "panic=-1" and
QEMU's -no-reboot; the timeout is only the backstop.

Prints one line per check and ends with "guest: N passed, N failed".
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suites  # noqa: E402


def boot(kernel, cmdline, mem, timeout, initrd=None, extra=()):
    args = [
        "qemu-system-x86_64", "-machine", "q35", "-cpu", "max", "-m", mem,
        "-display", "none", "-serial", "stdio", "-monitor", "none",
        "-no-reboot", "-kernel", kernel, "-append", cmdline,
    ]
    if initrd:
        args += ["-initrd", initrd]
    args += list(extra)
    start = time.monotonic()
    try:
        p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=timeout)
        out = p.stdout.decode("utf-8", "replace")
        timed_out = False
    except subprocess.TimeoutExpired as e:
        out = (e.stdout or b"").decode("utf-8", "replace")
        timed_out = True
    return out.replace("\r\n", "\n"), timed_out, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--only", help="run only suites whose name contains this")
    ap.add_argument("--show", action="store_true", help="print each boot's output")
    opts = ap.parse_args()
    kernel = os.path.join(opts.build, "kavrocore")

    passed = failed = 0
    for suite in suites.SUITES:
        if opts.only and opts.only not in suite.name:
            continue
        initrd = suite.initrd(opts.build) if suite.initrd else None
        out, timed_out, secs = boot(kernel, suite.cmdline, suite.mem, suite.timeout,
                                    initrd, suite.qemu_args)
        log = os.path.join(opts.build, "guest-%s.log" % suite.name)
        with open(log, "w") as f:
            f.write(out)
        print("suite %s (%.1fs)%s" % (suite.name, secs, " TIMEOUT" if timed_out else ""))
        if opts.show:
            print(out)
        for check in suite.checks:
            ok, why = check.run(out, timed_out)
            if ok:
                passed += 1
                print("  ok   %s" % check.name)
            else:
                failed += 1
                print("  FAIL %s: %s" % (check.name, why))
        if failed:
            print("  (serial output in %s)" % log)
    print("guest: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
