"""The end of boot for memory: init sections freed, the kernel's text and
read-only data write-protected, the image gaps freed, no attribute
conflicts on the way."""
import re

from suites import Check, contains, matches, absent, Suite, KtestSuite, LOG, END_OF_BOOT

_FREE_INIT = "Freeing unused kernel image (initmem) memory: "
_WRITE_PROTECT = "Write protecting the kernel read-only data: "
_TEXT_GAP = "Freeing unused kernel image (text/rodata gap) memory: "
_DATA_GAP = "Freeing unused kernel image (rodata/data gap) memory: "
_PANIC = "Kernel panic - not syncing: No working init found."


def _in_order(name, texts):
    def check(out, _):
        pos = -1
        for t in texts:
            nxt = out.find(t, pos + 1)
            if nxt < 0:
                return False, "missing %r after position %d" % (t, pos)
            pos = nxt
        return True, ""
    return Check(name, check)


def _protected_size_is_whole_large_pages(out, _):
    m = re.search(r"^" + LOG + re.escape(_WRITE_PROTECT) + r"(\d+)k$", out, re.M)
    if not m:
        return False, "no write-protect line"
    kib = int(m.group(1))
    return kib > 0 and kib % 2048 == 0, "%dk is not a whole number of 2 MiB pages" % kib


_CLEAN = [
    absent("no W^X mapping made", "CPA detected W^X violation", END_OF_BOOT),
    absent("no attribute change met a hole", "CPA: called for zero pte", END_OF_BOOT),
    absent("no large page broke the static protections", "CPA conflict", END_OF_BOOT),
    absent("no protection was refused", "CPA  protect", END_OF_BOOT),
]

# What these lines announce is checked as an effect by the in-kernel
# suites "end_of_boot" and "write_protect" of the "ktest" boot.
EXTRA_CHECKS = {
    "boot": [
        matches("init sections freed", LOG + re.escape(_FREE_INIT) + r"\d+K$"),
        matches("text and read-only data write-protected",
                LOG + re.escape(_WRITE_PROTECT) + r"\d+k$"),
        Check("write-protected range ends on a large page", _protected_size_is_whole_large_pages),
        matches("gap after the text freed", LOG + re.escape(_TEXT_GAP) + r"\d+K$"),
        matches("gap after the read-only data freed", LOG + re.escape(_DATA_GAP) + r"\d+K$"),
        _in_order("end-of-boot steps in order",
                  [_FREE_INIT, _WRITE_PROTECT, _TEXT_GAP, _DATA_GAP, _PANIC]),
    ] + _CLEAN,
    "mem-4G": list(_CLEAN) + [
        contains("text and read-only data write-protected with RAM above 4 GiB", _WRITE_PROTECT),
    ],
}

# The test image writes to its read-only data once the kernel is
# write-protected: the write must end the run right there.
_WRITE_ATTEMPT = "ktest: writing to read-only data at "
_FAULT_CASE = "write_protect_fault.write_to_read_only_data_faults"


def _write_ended_the_run(out, timed_out):
    i = out.find(_WRITE_ATTEMPT)
    if i < 0:
        return False, "the write was never attempted"
    after = out[i:]
    if "did not fault" in after or re.search(re.escape(_FAULT_CASE) + r": (ok|FAILED)", after):
        return False, "the write to read-only data went through"
    if END_OF_BOOT in after:
        return False, "the boot went on to its end after the write"
    if timed_out:
        return False, "the machine hung after the write instead of ending the run"
    return True, ""


EXTRA_SUITES = [
    KtestSuite("write-fault", "earlyprintk=serial,ttyS0,115200 panic=-1 ktest=write_protect_fault",
               ["write_protect_fault"], [
                   _in_order("protection, then the write",
                             [_WRITE_PROTECT, "ktest: " + _FAULT_CASE + ": started", _WRITE_ATTEMPT]),
                   Check("the write to read-only data ends the run", _write_ended_the_run),
                   contains("the write is reported as a protection fault",
                            "#PF: error_code(0x0003) - permissions violation\n"),
               ], mem="128M", timeout=60, ends_with_summary=False,
               # The fault's own report.
               allowed=[r"BUG: unable to handle page fault for address"]),
    Suite("rodata-off", "earlyprintk=serial,ttyS0,115200 panic=-1 rodata=off", [
        contains("protection switched off is announced", "Kernel memory protection disabled.\n"),
        matches("init sections still freed", LOG + re.escape(_FREE_INIT) + r"\d+K$"),
        absent("nothing write-protected", _WRITE_PROTECT, "Kernel memory protection disabled.\n"),
        absent("image gaps kept", "unused kernel image (text/rodata gap)", END_OF_BOOT),
        contains("clear final panic", _PANIC),
        Check("machine restarts by itself after the panic",
              lambda out, t: (not t, "timed out: the machine did not restart")),
    ]),
]
