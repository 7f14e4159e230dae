// In-kernel tests of boot-time patching: sites in this file were rewritten
// at boot by what the boot CPU has, the relocation self-test's site ran,
// the breakpoint path emulates a call in the middle of running code, and
// lock prefixes follow the number of CPUs running.
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/ktest.h>
#include <kavro/mutex.h>
#include <kavro/smp.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/cpufeatures.h>
#include <asm/processor.h>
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

constexpr u8 LOCK_BYTE = 0xf0, DS_BYTE = 0x3e;

bool booted_on_one_cpu()
{
	return num_present_cpus() == 1 || setup_max_cpus <= 1;
}

// The lock site's prefix says what the switch state says, the state agrees
// with how the machine booted, and the instruction works either way.
void check_lock_site(struct ktest_result *__ktest)
{
	KEXPECT_EQ(ktest_lock_byte[0], uniproc_patched ? DS_BYTE : LOCK_BYTE);
	if (num_online_cpus() > 1)
		KEXPECT_FALSE(uniproc_patched, "%u CPUs online with the lock prefixes off", num_online_cpus());
	// Nothing brings a CPU up on a machine with one possible CPU, so its
	// boot-time switch is for good.
	if (booted_on_one_cpu() && num_possible_cpus() == 1)
		KEXPECT_EQ(uniproc_patched, !noreplace_smp, "noreplace-smp %d", noreplace_smp);
	if (!booted_on_one_cpu())
		KEXPECT_FALSE(uniproc_patched, "%u present CPUs, max %u", num_present_cpus(), setup_max_cpus);
	int v = 41;
	ktest_locked_inc(&v);
	KEXPECT_EQ(v, 42);
}

constexpr int SHARED_INCS = 200000;

void inc_many(void *p)
{
	for (int i = 0; i < SHARED_INCS; i++)
		ktest_locked_inc(static_cast<int *>(p));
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

// Booted with one CPU out of several ("maxcpus=1"): the lock sites are DS
// prefixes and stay recorded; starting a second CPU turns them back into
// LOCK prefixes before it runs, for good, also after it goes away again.
KTEST_ON_REQUEST(smp_up, second_cpu_gets_the_lock_prefixes_back)
{
	KASSERT_TRUE(num_present_cpus() >= 2 && setup_max_cpus <= 1 && num_online_cpus() == 1,
		     "needs several present CPUs and maxcpus=1: %u present, max %u, %u online",
		     num_present_cpus(), setup_max_cpus, num_online_cpus());
	KEXPECT_TRUE(uniproc_patched);
	KEXPECT_EQ(ktest_lock_byte[0], DS_BYTE);
	{
		MutexGuard g(&text_mutex);
		// The site is recorded: probing its bytes is refused, the bytes
		// around it are free.
		KEXPECT_EQ(alternatives_text_reserved((void *)ktest_lock_byte, (void *)(ktest_lock_byte + 1)), 1);
		KEXPECT_EQ(alternatives_text_reserved((void *)(ktest_lock_byte + 1),
						      (void *)(ktest_lock_byte + 3)), 0);
	}

	unsigned int cpu = cpumask_next(0, cpu_present_mask);
	KASSERT_EQ(add_cpu(cpu), 0, "CPU %u did not come up", cpu);
	KEXPECT_FALSE(uniproc_patched);
	KEXPECT_EQ(ktest_lock_byte[0], LOCK_BYTE);
	KEXPECT_FALSE(boot_cpu_has(X86_FEATURE_UP));

	// Both CPUs increment one counter at once: with the prefix back no
	// increment is lost.
	static int shared;
	KEXPECT_EQ(smp_call_function_single((int)cpu, inc_many, &shared, 0), 0);
	inc_many(&shared);
	// The call waits for nothing: wait for the other CPU's share.
	for (int i = 0; i < 100000000 && READ_ONCE(shared) < 2 * SHARED_INCS; i++)
		cpu_relax();
	smp_mb();
	KEXPECT_EQ(shared, 2 * SHARED_INCS);

	KEXPECT_EQ(remove_cpu(cpu), 0);
	KEXPECT_FALSE(uniproc_patched, "the switch back never happens");
	KEXPECT_EQ(ktest_lock_byte[0], LOCK_BYTE);
}
