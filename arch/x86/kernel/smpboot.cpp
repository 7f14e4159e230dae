// Starting the application processors: preparing the CPUs, waking one AP
// with the INIT / STARTUP sequence through the real-mode trampoline, the
// AP's own way up to its idle loop, and the end-of-boot summary.

// The device model first: its list walker has a member named like the
// running-task macro.
#include <kavro/cpu.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/jiffies.h>
#include <kavro/mc146818rtc.h>
#include <kavro/mm.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/topology.h>
#include <asm/alternative.h>
#include <asm/apic.h>
#include <asm/cpuinfo.h>
#include <asm/fpu.h>
#include <asm/current.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/realmode.h>
#include <asm/smp.h>
#include <asm/topology.h>
#include <asm/special_insns.h>
#include <asm/x86_init.h>
#include "../../../init/boot_stages.h"

extern "C" {
DEFINE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);
DECLARE_PER_CPU(unsigned long, cpu_cr4_shadow);

// Read by the start code before the AP has a stack: where to go and on
// which stack.
extern unsigned long initial_code;
extern unsigned long initial_stack;

extern unsigned long phys_cpu_present_map[];
extern unsigned long loops_per_jiffy;
extern struct mm_struct init_mm;

void start_secondary(void *unused);
void disable_ioapic_support(void);
void lapic_online(void);
void apic_ap_setup(void);
void setup_boot_APIC_clock(void);
void check_tsc_sync_target(void);
void cpu_init_secondary(void);
void topology_reset_possible_cpus_up(void);
int early_cpu_to_node(int cpu);
void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu);
void calibrate_delay(void);
int irq_init_percpu_irqstack(unsigned int cpu);
void lock_vector_lock(void);
void unlock_vector_lock(void);
void rcutree_report_cpu_starting(unsigned int cpu);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);

}

// Microseconds of INIT assertion; the all-ones value means "not chosen".
static u32 init_udelay = 0xFFFFFFFFu;

static int __init cpu_init_udelay(char *str)
{
	int v;

	if (get_option(&str, &v))
		init_udelay = (u32)v;
	return 0;
}
early_param("cpu_init_udelay", cpu_init_udelay);

static void __init smp_quirk_init_udelay(void)
{
	if (init_udelay != 0xFFFFFFFFu)
		return;
	const struct cpuinfo_x86 *c = &boot_cpu_data;
	// Modern processors need no settling time after INIT.
	if ((c->x86_vendor == X86_VENDOR_INTEL && ((u32)c->x86 << 8 | c->x86_model) > 0x600) ||
	    (c->x86_vendor == X86_VENDOR_HYGON && c->x86 >= 0x18) ||
	    (c->x86_vendor == X86_VENDOR_AMD && c->x86 >= 0xF)) {
		init_udelay = 0;
		return;
	}
	init_udelay = 10000;
}

/* ---- The BIOS warm-reset vector ---- */

static unsigned int smpboot_warm_reset_vector_count;

static void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (!smpboot_warm_reset_vector_count++) {
		rtc_cmos_write(0xa, 0xf);
		*static_cast<volatile u16 *>(phys_to_virt(0x469)) = (u16)(start_eip >> 4);
		*static_cast<volatile u16 *>(phys_to_virt(0x467)) = (u16)(start_eip & 0xf);
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
}

static void smpboot_restore_warm_reset_vector(void)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc_lock, flags);
	if (!--smpboot_warm_reset_vector_count) {
		rtc_cmos_write(0, 0xf);
		*static_cast<volatile u32 *>(phys_to_virt(0x467)) = 0;
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
}

/* ---- Preparing ---- */

extern "C" void native_smp_prepare_boot_cpu(void)
{
	// Paravirtual spin locks are not built: nothing to choose here.
}

static bool __init alloc_topology_masks(unsigned int cpu)
{
	int node = early_cpu_to_node((int)cpu);

	return zalloc_cpumask_var_node(&per_cpu(cpu_sibling_map, cpu), GFP_KERNEL, node) &&
	       zalloc_cpumask_var_node(&per_cpu(cpu_core_map, cpu), GFP_KERNEL, node) &&
	       zalloc_cpumask_var_node(&per_cpu(cpu_die_map, cpu), GFP_KERNEL, node) &&
	       zalloc_cpumask_var_node(&per_cpu(cpu_llc_shared_map, cpu), GFP_KERNEL, node) &&
	       zalloc_cpumask_var_node(&per_cpu(cpu_l2c_shared_map, cpu), GFP_KERNEL, node);
}

