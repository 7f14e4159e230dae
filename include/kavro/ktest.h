/*
 * In-kernel tests: cases that run inside the booted kernel, for what only
 * the real machine shows (page tables as the boot left them, faults,
 * hardware state). Host unit tests remain the place for everything else.
 *
 * A case is a function registered in a table of its own section:
 *
 *	#include <kavro/ktest.h>
 *
 *	KTEST(fixmap, slot_reads_its_page)
 *	{
 *		KEXPECT_EQ(fixmaps_set, before + 1, "the setter did not count the entry");
 *		KASSERT_TRUE(pte, "no page table under the slot");   // ends the case
 *		...
 *	}
 *
 * Cases live in files named *_ktest.cpp next to the code they test; those
 * files, and the runner, are compiled only into the test image
 * (`make kernel-test`, build/kavrocore-test, with KAVRO_KTEST defined). The
 * shipped image build/kavrocore carries none of it, and its build fails if
 * it does.
 *
 * When cases run:
 *	KTEST        where the initcalls run, before the init sections are freed
 *	             (boot-only code and data may still be used)
 *	KTEST_LATE   at the end of boot, after the init sections are freed and
 *	             the kernel's text and read-only data write-protected
 *	KTEST_FATAL  like KTEST_LATE, for a case expected to end the run (a
 *	             fault it provokes on purpose); it runs only when its suite is
 *	             named on the command line, never by default
 *
 * "ktest=suite1,suite2" on the command line runs only the named suites; by
 * default every suite runs except the fatal ones. Each case prints one line,
 * "ktest: suite.case: ok" or "ktest: suite.case: FAILED" after the reasons,
 * and the run ends with "ktest: N passed, N failed".
 *
 * The checks: KEXPECT_* records a failure and goes on, KASSERT_* records it
 * and returns from the case. Each takes an optional printf-style message
 * saying what went wrong. Values are printed in decimal and hexadecimal
 * (large unsigned ones in hexadecimal only). A helper that checks on a
 * case's behalf takes the case's `struct ktest_result *__ktest`.
 *
 * The "ktest" guest boot (tests/guest/suites.py) runs every default suite
 * and turns each case line into a check; name a new suite in its list so
 * that losing the suite fails too. A fatal suite gets a boot of its own.
 */
#pragma once

#ifndef KAVRO_KTEST
#error "in-kernel tests are built only into the test image (make kernel-test)"
#endif

#include <kavro/compiler.h>
#include <kavro/init.h>
#include <kavro/types.h>

enum ktest_flags : unsigned int {
	KTEST_ONLY_ON_REQUEST = 1, // runs only when its suite is named in "ktest="
};

struct ktest_result {
	unsigned int failures;
};

struct ktest_case {
	const char *suite;
	const char *name;
	void (*run)(struct ktest_result *kt);
	enum test_initcall_stage stage;
	unsigned int flags;
	const char *file; // cases run in source order
	int line;
};

extern "C" {
/* Print one failed check: where, what, and the caller's message if any. */
void ktest_fail(struct ktest_result *kt, const char *file, int line, const char *what, ...)
	__printf(4, 5) __cold;
/* Print a compared value under its expression. */
void ktest_print_value(const char *expr, bool is_signed, u64 value);
void ktest_print_pointer(const char *expr, const void *value);
/* The optional message of a check, already formatted by the caller. */
void ktest_note(const char *fmt, ...) __printf(1, 2);
/* Reads a small file whole into buf as a string: the byte count or an error. */
ssize_t ktest_read_file(const char *path, char *buf, size_t len);
/* Writes a string to a file from its start: the byte count or an error. */
ssize_t ktest_write_file(const char *path, const char *text);
/* Mounts as init_mount does, with the options (or none) copied into a page of
 * their own first, as the mount call copies them: the mount clears the last
 * byte of its data page. */
int ktest_mount(const char *dev_name, const char *dir, const char *type, unsigned long flags,
		const char *options);
/* The file-system statistics of the file at path (symbolic links followed). */
struct kstatfs;
int ktest_statfs(const char *path, struct kstatfs *st);
}

#define __KTEST_CASE(suite_, name_, stage_, flags_)                                       \
	static void __PASTE(ktest_run_, __PASTE(suite_, __PASTE(__, name_)))(              \
		struct ktest_result *__ktest);                                              \
	static const struct ktest_case __PASTE(ktest_case_, __PASTE(suite_, __PASTE(__, name_))) \
		__used __section(".ktest.cases") __aligned(8) = {                           \
			#suite_, #name_, __PASTE(ktest_run_, __PASTE(suite_, __PASTE(__, name_))), \
			stage_, flags_, __FILE__, __LINE__};                                \
	static void __PASTE(ktest_run_, __PASTE(suite_, __PASTE(__, name_)))(              \
		[[maybe_unused]] struct ktest_result *__ktest)

