// NMI backtraces: one CPU asks a set of others to print their state from
// their NMI handlers and waits a bounded time for the answers. Only one
// request runs at a time; each answering CPU clears its own bit.
#define MODULE_PARAM_PREFIX "nmi_backtrace."

#include <kavro/nmi.h>
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <asm/ptrace.h>

extern "C" {
/* Services of the scheduler and the lock-up detectors, when present. */
bool cpu_in_idle(unsigned long pc) __weak;
void touch_softlockup_watchdog(void) __weak;
}

namespace {

/* Room for 8192 CPUs, the largest mask the kernel can be built with. */
constexpr unsigned int BACKTRACE_MASK_BITS = 8192;

/* CPUs that still owe a backtrace. */
unsigned long backtrace_mask[BITS_TO_LONGS(BACKTRACE_MASK_BITS)];
/* Bit 0: a request is in progress. */
unsigned long backtrace_flag;

/* About ten seconds in 1 ms steps. */
constexpr int BACKTRACE_WAIT_ROUNDS = 10000;

/* The CPUs a mask can hold here: the possible ones, within our bitmap. */
unsigned int mask_bits()
{
	return nr_cpu_ids < BACKTRACE_MASK_BITS ? nr_cpu_ids : BACKTRACE_MASK_BITS;
}

} // namespace

extern "C" {

bool backtrace_idle;
module_param(backtrace_idle, bool, 0644);

/*
 * A cpumask is a bitmap of unsigned longs at its start; only the words that
 * cover the possible CPUs are read.
 */
void nmi_trigger_cpumask_backtrace(const struct cpumask *mask, int exclude_cpu,
				   void (*raise)(struct cpumask *mask))
{
	unsigned int nbits = mask_bits();
	int i, this_cpu;

	preempt_disable();
	this_cpu = smp_processor_id();

	/* Another request is running: no CPU may be asked to print twice. */
	if (test_and_set_bit(0, &backtrace_flag)) {
		preempt_enable();
		return;
	}

	bitmap_copy(backtrace_mask, reinterpret_cast<const unsigned long *>(mask), nbits);
	if (exclude_cpu != -1 && (unsigned int)exclude_cpu < nbits)
		clear_bit(exclude_cpu, backtrace_mask);

	/* Our own backtrace needs no NMI. */
	if ((unsigned int)this_cpu < nbits && test_bit(this_cpu, backtrace_mask))
		nmi_cpu_backtrace(nullptr);

	if (!bitmap_empty(backtrace_mask, nbits)) {
		pr_info("Sending NMI from CPU %d to CPUs %*pbl:\n", this_cpu, (int)nbits,
			backtrace_mask);
		raise(reinterpret_cast<struct cpumask *>(backtrace_mask));
	}

	/* CPUs that do not answer in time are not reported. */
	for (i = 0; i < BACKTRACE_WAIT_ROUNDS; i++) {
		if (bitmap_empty(backtrace_mask, nbits))
			break;
		mdelay(1);
		if (touch_softlockup_watchdog)
			touch_softlockup_watchdog();
	}

	printk_trigger_flush();

	clear_bit_unlock(0, &backtrace_flag);
	preempt_enable();
}

bool nmi_cpu_backtrace(struct pt_regs *regs)
{
	int cpu = smp_processor_id();
	unsigned long flags;

	if ((unsigned int)cpu >= mask_bits() || !test_bit(cpu, backtrace_mask))
		return false;

	printk_cpu_sync_get_irqsave(flags);
	if (!READ_ONCE(backtrace_idle) && regs && cpu_in_idle && cpu_in_idle(regs->ip)) {
		pr_warn("NMI backtrace for cpu %d skipped: idling at %pS\n", cpu,
			(void *)regs->ip);
	} else {
		pr_warn("NMI backtrace for cpu %d\n", cpu);
		if (regs)
			show_regs(regs);
		else
			dump_stack();
	}
	printk_cpu_sync_put_irqrestore(flags);

	/* The requester polls the mask: clear only once everything is printed. */
	clear_bit(cpu, backtrace_mask);
	return true;
}

} // extern "C"