extern "C" void __init smp_prepare_cpus_common(void)
{
	unsigned int cpu;

	// The boot CPU's record: everything identified so far.
	struct cpuinfo_x86 *c = &per_cpu(cpu_info, 0);
	*c = boot_cpu_data;
	c->cpu_index = 0;
	c->loops_per_jiffy = loops_per_jiffy;
	c->initialized = 1;

	for_each_possible_cpu(cpu) {
		if (cpu)
			per_cpu(cpu_info, cpu).cpu_index = (u16)nr_cpu_ids;
	}
	for_each_possible_cpu(cpu) {
		if (!alloc_topology_masks(cpu))
			panic("smpboot: no memory for the CPU topology masks\n");
	}
	set_cpu_sibling_map(0);
}

extern "C" void __init disable_smp(void)
{
	pr_info("smpboot: SMP disabled\n");
	disable_ioapic_support();
	topology_reset_possible_cpus_up();
	cpumask_set_cpu(0, per_cpu(cpu_sibling_map, 0));
	cpumask_set_cpu(0, per_cpu(cpu_core_map, 0));
	cpumask_set_cpu(0, per_cpu(cpu_die_map, 0));
}

extern "C" void arch_disable_smp_support(void)
{
	disable_ioapic_support();
}

extern "C" u32 cpuid_to_apicid[NR_CPUS];

// The first thread of its core: the SMT bits of its APIC ID are zero.
extern "C" bool topology_is_primary_thread(unsigned int cpu)
{
	u32 apicid = cpuid_to_apicid[cpu];
	unsigned int shift = x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN];

	return !(apicid & ((1u << shift) - 1));
}

extern "C" void __init native_smp_prepare_cpus(unsigned int max_cpus)
{
	smp_prepare_cpus_common();
	// How many threads a core has decides what SMT control can do.
	cpu_smt_set_num_threads(__max_threads_per_core, __max_threads_per_core);

	switch (apic_intr_mode) {
	case APIC_PIC:
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		disable_smp();
		return;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		disable_smp();
		x86_init.timers.setup_percpu_clockev();
		return;
	case APIC_VIRTUAL_WIRE:
	case APIC_SYMMETRIC_IO:
		break;
	}

	x86_init.timers.setup_percpu_clockev();
	pr_info("smpboot: CPU0: ");
	print_cpu_info(&per_cpu(cpu_info, 0));

	smp_quirk_init_udelay();
}

extern "C" bool arch_cpuhp_init_parallel_bringup(void)
{
	if (!x86_cpuinit.parallel_bringup) {
		pr_info("smpboot: Parallel CPU startup disabled by the platform\n");
		return false;
	}
	smpboot_control = STARTUP_READ_APICID;
	pr_debug("smpboot: Parallel CPU startup enabled: 0x%08x\n", smpboot_control);
	return true;
}

/* ---- Waking one AP ---- */

static int wakeup_secondary_cpu_via_init(u32 phys_apicid, unsigned long start_eip)
{
	u32 send_status = 0, accept_status = 0;
	int maxlvt, num_starts = 2;

	preempt_disable();
	maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);

	auto wait_icr = [] { return apic->safe_wait_icr_idle ? apic->safe_wait_icr_idle() : 0; };

	// INIT, asserted then de-asserted, level-triggered.
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, phys_apicid);
	send_status = wait_icr();
	udelay(init_udelay);
	apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, phys_apicid);
	send_status = wait_icr();
	mb();

	pr_debug("smpboot: #startup loops: %d\n", num_starts);
	for (int j = 1; j <= num_starts; j++) {
		pr_debug("smpboot: Sending STARTUP #%d\n", j);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
		pr_debug("smpboot: After apic_write\n");

		apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), phys_apicid);
		udelay(init_udelay == 0 ? 10 : 300);
		pr_debug("smpboot: Startup point 1\n");
		pr_debug("smpboot: Waiting for send to finish...\n");
		send_status = wait_icr();
		udelay(init_udelay == 0 ? 10 : 200);
		if (maxlvt > 3)
			apic_write(APIC_ESR, 0);
		accept_status = apic_read(APIC_ESR) & 0xEF;
		if (send_status || accept_status)
			break;
	}
	pr_debug("smpboot: After Startup\n");
	if (send_status)
		pr_err("smpboot: APIC never delivered???\n");
	if (accept_status)
		pr_err("smpboot: APIC delivery error (%x)\n", accept_status);
	preempt_enable();
	return (int)(send_status | accept_status);
}