#define KTEST(suite, name) __KTEST_CASE(suite, name, TEST_INITCALL_AT_INITCALLS, 0)
#define KTEST_LATE(suite, name) __KTEST_CASE(suite, name, TEST_INITCALL_AT_END, 0)
/* Like KTEST, for a case that needs a boot of its own (an initrd, options): run only on request. */
#define KTEST_ON_REQUEST(suite, name)                                                       \
	__KTEST_CASE(suite, name, TEST_INITCALL_AT_INITCALLS, KTEST_ONLY_ON_REQUEST)
#define KTEST_FATAL(suite, name) __KTEST_CASE(suite, name, TEST_INITCALL_AT_END, KTEST_ONLY_ON_REQUEST)

namespace ktest {

template <typename T> inline void print_value(const char *expr, T v)
{
	if constexpr (__is_enum(T))
		ktest_print_value(expr, true, static_cast<u64>(static_cast<s64>(v)));
	else
		ktest_print_value(expr, static_cast<T>(-1) < static_cast<T>(0), static_cast<u64>(v));
}

template <typename T> inline void print_value(const char *expr, T *v)
{
	ktest_print_pointer(expr, reinterpret_cast<const void *>(v));
}

inline void print_value(const char *expr, decltype(nullptr))
{
	ktest_print_pointer(expr, nullptr);
}

} // namespace ktest

/* The caller's message, printed under the failure when one is given. */
#define __KTEST_NOTE(...) __VA_OPT__(ktest_note(__VA_ARGS__))

#define __KTEST_TRUE(cond, on_fail, ...)                                                  \
	do {                                                                              \
		if (!(cond)) {                                                            \
			ktest_fail(__ktest, __FILE__, __LINE__, "expected %s", #cond);    \
			__KTEST_NOTE(__VA_ARGS__);                                        \
			on_fail;                                                          \
		}                                                                         \
	} while (0)

#define __KTEST_CMP(a, op, b, on_fail, ...)                                               \
	do {                                                                              \
		const auto __ka = (a);                                                    \
		const auto __kb = (b);                                                    \
		if (!(__ka op __kb)) {                                                    \
			ktest_fail(__ktest, __FILE__, __LINE__, "expected %s %s %s", #a, #op, #b); \
			ktest::print_value(#a, __ka);                                     \
			ktest::print_value(#b, __kb);                                     \
			__KTEST_NOTE(__VA_ARGS__);                                        \
			on_fail;                                                          \
		}                                                                         \
	} while (0)

#define KEXPECT_TRUE(cond, ...) __KTEST_TRUE(cond, (void)0, __VA_ARGS__)
#define KEXPECT_FALSE(cond, ...) __KTEST_TRUE(!(cond), (void)0, __VA_ARGS__)
#define KEXPECT_EQ(a, b, ...) __KTEST_CMP(a, ==, b, (void)0, __VA_ARGS__)
#define KEXPECT_NE(a, b, ...) __KTEST_CMP(a, !=, b, (void)0, __VA_ARGS__)
#define KEXPECT_LT(a, b, ...) __KTEST_CMP(a, <, b, (void)0, __VA_ARGS__)
#define KEXPECT_LE(a, b, ...) __KTEST_CMP(a, <=, b, (void)0, __VA_ARGS__)
#define KEXPECT_GT(a, b, ...) __KTEST_CMP(a, >, b, (void)0, __VA_ARGS__)
#define KEXPECT_GE(a, b, ...) __KTEST_CMP(a, >=, b, (void)0, __VA_ARGS__)

#define KASSERT_TRUE(cond, ...) __KTEST_TRUE(cond, return, __VA_ARGS__)
#define KASSERT_FALSE(cond, ...) __KTEST_TRUE(!(cond), return, __VA_ARGS__)
#define KASSERT_EQ(a, b, ...) __KTEST_CMP(a, ==, b, return, __VA_ARGS__)
#define KASSERT_NE(a, b, ...) __KTEST_CMP(a, !=, b, return, __VA_ARGS__)
#define KASSERT_LT(a, b, ...) __KTEST_CMP(a, <, b, return, __VA_ARGS__)
#define KASSERT_LE(a, b, ...) __KTEST_CMP(a, <=, b, return, __VA_ARGS__)
#define KASSERT_GT(a, b, ...) __KTEST_CMP(a, >, b, return, __VA_ARGS__)
#define KASSERT_GE(a, b, ...) __KTEST_CMP(a, >=, b, return, __VA_ARGS__)
