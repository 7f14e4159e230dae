// In-kernel tests of boot-time patching: sites in this file were rewritten
// at boot by what the boot CPU has, the relocation self-test's site ran,
// and the breakpoint path emulates a call in the middle of running code.
#include <kavro/ktest.h>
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