static unsigned int digits(unsigned int n)
{
	unsigned int d = 1;

	while (n >= 10) {
		n /= 10;
		d++;
	}
	return d;
}

// During boot one line per node lists the CPUs as they start; later each
// start gets its own line.
static void announce_cpu(int cpu, u32 apicid)
{
	static int width, node_width, first = 1;
	static int current_node = NUMA_NO_NODE;
	int node = early_cpu_to_node(cpu);

	if (!width)
		width = (int)digits(num_possible_cpus()) + 1;
	if (!node_width)
		node_width = (int)digits(num_node_state(N_POSSIBLE)) + 1;

	if (system_state < SYSTEM_RUNNING) {
		if (first)
			pr_info("smpboot: x86: Booting SMP configuration:\n");
		if (node != current_node) {
			if (current_node > NUMA_NO_NODE)
				pr_cont("\n");
			current_node = node;
			printk(KERN_INFO ".... node %*s#%d, CPUs:  ", node_width - (int)digits((unsigned)node),
			       " ", node);
		}
		if (first)
			pr_cont("%*s", width + 1, " ");
		first = 0;
		pr_cont("%*s#%d", width - (int)digits((unsigned)cpu), " ", cpu);
	} else {
		pr_info("smpboot: Booting Node %d Processor %d APIC 0x%x\n", node, cpu, apicid);
	}
}

extern "C" int common_cpu_up(unsigned int cpu, struct task_struct *idle)
{
	per_cpu(pcpu_hot.current_task, cpu) = idle;
	per_cpu(pcpu_hot.top_of_stack, cpu) = (unsigned long)idle->stack + THREAD_SIZE;
	return irq_init_percpu_irqstack(cpu);
}

static int do_boot_cpu(u32 apicid, unsigned int cpu, struct task_struct *idle)
{
	unsigned long start_ip = real_mode_header->trampoline_start;
	int ret;

	if (apic->wakeup_secondary_cpu_64)
		start_ip = real_mode_header->trampoline_start64;
	initial_code = (unsigned long)start_secondary;
	// The AP starts on its idle task's stack, below the register frame.
	idle->thread.sp = (unsigned long)idle->stack + THREAD_SIZE - sizeof(struct pt_regs);
	initial_stack = idle->thread.sp;

	if (!(smpboot_control & STARTUP_PARALLEL_MASK))
		smpboot_control = cpu;

	announce_cpu((int)cpu, apicid);

	if (x86_platform.legacy.warm_reset) {
		pr_debug("smpboot: Setting warm reset code and vector.\n");
		smpboot_setup_warm_reset_vector(start_ip);
		apic_write(APIC_ESR, 0);
		apic_read(APIC_ESR);
	}

	// The AP reads initial_code, the stack and the control word before it
	// can take any lock.
	mb();

	if (apic->wakeup_secondary_cpu_64)
		ret = apic->wakeup_secondary_cpu_64(apicid, start_ip);
	else if (apic->wakeup_secondary_cpu)
		ret = apic->wakeup_secondary_cpu(apicid, start_ip);
	else
		ret = wakeup_secondary_cpu_via_init(apicid, start_ip);

	if (ret)
		arch_cpuhp_cleanup_kick_cpu(cpu);
	return ret;
}

