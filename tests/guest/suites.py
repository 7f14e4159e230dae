"""The guest test suites: one boot each, with the checks on its output."""
import re


class Check:
    def __init__(self, name, fn):
        self.name = name
        self.fn = fn

    def run(self, out, timed_out):
        try:
            return self.fn(out, timed_out)
        except Exception as e:  # a broken check is a failed check
            return False, "check raised %r" % e


def contains(name, text):
    return Check(name, lambda out, _: (text in out, "missing %r" % text))


def matches(name, pattern):
    rx = re.compile(pattern, re.M)
    return Check(name, lambda out, _: (rx.search(out) is not None, "no line matches %r" % pattern))


def ends_by_itself():
    return Check("machine ends by itself", lambda out, t: (not t, "timed out"))


class Suite:
    def __init__(self, name, cmdline, checks, mem="512M", timeout=120, initrd=None, qemu_args=()):
        self.name = name
        self.cmdline = cmdline
        self.checks = checks
        self.mem = mem
        self.timeout = timeout
        self.initrd = initrd
        self.qemu_args = qemu_args


SUITES = []
