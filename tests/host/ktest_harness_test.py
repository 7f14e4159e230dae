#!/usr/bin/env python3
"""The in-kernel test harness outside the kernel: the shipped image's check
that it carries no test, run on small images linked here from objects
built with the project's headers, and the guest checks that read a test
image's output.

    ktest_harness_test.py CXX KAVRO_ROOT
"""
import os
import subprocess
import sys
import tempfile
import unittest

CXX = "c++"
ROOT = ""

PLAIN = """
#include <kavro/init.h>
extern "C" int start_kernel_part(void) { return 1; }
"""

WITH_CASE = """
#include <kavro/ktest.h>
KTEST(sample, adds_up) { KEXPECT_EQ(1 + 1, 2); }
"""

# A test initcall under a name that says nothing about tests.
WITH_TEST_INITCALL = """
#include <kavro/init.h>
static void run_things(enum test_initcall_stage) {}
test_initcall(run_things);
"""

# The shipped image's layout around the test-initcall table, cut down.
LDS = """
SECTIONS {
  .text : { *(.text .text.*) }
  .rodata : {
    *(.rodata .rodata.*)
    . = ALIGN(8);
    %s
  }
  .data : { *(.data .data.*) }
  /DISCARD/ : { *(.discard .discard.*) *(.note.GNU-stack) *(.comment) *(.eh_frame) }
}
"""
BOUNDS = "__test_initcall_start = .; KEEP(*(.test_initcall)) __test_initcall_end = .;"

# (case, sources {name: text}, bounds in the script, kernel-test flag, expected exit, report words)
IMAGE_CASES = [
    ("an_image_without_tests_passes", {"main.cpp": PLAIN}, True, False, 0, []),
    ("a_test_case_in_the_image_fails", {"main.cpp": PLAIN, "x_ktest.cpp": WITH_CASE}, True, True, 1,
     ["ktest_case_sample__adds_up"]),
    ("a_registered_test_initcall_fails", {"main.cpp": PLAIN, "t.cpp": WITH_TEST_INITCALL}, True, False, 1,
     ["test initcall table is not empty"]),
    ("an_image_without_the_table_bounds_fails", {"main.cpp": PLAIN}, False, False, 1,
     ["test initcall table"]),
]


def gcc_include():
    return subprocess.run(["gcc", "-print-file-name=include"], capture_output=True, text=True,
                          check=True).stdout.strip()


class ShippedImageCheck(unittest.TestCase):
    def build(self, workdir, sources, bounds, ktest):
        objs = []
        for name, text in sources.items():
            src = os.path.join(workdir, name)
            with open(src, "w") as f:
                f.write(text)
            obj = src[:-len(".cpp")] + ".o"
            flags = ["-std=gnu++20", "-O1", "-ffreestanding", "-fno-exceptions", "-fno-rtti",
                     "-fno-asynchronous-unwind-tables", "-nostdinc", "-isystem", gcc_include(),
                     "-I" + os.path.join(ROOT, "include"),
                     "-I" + os.path.join(ROOT, "arch/x86/include"), "-D__KERNEL__"]
            if ktest:
                flags.append("-DKAVRO_KTEST")
            subprocess.run([CXX] + flags + ["-c", src, "-o", obj], check=True,
                           capture_output=True)
            objs.append(obj)
        lds = os.path.join(workdir, "image.lds")
        with open(lds, "w") as f:
            f.write(LDS % (BOUNDS if bounds else ""))
        image = os.path.join(workdir, "image")
        subprocess.run(["ld", "-e", "0", "--unresolved-symbols=ignore-all", "--no-warn-rwx-segments",
                        "-T", lds, "-o", image]
                       + objs, check=True)
        return image

    def test_verdicts(self):
        script = os.path.join(ROOT, "scripts/check-no-ktest.sh")
        for name, sources, bounds, ktest, want_rc, words in IMAGE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as workdir:
                image = self.build(workdir, sources, bounds, ktest)
                run = subprocess.run([script, image], capture_output=True, text=True)
                self.assertEqual(run.returncode, want_rc,
                                 "%s: wrong verdict; report was:\n%s" % (name, run.stderr))
                for word in words:
                    self.assertIn(word, run.stderr, "%s: report does not name %r" % (name, word))

    def test_ktest_header_refuses_the_shipped_build(self):
        with tempfile.TemporaryDirectory() as workdir:
            with self.assertRaises(subprocess.CalledProcessError,
                                   msg="a test case compiled without KAVRO_KTEST"):
                self.build(workdir, {"x_ktest.cpp": WITH_CASE}, True, False)


