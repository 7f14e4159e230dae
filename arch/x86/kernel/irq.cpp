// External-interrupt and system-vector handlers: the C side of every
// device vector, the architecture's own system vectors that no driver
// owns, the per-CPU vector tables, and bad-interrupt acknowledgement.

#include <kavro/bitops.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/irq_work.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/ratelimit.h>
#include <kavro/smp.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/irq_vectors.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include <asm/ptrace.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/percpu.h>
#include <kavro/vmalloc.h>

extern "C" {
DEFINE_PER_CPU(vector_irq_t, vector_irq);
DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
int irq_mis_count;
void (*x86_platform_ipi_callback)(void);
void __sysvec_error_interrupt(struct pt_regs *regs);
void __spurious_interrupt(struct pt_regs *regs, u32 vector);
void __sysvec_spurious_apic_interrupt(struct pt_regs *regs);
void __sysvec_apic_timer_interrupt(struct pt_regs *regs);
void __sysvec_reschedule_ipi(struct pt_regs *regs);
void __sysvec_call_function(struct pt_regs *regs);
void __sysvec_call_function_single(struct pt_regs *regs);
void __sysvec_reboot(struct pt_regs *regs);
}

// Each CPU's hard-interrupt stack: a backing store in its per-CPU area,
// mapped a second time in the vmap area so that guard gaps surround it.
// The top word of the mapping receives the interrupted stack pointer on
// every switch, which is how stack walkers get back to it.
DEFINE_PER_CPU_PAGE_ALIGNED(char, irq_stack_backing_store[IRQ_STACK_SIZE]);
extern "C" {
DEFINE_PER_CPU(unsigned long *, hardirq_stack_ptr);
DEFINE_PER_CPU(bool, hardirq_stack_inuse);
}

template <typename Body> static void irq_body_thunk(void *arg)
{
	(*static_cast<Body *>(arg))();
}

// Runs fn(arg) on this CPU's interrupt stack. The old stack pointer is
// stored at the top word, the call is made 16-byte aligned below it, and
// the pop after the call restores the old stack.
static inline void call_on_irqstack(void (*fn)(void *), void *arg)
{
	unsigned long *tos = this_cpu_read(hardirq_stack_ptr);
	__asm__ __volatile__("movq %%rsp, (%[tos])\n\t"
			     "movq %[tos], %%rsp\n\t"
			     "subq $8, %%rsp\n\t"
			     "call *%[fn]\n\t"
			     "addq $8, %%rsp\n\t"
			     "popq %%rsp\n\t"
			     : "+D"(arg)
			     : [tos] "r"(tos), [fn] "r"(fn)
			     : "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc");
}

// The part of interrupt entry every vector shares: hard-interrupt
// context around the body, on the interrupt stack unless the CPU is on it
// already (a nested interrupt) or came from user mode, and pending
// softirqs run on the way out (on the interrupt stack too).
template <typename Body> static inline void run_irq_body(struct pt_regs *regs, Body body)
{
	auto whole = [&] {
		irq_enter();
		body();
		irq_exit();
	};
	this_cpu_write(irq_stat.kvm_cpu_l1tf_flush_l1d, 1);
	if (user_mode(regs) || this_cpu_read(hardirq_stack_inuse) || !this_cpu_read(hardirq_stack_ptr)) {
		whole();
		return;
	}
	this_cpu_write(hardirq_stack_inuse, true);
	call_on_irqstack(irq_body_thunk<decltype(whole)>, &whole);
	this_cpu_write(hardirq_stack_inuse, false);
}

extern "C" void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (__ratelimit(&rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	// The local APIC would wait for this end of interrupt for ever.
	apic_eoi();
}

static void __common_interrupt(struct pt_regs *regs, u32 vector)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	struct irq_desc *desc = __this_cpu_read(vector_irq[vector]);

	if (likely(!IS_ERR_OR_NULL(desc))) {
		desc->handle_irq(desc);
	} else {
		lock_vector_lock();
		desc = __this_cpu_read(vector_irq[vector]);
		if (!IS_ERR_OR_NULL(desc)) {
			unlock_vector_lock();
			desc->handle_irq(desc);
		} else if (desc == VECTOR_UNUSED) {
			static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
			if (__ratelimit(&rs))
				pr_emerg("No irq handler for %d.%u\n", smp_processor_id(), vector);
			unlock_vector_lock();
			apic_eoi();
		} else {
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
			unlock_vector_lock();
			apic_eoi();
		}
	}
	set_irq_regs(old_regs);
}

extern "C" void common_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u32 vector = (u8)error_code;
	run_irq_body(regs, [&] { __common_interrupt(regs, vector); });
}

