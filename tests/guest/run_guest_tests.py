#!/usr/bin/env python3
"""Guest tests: boot the real kernel image in QEMU and check what it prints.

Each suite is one boot (QEMU is software emulation here, so boots are the
expensive part): a command line, a memory size, and a list of checks run
over the serial output. Boots run side by side, one per processor unless
--jobs says otherwise; the report is printed in suite order, so it reads
the same whatever order the boots finish in.

A boot ends by itself through "panic=-1" and QEMU's -no-reboot. A suite
that expects the machine to halt instead names the line after which it
must stay silent; the boot is stopped once that line has been followed by
a few quiet seconds. The timeout is only the backstop.

Every boot is also checked for error, warning, bug and early-exception
lines that its suite does not expect.

Prints one line per check and ends with "guest: N passed, N failed".
"""
import argparse
import concurrent.futures
import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import suites  # noqa: E402


class Boot:
    """What one boot printed and how it ended."""

    def __init__(self, out, timed_out, halted, secs, regs=None):
        self.out = out
        self.timed_out = timed_out
        self.halted = halted
        self.secs = secs
        self.regs = regs or {}


def qemu_args(kernel, suite, initrd, monitor, build):
    mem = suite.mem(build) if callable(suite.mem) else suite.mem
    args = [
        "qemu-system-x86_64", "-machine", "q35", "-cpu", suite.cpu, "-m", mem,
        "-display", "none", "-serial", "stdio",
        "-monitor", "unix:%s,server=on,wait=off" % monitor if monitor else "none",
        "-no-reboot", "-kernel", kernel,
    ]
    if suite.cmdline is not None:
        args += ["-append", suite.cmdline]
    if initrd:
        args += ["-initrd", initrd]
    extra = list(suite.qemu_args)
    # KAVRO_GUEST_CPUS=N runs every suite that does not choose its own CPU
    # count on N CPUs (the suites must pass with 1 and with 4).
    cpus = os.environ.get("KAVRO_GUEST_CPUS")
    if cpus and "-smp" not in extra:
        extra += ["-smp", cpus]
    return args + extra


