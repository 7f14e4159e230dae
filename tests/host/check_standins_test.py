#!/usr/bin/env python3
"""The image build's stand-in check, run on small objects built here.

    check_standins_test.py CXX CHECK_SCRIPT

Each case compiles a stand-in file and real files, runs the check over the
objects and compares its verdict and the names it reports.
"""
import os
import subprocess
import sys
import tempfile
import unittest

CXX = "c++"
SCRIPT = ""

STANDIN = """
#define __weak __attribute__((weak))
extern "C" {
__weak void sched_init(void) {}
__weak int disable_apic;
__weak bool queue_work_on(int cpu, void *wq, void *work) { return true; }
}
// Inline helpers are emitted in every object that uses them; they are not
// the stand-in file's own definitions.
inline int helper_shared_by_all(int x) { return x * 3; }
int use_helper(int x);
"""

# (case name, real files {name: source}, expected exit, names the report must carry)
CASES = [
    ("unrelated_real_code_passes",
     {"main.cpp": 'extern "C" void start_kernel(void) {}'}, 0, []),
    ("a_call_to_a_standin_is_not_a_definition",
     {"main.cpp": 'extern "C" void sched_init(void);\n'
                  'extern "C" void start_kernel(void) { sched_init(); }'}, 0, []),
    ("a_real_c_definition_beside_its_standin_fails",
     {"core.cpp": 'extern "C" void sched_init(void) {}'}, 1, ["sched_init", "core.o"]),
    ("a_real_definition_without_extern_c_fails",
     {"core.cpp": 'void sched_init(void) {}'}, 1, ["sched_init", "_Z10sched_initv", "extern \"C\""]),
    ("a_real_overload_with_other_parameters_fails",
     {"wq.cpp": 'bool queue_work_on(int cpu, void *wq, void *work, int flags) { return false; }'},
     1, ["queue_work_on"]),
    ("a_real_variable_beside_its_standin_fails",
     {"apic.cpp": 'extern "C" { int disable_apic = 1; }'}, 1, ["disable_apic", "apic.o"]),
    ("a_namespaced_function_of_the_same_name_passes",
     {"sched.cpp": 'namespace sched { void sched_init(void) {} }'}, 0, []),
    ("a_static_function_of_the_same_name_passes",
     {"sched.cpp": 'static void sched_init(void) {}\nvoid (*keep)(void) = sched_init;'}, 0, []),
    ("an_inline_helper_shared_with_real_code_passes",
     {"user.cpp": 'inline int helper_shared_by_all(int x) { return x * 3; }\n'
                  'int (*keep_helper)(int) = helper_shared_by_all;'}, 0, []),
    ("a_weak_default_overridden_with_c_linkage_passes",
     {"panic.cpp": 'extern "C" __attribute__((weak)) void panic_hook(void) {}',
      "arch.cpp": 'extern "C" void panic_hook(void) {}'}, 0, []),
    ("a_weak_default_overridden_without_extern_c_fails",
     {"panic.cpp": 'extern "C" __attribute__((weak)) void panic_hook(void) {}',
      "arch.cpp": 'void panic_hook(void) {}'}, 1, ["panic_hook", "_Z10panic_hookv", "panic.o"]),
    ("every_outlived_standin_is_reported",
     {"a.cpp": 'extern "C" void sched_init(void) {}',
      "b.cpp": 'bool queue_work_on(int, void *, void *) { return false; }'},
     1, ["sched_init", "queue_work_on"]),
]


class CheckStandins(unittest.TestCase):
    def compile(self, workdir, name, source):
        src = os.path.join(workdir, name)
        with open(src, "w") as f:
            f.write(source)
        obj = src[:-len(".cpp")] + ".o"
        subprocess.run([CXX, "-std=gnu++20", "-O1", "-c", src, "-o", obj], check=True)
        return obj

    def test_verdicts(self):
        for name, real, want_rc, want_words in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as workdir:
                # The stand-in file also takes the address of the inline
                # helper, so that it is emitted there.
                objs = [self.compile(workdir, "sched_standins.cpp",
                                     STANDIN + "int (*standin_keeps_helper)(int) = helper_shared_by_all;\n")]
                objs += [self.compile(workdir, f, s) for f, s in real.items()]
                run = subprocess.run([sys.executable, SCRIPT] + objs,
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, want_rc,
                                 f"{name}: wrong verdict; report was:\n{run.stderr}")
                for word in want_words:
                    self.assertIn(word, run.stderr, f"{name}: report does not name {word}")

    def test_two_standins_for_one_name_fail(self):
        with tempfile.TemporaryDirectory() as workdir:
            a = self.compile(workdir, "sched_standins.cpp", STANDIN)
            b = self.compile(workdir, "init_standins.cpp",
                             'extern "C" __attribute__((weak)) void sched_init(void) {}')
            run = subprocess.run([sys.executable, SCRIPT, a, b], capture_output=True, text=True)
            self.assertEqual(run.returncode, 1, "two stand-ins for sched_init were accepted")
            self.assertIn("sched_init", run.stderr)


if __name__ == "__main__":
    CXX, SCRIPT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