extern "C" void spurious_interrupt(struct pt_regs *regs, unsigned long error_code)
{
	u32 vector = (u8)error_code;
	run_irq_body(regs, [&] { __spurious_interrupt(regs, vector); });
}

#define DEFINE_SYSVEC(name)                                                    \
	extern "C" void sysvec_##name(struct pt_regs *regs)                    \
	{                                                                      \
		run_irq_body(regs, [&] { __sysvec_##name(regs); });            \
	}

DEFINE_SYSVEC(error_interrupt)
DEFINE_SYSVEC(spurious_apic_interrupt)
DEFINE_SYSVEC(apic_timer_interrupt)
DEFINE_SYSVEC(reschedule_ipi)
DEFINE_SYSVEC(call_function)
DEFINE_SYSVEC(call_function_single)
DEFINE_SYSVEC(reboot)

static void __sysvec_x86_platform_ipi(struct pt_regs *regs)
{
	struct pt_regs *old_regs = set_irq_regs(regs);
	apic_eoi();
	inc_irq_stat(x86_platform_ipis);
	if (x86_platform_ipi_callback)
		x86_platform_ipi_callback();
	set_irq_regs(old_regs);
}
DEFINE_SYSVEC(x86_platform_ipi)

static void __sysvec_thermal(struct pt_regs *regs)
{
	inc_irq_stat(irq_thermal_count);
	// No thermal driver yet: none of these is expected.
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", smp_processor_id());
	apic_eoi();
}
DEFINE_SYSVEC(thermal)

static void __sysvec_irq_work(struct pt_regs *regs)
{
	apic_eoi();
	inc_irq_stat(apic_irq_work_irqs);
	irq_work_run();
}
DEFINE_SYSVEC(irq_work)

extern "C" void arch_irq_work_raise(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	__apic_send_IPI_self(IRQ_WORK_VECTOR);
	apic_wait_icr_idle();
}

extern "C" bool arch_irq_work_has_interrupt(void)
{
	return boot_cpu_has(X86_FEATURE_APIC);
}

extern "C" int irq_init_percpu_irqstack(unsigned int cpu)
{
	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	struct page *pages[IRQ_STACK_SIZE / PAGE_SIZE];
	char *store = reinterpret_cast<char *>(per_cpu_ptr(&irq_stack_backing_store, cpu));
	for (unsigned int i = 0; i < IRQ_STACK_SIZE / PAGE_SIZE; i++)
		pages[i] = phys_to_page(per_cpu_ptr_to_phys(store + i * PAGE_SIZE));
	void *va = vmap(pages, IRQ_STACK_SIZE / PAGE_SIZE, VM_VMAP, pgprot_val(PAGE_KERNEL));
	if (!va)
		return -ENOMEM;
	per_cpu(hardirq_stack_ptr, cpu) =
		reinterpret_cast<unsigned long *>(static_cast<char *>(va) + IRQ_STACK_SIZE - 8);
	return 0;
}

extern "C" u64 arch_irq_stat_cpu(unsigned int cpu)
{
	const irq_cpustat_t *st = &per_cpu(irq_stat, cpu);
	u64 sum = st->__nmi_count;
	sum += st->apic_timer_irqs;
	sum += st->irq_spurious_count;
	sum += st->apic_perf_irqs;
	sum += st->apic_irq_work_irqs;
	sum += st->icr_read_retry_count;
	if (x86_platform_ipi_callback)
		sum += st->x86_platform_ipis;
	sum += st->irq_resched_count;
	sum += st->irq_call_count;
	sum += st->irq_thermal_count;
	sum += st->irq_threshold_count;
	sum += st->irq_hv_callback_count;
	sum += st->irq_hv_reenlightenment_count;
	sum += st->hyperv_stimer0_count;
	// Machine-check counters join when machine-check handling exists.
	return sum;
}

extern "C" u64 arch_irq_stat(void)
{
	return (u64)(s64)__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED);
}

namespace {

// One per-CPU row of /proc/interrupts: the label, the counter (none: no
// such events are handled here, the row reads zero) and its description.
struct irq_stat_row {
	const char *label;
	unsigned int irq_cpustat_t::*count;
	const char *desc;
};

constexpr irq_stat_row rows_before_platform[] = {
	{"NMI", &irq_cpustat_t::__nmi_count, "  Non-maskable interrupts\n"},
	{"LOC", &irq_cpustat_t::apic_timer_irqs, "  Local timer interrupts\n"},
	{"SPU", &irq_cpustat_t::irq_spurious_count, "  Spurious interrupts\n"},
	{"PMI", &irq_cpustat_t::apic_perf_irqs, "  Performance monitoring interrupts\n"},
	{"IWI", &irq_cpustat_t::apic_irq_work_irqs, "  IRQ work interrupts\n"},
	{"RTR", &irq_cpustat_t::icr_read_retry_count, "  APIC ICR read retries\n"},
};
constexpr irq_stat_row platform_row = {"PLT", &irq_cpustat_t::x86_platform_ipis, "  Platform interrupts\n"};
constexpr irq_stat_row rows_after_platform[] = {
	{"RES", &irq_cpustat_t::irq_resched_count, "  Rescheduling interrupts\n"},
	{"CAL", &irq_cpustat_t::irq_call_count, "  Function call interrupts\n"},
	{"TLB", &irq_cpustat_t::irq_tlb_count, "  TLB shootdowns\n"},
	{"TRM", &irq_cpustat_t::irq_thermal_count, "  Thermal event interrupts\n"},
	{"THR", &irq_cpustat_t::irq_threshold_count, "  Threshold APIC interrupts\n"},
	{"DFR", &irq_cpustat_t::irq_deferred_error_count, "  Deferred Error APIC interrupts\n"},
	// No machine-check handling yet: no exceptions or polls to count.
	{"MCE", nullptr, "  Machine check exceptions\n"},
	{"MCP", nullptr, "  Machine check polls\n"},
};
struct hv_row {
	irq_stat_row row;
	unsigned int vector;
};
constexpr hv_row hypervisor_rows[] = {
	{{"HYP", &irq_cpustat_t::irq_hv_callback_count, "  Hypervisor callback interrupts\n"}, 0xf3},
	{{"HRE", &irq_cpustat_t::irq_hv_reenlightenment_count, "  Hyper-V reenlightenment interrupts\n"}, 0xee},
	{{"HVS", &irq_cpustat_t::hyperv_stimer0_count, "  Hyper-V stimer0 interrupts\n"}, 0xed},
};
constexpr irq_stat_row posted_rows[] = {
	{"PIN", &irq_cpustat_t::kvm_posted_intr_ipis, "  Posted-interrupt notification event\n"},
	{"NPI", &irq_cpustat_t::kvm_posted_intr_nested_ipis, "  Nested posted-interrupt event\n"},
	{"PIW", &irq_cpustat_t::kvm_posted_intr_wakeup_ipis, "  Posted-interrupt wakeup event\n"},
};

void show_row(struct seq_file *p, int prec, const irq_stat_row &r)
{
	unsigned int j;

	seq_printf(p, "%*s: ", prec, r.label);
	for_each_online_cpu(j)
		seq_printf(p, "%10u ", r.count ? per_cpu(irq_stat, j).*r.count : 0);
	seq_puts(p, r.desc);
}

} // namespace

// The architecture's rows at the end of /proc/interrupts.
extern "C" int arch_show_interrupts(struct seq_file *p, int prec)
{
	for (const irq_stat_row &r : rows_before_platform)
		show_row(p, prec, r);
	if (x86_platform_ipi_callback)
		show_row(p, prec, platform_row);
	for (const irq_stat_row &r : rows_after_platform)
		show_row(p, prec, r);
	for (const hv_row &h : hypervisor_rows)
		if (test_bit(h.vector, system_vectors))
			show_row(p, prec, h.row);
	seq_printf(p, "%*s: %10u\n", prec, "ERR", (unsigned int)__atomic_load_n(&irq_err_count, __ATOMIC_RELAXED));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", (unsigned int)__atomic_load_n(&irq_mis_count, __ATOMIC_RELAXED));
	for (const irq_stat_row &r : posted_rows)
		show_row(p, prec, r);
	return 0;
}

// On a CPU going offline, interrupts off: every line leaves it; then
// whatever was already on its way here gets a millisecond to arrive, and
// an interrupt still pending in this CPU's request register is raised
// again on the line's new target. After this every slot that held a line
// is empty, except those re-raised elsewhere, which hold the retriggered
// marker.
extern "C" void fixup_irqs(void)
{
	irq_migrate_all_off_this_cpu();

	udelay(1000);

	for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
		struct irq_desc *desc = __this_cpu_read(vector_irq[vector]);

		if (IS_ERR_OR_NULL(desc))
			continue;
		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			raw_spin_lock(&desc->lock);
			struct irq_data *data = irq_desc_get_irq_data(desc);
			if (data->chip && data->chip->irq_retrigger) {
				data->chip->irq_retrigger(data);
				__this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
			}
			raw_spin_unlock(&desc->lock);
		}
		if (__this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
			__this_cpu_write(vector_irq[vector], VECTOR_UNUSED);
	}
}