def read_registers(monitor):
    """The halted CPU's registers through QEMU's monitor, as a dict of
    name -> int (RIP, RFL, ...)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(monitor)
        s.sendall(b"info registers\n")
        data = b""
        deadline = time.monotonic() + 5
        while b"RFL=" not in data or not data.rstrip().endswith(b"(qemu)"):
            if time.monotonic() > deadline:
                break
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            data += chunk
    text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data.decode("utf-8", "replace"))
    return {k: int(v, 16) for k, v in re.findall(r"\b(RIP|RFL|RSP|CR0|CR2|CR3)=([0-9a-f]+)", text)}


def boot(kernel, suite, initrd, build):
    start = time.monotonic()
    monitor = None
    if suite.probe:
        # A socket path must stay short (108 bytes): not under the build tree.
        monitor = os.path.join(tempfile.mkdtemp(prefix="kavro-mon-"), "monitor")
    args = qemu_args(kernel, suite, initrd, monitor, build)
    if suite.typed:
        feeder = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                              "scripts", "serial-feed.py")
        script = not isinstance(suite.typed[1], str)
        args = [sys.executable, feeder, suite.typed[0]] + (["--script"] if script else []) + ["--"] + args
    # Its own process group: the feeder's QEMU goes with it when killed.
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.PIPE if suite.typed else subprocess.DEVNULL,
                         start_new_session=bool(suite.typed))
    if suite.typed:
        p.stdin.write(json.dumps(suite.typed[1]).encode() if script else suite.typed[1].encode())
        p.stdin.close()
    chunks = []
    last_output = [start]

    def read():
        for chunk in iter(lambda: p.stdout.read1(65536), b""):
            chunks.append(chunk)
            last_output[0] = time.monotonic()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    halt_mark = suite.halts_after.encode() if suite.halts_after is not None else None
    timed_out = halted = False
    regs = {}
    while True:
        try:
            p.wait(timeout=0.2)
            break
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        if now - start > suite.timeout:
            timed_out = True
        elif (halt_mark is not None and now - last_output[0] >= suite.quiet_secs
              and halt_mark in b"".join(chunks)):
            if monitor:
                try:
                    regs = read_registers(monitor)
                except OSError:
                    regs = {}
                # Silence alone proves no halt on a loaded machine (a boot
                # without a console is silent all along): a suite that says
                # where its CPU comes to rest is asked again until it is
                # there or the time is up.
                if suite.settled and not suite.settled(regs, kernel):
                    last_output[0] = now - suite.quiet_secs + 1
                    continue
            halted = True
        else:
            continue
        if suite.typed:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:
            p.kill()
        p.wait()
        break
    reader.join(timeout=5)
    if monitor:
        shutil.rmtree(os.path.dirname(monitor), ignore_errors=True)
    out = b"".join(chunks).decode("utf-8", "replace").replace("\r\n", "\n")
    return Boot(out, timed_out, halted, time.monotonic() - start, regs)


SLOT_DIR = "/tmp/kavro-qemu-slots"


@contextlib.contextmanager
def machine_slot():
    """One of nproc machine-wide boot slots. Several test runs on one machine
    (checkouts side by side) would otherwise start a QEMU per processor each,
    and boots starved of processor time run into their time limits."""
    os.makedirs(SLOT_DIR, exist_ok=True)
    slots = os.cpu_count() or 1
    while True:
        for i in range(slots):
            f = open(os.path.join(SLOT_DIR, "slot%d" % i), "w")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                f.close()
                continue
            try:
                yield
            finally:
                f.close()
            return
        time.sleep(0.2)


# The initramfs builders run make in the one build directory, which two
# suites sharing an image (or its rules' scratch trees) must not do at once.
_initrd_lock = threading.Lock()


# The boot-time timer test wants five ticks within about 40 ms of the TSC.
# A host so loaded that the emulated CPU is not scheduled for most of that
# window sees too few ticks (ticks raised before the CPU took the previous
# one merge into it): the kernel then routes the timer another way, as it
# must on a board whose timer is not wired to the IO-APIC, or panics when no
# route passes. A boot that went so and failed a check says nothing about
# the kernel, so it is run once more, saying so; a second one counts.
STARVED_TIMER = ("..MP-BIOS bug: 8254 timer not connected to IO-APIC",
                 "Kernel panic - not syncing: IO-APIC + timer doesn't work!")


def fails_a_check(build, suite, b):
    kernel = os.path.join(build, suite.image)
    return any(not check.run(b.out, b.timed_out, b.halted, b.regs, kernel)[0]
               for check in suite.all_checks(b.out))


def run_suite(build, suite):
    initrd = None
    if suite.initrd:
        with _initrd_lock:
            initrd = suite.initrd(build)
    with machine_slot():
        b = boot(os.path.join(build, suite.image), suite, initrd, build)
        starved = [line for line in STARVED_TIMER if line in b.out]
        if starved and fails_a_check(build, suite, b):
            print("suite %s: the host starved the boot's timer test (%s); booting again"
                  % (suite.name, starved[-1]), flush=True)
            b = boot(os.path.join(build, suite.image), suite, initrd, build)
        return b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--only", help="run only suites whose name contains this")
    ap.add_argument("--show", action="store_true", help="print each boot's output")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                    help="boots run at the same time (default: one per processor)")
    opts = ap.parse_args()

    chosen = [s for s in suites.SUITES if not opts.only or opts.only in s.name]
    passed = failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, opts.jobs)) as pool:
        boots = [pool.submit(run_suite, opts.build, s) for s in chosen]
        for suite, future in zip(chosen, boots):
            try:
                b = future.result()
            except Exception as e:  # a boot that could not start fails every check
                b = Boot("", False, False, 0.0)
                print("suite %s: boot failed: %r" % (suite.name, e))
            log = os.path.join(opts.build, "guest-%s.log" % suite.name)
            with open(log, "w") as f:
                f.write(b.out)
            end = " TIMEOUT" if b.timed_out else " halted" if b.halted else ""
            print("suite %s (%.1fs)%s" % (suite.name, b.secs, end))
            if opts.show:
                print(b.out)
            suite_failed = 0
            kernel = os.path.join(opts.build, suite.image)
            for check in suite.all_checks(b.out):
                ok, why = check.run(b.out, b.timed_out, b.halted, b.regs, kernel)
                if ok:
                    passed += 1
                    print("  ok   %s" % check.name)
                else:
                    suite_failed += 1
                    print("  FAIL %s: %s" % (check.name, why))
            failed += suite_failed
            if suite_failed:
                print("  (serial output in %s)" % log)
            sys.stdout.flush()
    print("guest: %d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
