/* Model-specific registers. */
#pragma once

#include <kavro/errno.h>
#include <kavro/types.h>
#include <asm/asm.h>

struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};
static_assert(sizeof(struct msr) == 8);

struct msr_info {
	u32 msr_no;
	struct msr reg;
	struct msr *msrs;
	int err;
};

struct msr_regs_info {
	u32 *regs;
	int err;
};

struct cpumask;

/*
 * A read that returns -EIO instead of faulting on an MSR the CPU does not
 * have; %rax and %rdx then read 0.
 */
static inline int native_read_msr_safe(unsigned int msr, u64 *val)
{
	u32 lo, hi;
	int err;

	asm volatile("1:	rdmsr\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_RDMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : [err] "=S"(err), "=a"(lo), "=d"(hi)
		     : "c"(msr));
	*val = ((u64)hi << 32) | lo;
	return err;
}

static inline int native_write_msr_safe(unsigned int msr, u32 low, u32 high)
{
	int err;

	asm volatile("1:	wrmsr\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_WRMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : [err] "=S"(err)
		     : "c"(msr), "a"(low), "d"(high)
		     : "memory");
	return err;
}

#define rdmsrl_safe(msr, p) native_read_msr_safe((msr), (p))
#define wrmsrl_safe(msr, val) native_write_msr_safe((msr), (u32)(val), (u32)((u64)(val) >> 32))

extern "C" {
int msr_read(u32 msr, struct msr *m);
int msr_set_bit(u32 msr, u8 bit);
int msr_clear_bit(u32 msr, u8 bit);
int rdmsr_safe_regs(u32 regs[8]);
int wrmsr_safe_regs(u32 regs[8]);
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs);
struct msr *msrs_alloc(void);
void msrs_free(struct msr *msrs);
void do_trace_read_msr(unsigned int msr, u64 val, int failed);
void do_trace_write_msr(unsigned int msr, u64 val, int failed);
void do_trace_rdpmc(unsigned int counter, u64 val, int failed);
}