extern "C" int native_kick_ap(unsigned int cpu, struct task_struct *tidle)
{
	u32 apicid = apic->cpu_present_to_apicid((int)cpu);
	int err;

	pr_debug("smpboot: ++++++++++++++++++++=_---CPU UP  %u\n", cpu);

	if (apicid == BAD_APICID || apicid > apic->max_apic_id) {
		pr_err("smpboot: CPU %u has invalid APIC ID %x. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	if (!test_bit(apicid, phys_cpu_present_map)) {
		pr_err("smpboot: CPU %u APIC ID %x is not present. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}
	// Firmware tables that list the running CPU a second time (its own
	// APIC ID unread when they were parsed) must not make it send INIT to
	// itself: that would reset it.
	if (apicid == read_apic_id()) {
		pr_err("smpboot: CPU %u has the APIC ID %x of the running CPU. Aborting bringup\n", cpu, apicid);
		return -EINVAL;
	}

	// A kernel that started on one CPU gets its lock prefixes back first.
	alternatives_enable_smp();

	err = common_cpu_up(cpu, tidle);
	if (err)
		return err;

	err = do_boot_cpu(apicid, cpu, tidle);
	if (err)
		pr_err("smpboot: do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
	return err;
}

extern "C" int arch_cpuhp_kick_ap_alive(unsigned int cpu, struct task_struct *tidle)
{
	return smp_ops.kick_ap_alive(cpu, tidle);
}

extern "C" void arch_cpuhp_cleanup_kick_cpu(unsigned int cpu)
{
	if (smp_ops.kick_ap_alive == native_kick_ap && x86_platform.legacy.warm_reset)
		smpboot_restore_warm_reset_vector();
}

extern "C" void arch_cpuhp_sync_state_poll(void)
{
	if (smp_ops.poll_sync_state)
		smp_ops.poll_sync_state();
}

/* ---- The AP's way up ---- */

extern "C" void smp_store_cpu_info(int id)
{
	struct cpuinfo_x86 *c = &per_cpu(cpu_info, id);

	// A CPU coming back keeps its record and is identified again.
	if (!c->initialized)
		*c = boot_cpu_data;
	c->cpu_index = (u16)id;
	identify_secondary_cpu(c);
	c->initialized = 1;
}

// CR4 as the boot CPU has it, so that every CPU runs with the same
// features switched on.
static void cr4_init(void)
{
	unsigned long cr4 = per_cpu(cpu_cr4_shadow, 0);

	native_write_cr4(cr4);
	this_cpu_write(cpu_cr4_shadow, cr4);
}

static void ap_starting(void)
{
	int cpu = smp_processor_id();

	apic_ap_setup();
	smp_store_cpu_info(cpu);
	// The masks are complete before any starting callback looks at them.
	set_cpu_sibling_map(cpu);
	pr_debug("smpboot: Stack at about %p\n", &cpu);
	wmb();
	notify_cpu_starting((unsigned int)cpu);
}

static void ap_calibrate_delay(void)
{
	calibrate_delay();
	this_cpu_write(cpu_info.loops_per_jiffy, loops_per_jiffy);
}

extern "C" __noreturn void start_secondary(void *unused)
{
	cr4_init();
	cpu_init_exception_handling(false);

	cpuhp_ap_sync_alive();

	cpu_init_secondary();
	// User programs run here too: the FPU and XCR0 as the boot CPU has them.
	fpu__init_cpu();
	rcutree_report_cpu_starting((unsigned int)smp_processor_id());
	x86_cpuinit.early_percpu_clock_init();

	ap_starting();
	check_tsc_sync_target();
	ap_calibrate_delay();

	// Online is set under the vector lock: interrupt set-up never sees a
	// half-valid vector space on this CPU.
	lock_vector_lock();
	set_cpu_online((unsigned int)smp_processor_id(), true);
	lapic_online();
	unlock_vector_lock();

	local_irq_enable();
	x86_cpuinit.setup_percpu_clockev();

	wmb();
	cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

// The per-CPU state an AP needs besides its exception handling: the
// x2APIC mode of the boot CPU and the kernel's address space as the idle
// task's borrowed one.
extern "C" void cpu_init_secondary(void)
{
	struct task_struct *cur = current;

	if (x2apic_mode)
		x2apic_setup();
	mmgrab(&init_mm);
	cur->active_mm = &init_mm;
	enter_lazy_tlb(&init_mm, cur);
}

/* ---- End of boot ---- */

// Called after every CPU hotplug transition and once at start-up: what
// depends on how many CPUs or SMT siblings run follows the change.
extern "C" void arch_smt_update(void)
{
	cpu_bugs_smt_update();
	apic_smt_update();
}

extern "C" void __init native_smp_cpus_done(unsigned int max_cpus)
{
	unsigned long bogosum = 0;
	unsigned int cpu;

	pr_debug("smpboot: Boot done\n");
	build_sched_topology();
	pr_debug("smpboot: Before bogomips\n");
	for_each_online_cpu(cpu)
		bogosum += per_cpu(cpu_info, cpu).loops_per_jiffy;
	pr_info("smpboot: Total of %d processors activated (%lu.%02lu BogoMIPS)\n", num_online_cpus(),
		bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
	pr_debug("smpboot: Before bogocount - setting activated=1\n");
}
