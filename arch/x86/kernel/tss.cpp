// Each CPU's task-state segment: the stack the CPU switches to on an entry
// from user mode, and the separate stacks of the exceptions that may
// arrive with the kernel stack in any state (#DF, NMI, #DB, #MC, #VC).

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <asm/desc_defs.h>
#include <asm/idtentry.h>
#include <asm/page_types.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>

struct x86_hw_tss {
	u32 reserved1;
	u64 sp0;
	u64 sp1;
	u64 sp2;
	u64 reserved2;
	u64 ist[7];
	u32 reserved3;
	u32 reserved4;
	u16 reserved5;
	u16 io_bitmap_base;
} __packed;
static_assert(sizeof(struct x86_hw_tss) == 104);

#define DESC_TSS 0x9
// The I/O bitmap offset lies past the segment limit: user I/O is refused.
#define IO_BITMAP_OFFSET_INVALID (sizeof(struct x86_hw_tss) + 1)

extern "C" {
extern struct gdt_page gdt_page;
DEFINE_PER_CPU_PAGE_ALIGNED(struct x86_hw_tss, cpu_tss_rw);
}

namespace {

void set_tss_desc(int cpu, const struct x86_hw_tss *tss)
{
	auto *gdt = per_cpu_ptr(&gdt_page, cpu)->gdt;
	struct ldttss_desc d = make_ldttss_desc((unsigned long)tss, DESC_TSS, sizeof(*tss) - 1);
	__builtin_memcpy(&gdt[GDT_ENTRY_TSS], &d, sizeof(d));
}

} // namespace

extern "C" void syscall_init(void);
extern "C" void setup_getcpu(int cpu);

extern "C" void cpu_init_exception_handling(bool boot_cpu)
{
	int cpu = raw_smp_processor_id();
	struct x86_hw_tss *tss = per_cpu_ptr(&cpu_tss_rw, cpu);
	extern char __end_init_stack[];

	(void)boot_cpu;
	tss->sp0 = (unsigned long)__end_init_stack;
	tss->ist[IST_INDEX_DF] = cpu_exception_stack_top(cpu, ESTACK_DF);
	tss->ist[IST_INDEX_NMI] = cpu_exception_stack_top(cpu, ESTACK_NMI);
	tss->ist[IST_INDEX_DB] = cpu_exception_stack_top(cpu, ESTACK_DB);
	tss->ist[IST_INDEX_MCE] = cpu_exception_stack_top(cpu, ESTACK_MCE);
	tss->ist[IST_INDEX_VC] = cpu_exception_stack_top(cpu, ESTACK_VC);
	tss->io_bitmap_base = IO_BITMAP_OFFSET_INVALID;

	set_tss_desc(cpu, tss);
	asm volatile("ltr %w0" : : "q"(GDT_ENTRY_TSS * 8));
	load_current_idt();
	syscall_init();
	setup_getcpu(cpu);
}

// The context switch points entries from user mode at the incoming
// task's stack.
extern "C" void update_task_stack(unsigned long sp0)
{
	this_cpu_write(cpu_tss_rw.sp0, sp0);
}

// The running task's kernel stack top, where entries from user mode build
// their register frame: the processor loads it from sp0 for interrupts
// and exceptions, and the SYSCALL entry reads the same slot.
extern "C" unsigned long current_top_of_stack(void)
{
	return this_cpu_read(cpu_tss_rw.sp0);
}
