"""The end of boot for memory: init sections freed, the kernel's text and
read-only data write-protected, the image gaps freed, no attribute
conflicts on the way."""
import re

from suites import Check, contains, matches, absent, Suite, LOG

_FREE_INIT = "Freeing unused kernel image (initmem) memory: "
_WRITE_PROTECT = "Write protecting the kernel read-only data: "
_TEXT_GAP = "Freeing unused kernel image (text/rodata gap) memory: "
_DATA_GAP = "Freeing unused kernel image (rodata/data gap) memory: "
_PANIC = "Kernel panic - not syncing: Start-up complete"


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
    absent("no W^X mapping made", "CPA detected W^X violation"),
    absent("no attribute change met a hole", "CPA: called for zero pte"),
    absent("no large page broke the static protections", "CPA conflict"),
    absent("no protection was refused", "CPA  protect"),
]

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

EXTRA_SUITES = [
    Suite("rodata-off", "earlyprintk=serial,ttyS0,115200 panic=-1 rodata=off", [
        contains("protection switched off is announced", "Kernel memory protection disabled.\n"),
        matches("init sections still freed", LOG + re.escape(_FREE_INIT) + r"\d+K$"),
        absent("nothing write-protected", _WRITE_PROTECT),
        absent("image gaps kept", "unused kernel image (text/rodata gap)"),
        contains("clear final panic", _PANIC),
        Check("machine restarts by itself after the panic",
              lambda out, t: (not t, "timed out: the machine did not restart")),
    ]),
]
