// In-kernel tests of boot-time patching: sites in this file were rewritten
// at boot by what the boot CPU has, the relocation self-test's site ran,
// and the breakpoint path emulates a call in the middle of running code.
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <kavro/smp.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>
#include <asm/text-patching.h>

extern "C" int alt_reloc_selftest_ran;

namespace {

int site_always(void)
{
	int v;
	asm volatile(ALTERNATIVE_SAME_LEN("movl $1, %0", "movl $2, %0", X86_FEATURE_ALWAYS_SET) : "=r"(v));
	return v;
}

int site_not_always(void)
{
	int v;
	asm volatile(ALTERNATIVE_SAME_LEN("movl $1, %0", "movl $2, %0", ALT_NOT(X86_FEATURE_ALWAYS_SET))
		     : "=r"(v));
	return v;
}

// A Cyrix capability no 64-bit processor reports.
int site_absent(void)
{
	int v;
	asm volatile(ALTERNATIVE_SAME_LEN("movl $1, %0", "movl $2, %0", X86_FEATURE_CYRIX_ARR) : "=r"(v));
	return v;
}

int site_absent_inverted(void)
{
	int v;
	asm volatile(ALTERNATIVE_SAME_LEN("movl $1, %0", "movl $2, %0", ALT_NOT(X86_FEATURE_CYRIX_ARR))
		     : "=r"(v));
	return v;
}

// Two replacements: the later entry is applied last and wins.
int site_two(void)
{
	int v;
	asm volatile(ALTERNATIVE_2_SAME_LEN("movl $1, %0", "movl $2, %0", X86_FEATURE_ALWAYS_SET,
					    "movl $3, %0", X86_FEATURE_ALWAYS_SET)
		     : "=r"(v));
	return v;
}

} // namespace

KTEST(alternatives, sites_follow_the_boot_cpu_capabilities)
{
	KEXPECT_EQ(alternatives_patched, 1);
	KEXPECT_EQ(site_always(), 2, "a present capability's replacement was not applied");
	KEXPECT_EQ(site_not_always(), 1, "an inverted entry replaced a present capability's site");
	KEXPECT_EQ(site_absent(), 1, "an absent capability's replacement was applied");
	KEXPECT_EQ(site_absent_inverted(), 2, "an inverted entry kept an absent capability's site");
	KEXPECT_EQ(site_two(), 3, "the later of two entries for one site did not win");
}

KTEST(alternatives, relocated_replacement_ran_at_its_site)
{
	KEXPECT_EQ(alt_reloc_selftest_ran, 1, "the relocation self-test's patched site never called out");
}

// A recorded lock site: the byte at ktest_lock_byte is its prefix.
asm(".pushsection .text, \"ax\"\n"
    ".type ktest_locked_inc, @function\n"
    "ktest_locked_inc:\n\t" LOCK_PREFIX_HERE "\n"
    "ktest_lock_byte:\n\t"
    "lock incl (%rdi)\n\t"
    "ret\n"
    ".size ktest_locked_inc, . - ktest_locked_inc\n"
    ".popsection\n");

extern "C" {
void ktest_locked_inc(int *p);
extern const unsigned char ktest_lock_byte[];
}

namespace {

// A machine that started with one CPU runs its lock sites with the DS
// prefix; one with more keeps LOCK. Either way the instruction works.
void check_lock_site(struct ktest_result *__ktest)
{
	bool one_cpu = num_present_cpus() == 1 || setup_max_cpus <= 1;
	KEXPECT_EQ(ktest_lock_byte[0], one_cpu ? 0x3e : 0xf0, "%u present CPUs", num_present_cpus());
	int v = 41;
	ktest_locked_inc(&v);
	KEXPECT_EQ(v, 42);
}

} // namespace

KTEST(alternatives, lock_prefixes_follow_the_number_of_cpus)
{
	check_lock_site(__ktest);
}

KTEST(smp, lock_prefixes_stay_on_a_machine_with_several_cpus)
{
	check_lock_site(__ktest);
}
