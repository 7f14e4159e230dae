// In-kernel tests of per-CPU access on x86: the boot CPU runs on its own
// area through its GS base, and every this_cpu operation changes the
// running CPU's copy (and nothing else) with the result the operation
// promises, for each operand size, on static and dynamic per-CPU data.
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>

DECLARE_PER_CPU_READ_MOSTLY(int, cpu_number);

namespace {

struct pair16 {
	unsigned long lo, hi;
} __aligned(16);

DEFINE_PER_CPU(u8, pcpu_test_u8);
DEFINE_PER_CPU(u16, pcpu_test_u16);
DEFINE_PER_CPU(u32, pcpu_test_u32);
DEFINE_PER_CPU(u64, pcpu_test_u64);
DEFINE_PER_CPU(struct pair16, pcpu_test_pair);

// The image's load copy of a static per-CPU variable: what a GS base left
// on the load area would change.
template <typename T> T *load_copy(T *var)
{
	return (T *)(__per_cpu_load + ((char *)var - __per_cpu_start));
}

// One operand size through every operation; `var` is a per-CPU pointer
// (static or dynamic), `load` the copy that must stay untouched (or null).
template <typename T> void check_ops(struct ktest_result *__ktest, T *var, T *load, const char *what)
{
	T *mine = per_cpu_ptr(var, smp_processor_id());
	T load_before = load ? *load : 0;

	this_cpu_write(*var, (T)5);
	KEXPECT_EQ((u64)*mine, 5u, "%s: write did not reach the running CPU's copy", what);
	KEXPECT_EQ((u64)this_cpu_read(*var), 5u, "%s: read", what);
	this_cpu_add(*var, 3);
	KEXPECT_EQ((u64)*mine, 8u, "%s: add", what);
	this_cpu_sub(*var, 2);
	KEXPECT_EQ((u64)*mine, 6u, "%s: sub", what);
	this_cpu_inc(*var);
	this_cpu_dec(*var);
	this_cpu_dec(*var);
	KEXPECT_EQ((u64)*mine, 5u, "%s: inc/dec", what);
	this_cpu_or(*var, 0x30);
	KEXPECT_EQ((u64)*mine, 0x35u, "%s: or", what);
	this_cpu_and(*var, 0x1c);
	KEXPECT_EQ((u64)*mine, 0x14u, "%s: and", what);
	KEXPECT_EQ((u64)this_cpu_add_return(*var, 2), 0x16u, "%s: add_return gives the new value", what);
	KEXPECT_EQ((u64)this_cpu_xchg(*var, (T)9), 0x16u, "%s: xchg gives the old value", what);
	KEXPECT_EQ((u64)*mine, 9u, "%s: xchg stores", what);
	KEXPECT_EQ((u64)this_cpu_cmpxchg(*var, (T)1, (T)2), 9u, "%s: failed cmpxchg gives the value", what);
	KEXPECT_EQ((u64)*mine, 9u, "%s: failed cmpxchg must not store", what);
	KEXPECT_EQ((u64)this_cpu_cmpxchg(*var, (T)9, (T)4), 9u, "%s: cmpxchg gives the old value", what);
	KEXPECT_EQ((u64)*mine, 4u, "%s: cmpxchg stores", what);
	T expect = 7;
	KEXPECT_FALSE(this_cpu_try_cmpxchg(*var, &expect, (T)1), "%s: try_cmpxchg on a mismatch", what);
	KEXPECT_EQ((u64)expect, 4u, "%s: try_cmpxchg reports the value found", what);
	KEXPECT_TRUE(this_cpu_try_cmpxchg(*var, &expect, (T)1), "%s: try_cmpxchg on a match", what);
	KEXPECT_EQ((u64)*mine, 1u, "%s: try_cmpxchg stores", what);
	// The top bit survives: no operation truncates to a narrower size.
	T top = (T)((T)1 << (sizeof(T) * 8 - 1));
	this_cpu_write(*var, top);
	this_cpu_add(*var, 1);
	KEXPECT_EQ((u64)*mine, (u64)top + 1, "%s: full-width add", what);
	if (load)
		KEXPECT_EQ((u64)*load, (u64)load_before, "%s: the load area's copy changed", what);
}

} // namespace

KTEST(percpu, boot_cpu_gs_base_is_its_own_area)
{
	unsigned long gs = native_read_msr(MSR_GS_BASE);
	KEXPECT_EQ(gs, per_cpu_offset(0), "GS base is not CPU 0's per-CPU offset");
	KEXPECT_NE(gs, (unsigned long)__per_cpu_load, "GS base still on the image's load area");
	KEXPECT_EQ(this_cpu_read(this_cpu_off), per_cpu_offset(0));
	KEXPECT_EQ(smp_processor_id(), 0);
	KEXPECT_TRUE(raw_cpu_ptr(&cpu_number) == per_cpu_ptr(&cpu_number, 0),
		     "this CPU's pointer and CPU 0's pointer differ");
	// The section is linked at 0: a variable's address is its offset.
	KEXPECT_EQ((unsigned long)__per_cpu_start, 0ul);
	KEXPECT_TRUE((unsigned long)&pcpu_test_u64 < (unsigned long)__per_cpu_end);
}

