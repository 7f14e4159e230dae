// MSR helpers: bit updates that report whether they wrote, and accesses
// run on a given CPU or set of CPUs (MSRs are per CPU).

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <asm/msr.h>

// The cross-CPU call: runs func on cpu with interrupts off and waits for it.
typedef void (*smp_call_func_t)(void *info);
extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

namespace {

int msr_write(u32 msr, struct msr *m)
{
	return wrmsrl_safe(msr, m->q);
}

// < 0 error, 0 the bit was already so (nothing written), 1 written.
int __flip_bit(u32 msr, u8 bit, bool set)
{
	struct msr m, m1;
	int err;

	if (bit > 63)
		return -EINVAL;
	err = msr_read(msr, &m);
	if (err)
		return err;
	m1 = m;
	if (set)
		m1.q |= 1ULL << bit;
	else
		m1.q &= ~(1ULL << bit);
	if (m1.q == m.q)
		return 0;
	err = msr_write(msr, &m1);
	if (err)
		return err;
	return 1;
}

struct msr *slot(struct msr_info *rv)
{
	return rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;
}

void __rdmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = slot(rv);
	asm volatile("rdmsr" : "=a"(reg->l), "=d"(reg->h) : "c"(rv->msr_no));
}

void __wrmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = slot(rv);

	asm volatile("wrmsr" : : "c"(rv->msr_no), "a"(reg->l), "d"(reg->h) : "memory");
}

void __rdmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	rv->err = native_read_msr_safe(rv->msr_no, &rv->reg.q);
}

void __wrmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	rv->err = native_write_msr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

void __rdmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = rdmsr_safe_regs(rv->regs);
}

void __wrmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = wrmsr_safe_regs(rv->regs);
}

void __rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs,
		     void (*func)(void *))
{
	struct msr_info rv = {};
	unsigned int cpu;

	rv.msr_no = msr_no;
	rv.msrs = msrs;
	preempt_disable();
	for_each_cpu(cpu, mask)
		smp_call_function_single(cpu, func, &rv, 1);
	preempt_enable();
}

} // namespace

extern "C" {

int msr_read(u32 msr, struct msr *m)
{
	u64 val;
	int err = rdmsrl_safe(msr, &val);

	if (!err)
		m->q = val;
	return err;
}

int msr_set_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, true);
}

int msr_clear_bit(u32 msr, u8 bit)
{
	return __flip_bit(msr, bit, false);
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = smp_call_function_single(cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv = {};

	rv.msr_no = msr_no;
	rv.reg.q = q;
	return smp_call_function_single(cpu, __wrmsr_on_cpu, &rv, 1);
}

// The cross call waits for the body, so the result is ready on return.
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	err = smp_call_function_single(cpu, __rdmsr_safe_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err ? err : rv.err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);

	*q = (u64)high << 32 | low;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	err = smp_call_function_single(cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	struct msr_info rv = {};
	int err;

	rv.msr_no = msr_no;
	rv.reg.q = q;
	err = smp_call_function_single(cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single(cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single(cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);

	return err ? err : rv.err;
}

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

struct msr *msrs_alloc(void)
{
	auto *msrs = static_cast<struct msr *>(__alloc_percpu(sizeof(struct msr), 8));

	if (!msrs) {
		pr_warn("%s: error allocating msrs\n", __func__);
		return nullptr;
	}
	return msrs;
}

void msrs_free(struct msr *msrs)
{
	free_percpu(msrs);
}

// MSR trace events come with the tracing core; nothing is recorded before.
void do_trace_read_msr(unsigned int msr, u64 val, int failed)
{
}

void do_trace_write_msr(unsigned int msr, u64 val, int failed)
{
}

void do_trace_rdpmc(unsigned int counter, u64 val, int failed)
{
}

} // extern "C"