# A test image's output, as the runner prints it.
def log(lines):
    return "".join("[    0.000000] %s\n" % line for line in lines)


GOOD = [
    "ktest: running 3 cases in 2 suites (all but the fatal ones)",
    "ktest: alpha.first: ok",
    "ktest: alpha.second: ok",
    "ktest: beta.only: ok",
    "ktest: 3 passed, 0 failed",
    "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel.",
]


def replace(lines, old, new):
    return [new if line == old else line for line in lines if not (new is None and line == old)]


# (case, output lines, {check name: expected verdict}); checks not named must pass.
GUEST_CASES = [
    ("a_clean_run_passes", GOOD, {}),
    ("a_failed_case_fails_its_check_and_the_summary",
     GOOD[:2] + ["ktest:   a.cpp:3: expected x == 1", "ktest: alpha.second: FAILED", GOOD[3],
                 "ktest: 2 passed, 1 failed", GOOD[-1]],
     {"ktest alpha.second": False, "ktest summary matches the cases": False}),
    ("a_run_stopped_inside_a_case_has_no_summary", GOOD[:3],
     {"ktest summary matches the cases": False, "ktest suite beta ran": False}),
    ("a_case_that_printed_nothing_fails_the_count", replace(GOOD, "ktest: beta.only: ok", None),
     {"ktest summary matches the cases": False, "ktest suite beta ran": False}),
    ("a_summary_that_disagrees_with_the_cases_fails",
     replace(GOOD, "ktest: 3 passed, 0 failed", "ktest: 4 passed, 0 failed"),
     {"ktest summary matches the cases": False}),
    ("a_runner_that_never_started_fails", GOOD[-1:],
     {"ktest summary matches the cases": False, "ktest suite alpha ran": False,
      "ktest suite beta ran": False}),
]


class GuestChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(ROOT, "tests/guest"))
        import suites
        cls.suites = suites

    def verdicts(self, suite, out):
        return {c.name: c.run(out, False)[0] for c in suite.all_checks(out)}

    def test_ktest_output(self):
        for name, lines, expected in GUEST_CASES:
            with self.subTest(name):
                suite = self.suites.KtestSuite("t", "", ["alpha", "beta"])
                got = self.verdicts(suite, log(lines))
                for check, ok in got.items():
                    self.assertEqual(ok, expected.get(check, True),
                                     "%s: check %r gave %s" % (name, check, ok))
                for check in expected:
                    self.assertIn(check, got, "%s: no check %r" % (name, check))

    def test_a_failed_case_reports_its_reason(self):
        out = log(GOOD[:2] + ["ktest:   a.cpp:3: expected x == 1", "ktest: alpha.second: FAILED"])
        suite = self.suites.KtestSuite("t", "", ["alpha"])
        check = [c for c in suite.all_checks(out) if c.name == "ktest alpha.second"][0]
        self.assertEqual(check.run(out, False), (False, "a.cpp:3: expected x == 1"))

    def test_absent_needs_its_marker(self):
        absent = self.suites.absent("no oops", "Oops", "end of boot")
        for out, ok, why in [
            ("end of boot\n", True, "marker printed, text absent"),
            ("Oops\nend of boot\n", False, "text printed"),
            ("", False, "silent run"),
            ("start\n", False, "run stopped before the marker"),
        ]:
            self.assertEqual(absent.run(out, False)[0], ok, why)


if __name__ == "__main__":
    CXX, ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