KTEST(percpu, operations_change_only_the_running_cpus_static_copy)
{
	check_ops(__ktest, &pcpu_test_u8, load_copy(&pcpu_test_u8), "u8");
	check_ops(__ktest, &pcpu_test_u16, load_copy(&pcpu_test_u16), "u16");
	check_ops(__ktest, &pcpu_test_u32, load_copy(&pcpu_test_u32), "u32");
	check_ops(__ktest, &pcpu_test_u64, load_copy(&pcpu_test_u64), "u64");
}

KTEST(percpu, operations_work_on_dynamic_per_cpu_memory)
{
	auto *p8 = alloc_percpu(u8);
	auto *p16 = alloc_percpu(u16);
	auto *p32 = alloc_percpu(u32);
	auto *p64 = alloc_percpu(u64);
	KASSERT_TRUE(p8 && p16 && p32 && p64, "per-CPU allocation failed");
	check_ops(__ktest, p8, (u8 *)nullptr, "dynamic u8");
	check_ops(__ktest, p16, (u16 *)nullptr, "dynamic u16");
	check_ops(__ktest, p32, (u32 *)nullptr, "dynamic u32");
	check_ops(__ktest, p64, (u64 *)nullptr, "dynamic u64");
	free_percpu(p8);
	free_percpu(p16);
	free_percpu(p32);
	free_percpu(p64);
}

KTEST(percpu, pair_exchange_needs_both_halves_to_match)
{
	struct pair16 *mine = this_cpu_ptr(&pcpu_test_pair);
	struct pair16 *load = load_copy(&pcpu_test_pair);
	struct pair16 load_before = *load;
	mine->lo = 1;
	mine->hi = 2;

	struct Case {
		unsigned long expect_lo, expect_hi;
		bool stores;
	};
	const Case cases[] = {
		{1, 3, false}, // high half differs
		{4, 2, false}, // low half differs
		{1, 2, true},
	};
	for (const Case &c : cases) {
		unsigned __int128 old = ((unsigned __int128)c.expect_hi << 64) | c.expect_lo;
		unsigned __int128 nval = ((unsigned __int128)20 << 64) | 10;
		bool ok = this_cpu_try_cmpxchg128(pcpu_test_pair, &old, nval);
		KEXPECT_EQ(ok, c.stores, "expected %lu:%lu", c.expect_hi, c.expect_lo);
		if (c.stores) {
			KEXPECT_EQ(mine->lo, 10ul);
			KEXPECT_EQ(mine->hi, 20ul);
		} else {
			KEXPECT_EQ((unsigned long)old, 1ul, "the value found is not reported");
			KEXPECT_EQ((unsigned long)(old >> 64), 2ul, "the value found is not reported");
			KEXPECT_EQ(mine->lo, 1ul, "a mismatch stored");
			KEXPECT_EQ(mine->hi, 2ul, "a mismatch stored");
		}
	}
	KEXPECT_EQ(load->lo, load_before.lo, "the load area's copy changed");
	KEXPECT_EQ(load->hi, load_before.hi, "the load area's copy changed");
}

// The sites call the emulation until boot patching puts CMPXCHG16B there:
// where the processor has the instruction, both must agree on every case.
static bool pair_exchange_by_instruction(struct pair16 *pcp, unsigned long *lo, unsigned long *hi,
					 unsigned long new_lo, unsigned long new_hi)
{
	bool ok;
	asm volatile("cmpxchg16b %%gs:(%%rsi)"
		     : "+a"(*lo), "+d"(*hi), "+m"(*pcp), "=@ccz"(ok)
		     : "b"(new_lo), "c"(new_hi), "S"(pcp));
	return ok;
}

KTEST(percpu, pair_exchange_emulation_agrees_with_the_instruction)
{
	u32 eax = 1, ebx = 0, ecx = 0, edx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	if (!(ecx & (1u << 13))) {
		pr_info("ktest: percpu: no CMPXCHG16B on this processor, only the emulation runs\n");
		return;
	}
	struct pair16 *mine = this_cpu_ptr(&pcpu_test_pair);
	const unsigned long expected[][2] = {{1, 2}, {1, 3}, {4, 2}};
	for (const auto &e : expected) {
		mine->lo = 1;
		mine->hi = 2;
		unsigned __int128 old = ((unsigned __int128)e[1] << 64) | e[0];
		bool emulated = this_cpu_try_cmpxchg128(pcpu_test_pair, &old, 7);
		struct pair16 after_emulation = *mine;
		mine->lo = 1;
		mine->hi = 2;
		unsigned long lo = e[0], hi = e[1];
		bool real = pair_exchange_by_instruction(&pcpu_test_pair, &lo, &hi, 7, 0);
		KEXPECT_EQ(emulated, real, "expected %lu:%lu", e[1], e[0]);
		KEXPECT_EQ((unsigned long)old, lo, "value found, low half");
		KEXPECT_EQ((unsigned long)(old >> 64), hi, "value found, high half");
		KEXPECT_EQ(after_emulation.lo, mine->lo, "stored pair, low half");
		KEXPECT_EQ(after_emulation.hi, mine->hi, "stored pair, high half");
	}
}
