// Per-CPU processor state that the start-up path needs.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/irqflags.h>
#include <asm/cpuinfo.h>
#include <asm/desc_defs.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/special_insns.h>

// Every CPU's GDT: kernel and user code and data, flat.
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = {.gdt = {
	[0] = {},
	[GDT_ENTRY_KERNEL32_CS] = GDT_ENTRY_INIT(0xc09b, 0, 0xfffff),
	[GDT_ENTRY_KERNEL_CS] = GDT_ENTRY_INIT(0xa09b, 0, 0xfffff),
	[GDT_ENTRY_KERNEL_DS] = GDT_ENTRY_INIT(0xc093, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER32_CS] = GDT_ENTRY_INIT(0xc0fb, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER_DS] = GDT_ENTRY_INIT(0xc0f3, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER_CS] = GDT_ENTRY_INIT(0xa0fb, 0, 0xfffff),
}};

// The CPU's CR4, kept so that changing one bit never needs a read.
DEFINE_PER_CPU(unsigned long, cpu_cr4_shadow);

extern "C" void cr4_init_shadow(void)
{
	this_cpu_write(cpu_cr4_shadow, native_read_cr4());
}

extern "C" void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;

	// The shadow and the register change together, or an interrupt that
	// writes CR4 in between would lose one of the two updates.
	local_irq_save(flags);
	unsigned long cr4 = this_cpu_read(cpu_cr4_shadow);
	if ((cr4 | mask) != cr4) {
		cr4 |= mask;
		this_cpu_write(cpu_cr4_shadow, cr4);
		native_write_cr4(cr4);
	}
	local_irq_restore(flags);
}

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
}

// The preemption count of the running CPU (see <asm/preempt.h>).
DEFINE_PER_CPU(int, __preempt_count);
