// The interrupt descriptor table.
//
// One table of 256 gates serves every CPU. It is filled in stages during
// boot, so that each stage of start-up has exactly the handlers it can
// support: the early stubs, then #DB/#BP/#VE, then #PF once the early page
// tables are gone, then all exceptions in trap_init, and last the APIC
// system vectors and the external-interrupt stubs. Every gate is an
// interrupt gate: handlers start with interrupts off.

#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/desc_defs.h>
#include <asm/idtentry.h>
#include <asm/segment.h>
#include <asm/set_memory.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>

#define IDT_ENTRIES 256
#define FIRST_EXTERNAL_VECTOR 0x20
#define FIRST_SYSTEM_VECTOR 0xeb
#define IA32_SYSCALL_VECTOR 0x80

extern "C" {
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];

gate_desc idt_table[IDT_ENTRIES] __aligned(4096);
DECLARE_BITMAP(system_vectors, IDT_ENTRIES);
bool idt_setup_done;
}

namespace {

struct idt_data {
	unsigned int vector;
	unsigned int segment;
	struct idt_bits bits;
	const void *addr;
};

constexpr struct idt_bits gate_bits(unsigned int dpl, unsigned int ist)
{
	return {.ist = (u16)ist, .zero = 0, .type = GATE_INTERRUPT, .dpl = (u16)dpl, .p = 1};
}

#define INTG(v, a) {(v), __KERNEL_CS, gate_bits(0, 0), (const void *)(a)}
#define SYSG(v, a) {(v), __KERNEL_CS, gate_bits(3, 0), (const void *)(a)}
#define ISTG(v, a, ist) {(v), __KERNEL_CS, gate_bits(0, (ist) + 1), (const void *)(a)}

// Before trap_init: only what the early set-up can already serve.
const struct idt_data early_idts[] __initconst = {
	INTG(X86_TRAP_DB, asm_exc_debug),
	SYSG(X86_TRAP_BP, asm_exc_int3),
	INTG(X86_TRAP_VE, asm_exc_virtualization_exception),
};

const struct idt_data def_idts[] __initconst = {
	INTG(X86_TRAP_DE, asm_exc_divide_error),
	ISTG(X86_TRAP_NMI, asm_exc_nmi, IST_INDEX_NMI),
	INTG(X86_TRAP_BR, asm_exc_bounds),
	INTG(X86_TRAP_UD, asm_exc_invalid_op),
	INTG(X86_TRAP_NM, asm_exc_device_not_available),
	INTG(X86_TRAP_OLD_MF, asm_exc_coproc_segment_overrun),
	INTG(X86_TRAP_TS, asm_exc_invalid_tss),
	INTG(X86_TRAP_NP, asm_exc_segment_not_present),
	INTG(X86_TRAP_SS, asm_exc_stack_segment),
	INTG(X86_TRAP_GP, asm_exc_general_protection),
	INTG(X86_TRAP_SPURIOUS, asm_exc_spurious_interrupt_bug),
	INTG(X86_TRAP_MF, asm_exc_coprocessor_error),
	INTG(X86_TRAP_AC, asm_exc_alignment_check),
	INTG(X86_TRAP_XF, asm_exc_simd_coprocessor_error),
	ISTG(X86_TRAP_DF, asm_exc_double_fault, IST_INDEX_DF),
	ISTG(X86_TRAP_DB, asm_exc_debug, IST_INDEX_DB),
	ISTG(X86_TRAP_MC, asm_exc_machine_check, IST_INDEX_MCE),
	INTG(X86_TRAP_CP, asm_exc_control_protection),
	ISTG(X86_TRAP_VC, asm_exc_vmm_communication, IST_INDEX_VC),
	SYSG(X86_TRAP_OF, asm_exc_overflow),
};

const struct idt_data early_pf_idts[] __initconst = {
	INTG(X86_TRAP_PF, asm_exc_page_fault),
};

const struct idt_data ia32_idt[] __initconst = {
	SYSG(IA32_SYSCALL_VECTOR, asm_int80_emulation),
};

const struct idt_data apic_idts[] __initconst = {
	INTG(0xfd, asm_sysvec_reschedule_ipi),
	INTG(0xfc, asm_sysvec_call_function),
	INTG(0xfb, asm_sysvec_call_function_single),
	INTG(0xf8, asm_sysvec_reboot),
	INTG(0xfa, asm_sysvec_thermal),
	INTG(0xf9, asm_sysvec_threshold),
	INTG(0xf4, asm_sysvec_deferred_error),
	INTG(0xec, asm_sysvec_apic_timer_interrupt),
	INTG(0xf7, asm_sysvec_x86_platform_ipi),
	INTG(0xf2, asm_sysvec_kvm_posted_intr_ipi),
	INTG(0xf1, asm_sysvec_kvm_posted_intr_wakeup_ipi),
	INTG(0xf0, asm_sysvec_kvm_posted_intr_nested_ipi),
	INTG(0xf6, asm_sysvec_irq_work),
	INTG(0xff, asm_sysvec_spurious_apic_interrupt),
	INTG(0xfe, asm_sysvec_error_interrupt),
};

struct desc_ptr idt_descr __ro_after_init = {
	.size = IDT_ENTRIES * 16 - 1,
	.address = (unsigned long)idt_table,
};

const struct desc_ptr no_idt = {};

void idt_init_desc(gate_desc *gate, const struct idt_data *d)
{
	unsigned long addr = (unsigned long)d->addr;

	gate->offset_low = (u16)addr;
	gate->segment = (u16)d->segment;
	gate->bits = d->bits;
	gate->offset_middle = (u16)(addr >> 16);
	gate->offset_high = (u32)(addr >> 32);
	gate->reserved = 0;
}

// A plain 16-byte copy: the table is live and the CPU reads gates whole
// only when it takes the vector, which set-up never races with.
void write_idt_entry(gate_desc *idt, int entry, const gate_desc *gate)
{
	__builtin_memcpy(&idt[entry], gate, sizeof(*gate));
}

template <size_t N>
void __init idt_setup_from_table(gate_desc *idt, const struct idt_data (&t)[N], bool sys)
{
	for (const auto &d : t) {
		gate_desc desc;

		idt_init_desc(&desc, &d);
		write_idt_entry(idt, d.vector, &desc);
		if (sys)
			set_bit(d.vector, system_vectors);
	}
}

void load_idt(const struct desc_ptr *dtr)
{
	native_load_idt(dtr);
}

} // namespace

extern "C" {

// Points the 32 exception vectors at the early stubs, which serve early
// page faults and report anything else.
void __init idt_setup_early_handler(void)
{
	for (int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
		init_idt_gate(&idt_table[i], (unsigned long)early_idt_handler_array[i], __KERNEL_CS,
			      GATE_INTERRUPT, 0, 0);
	load_idt(&idt_descr);
}

void __init idt_setup_early_traps(void)
{
	idt_setup_from_table(idt_table, early_idts, true);
	load_idt(&idt_descr);
}

void __init idt_setup_early_pf(void)
{
	idt_setup_from_table(idt_table, early_pf_idts, true);
}

// The early page-table service has ended: page faults are real from here on.
void __init cpu_init_replace_early_idt(void)
{
	idt_setup_early_pf();
}

void __init idt_setup_traps(void)
{
	idt_setup_from_table(idt_table, def_idts, true);
	// No 32-bit user ABI is built, so 0x80 stays an external vector.
}

void set_intr_gate(unsigned int n, const void *addr)
{
	struct idt_data data = INTG(n, addr);
	gate_desc desc;

	BUG_ON(n > 0xFF);
	idt_init_desc(&desc, &data);
	write_idt_entry(idt_table, n, &desc);
}

void __init idt_install_sysvec(unsigned int n, const void *function)
{
	if (WARN_ON(n < FIRST_SYSTEM_VECTOR))
		return;
	if (WARN_ON(idt_setup_done))
		return;
	if (!WARN_ON(test_and_set_bit(n, system_vectors)))
		set_intr_gate(n, function);
}

void __init idt_setup_apic_and_irq_gates(void)
{
	int i = FIRST_EXTERNAL_VECTOR;

	idt_setup_from_table(idt_table, apic_idts, true);

	for_each_clear_bit_from(i, system_vectors, FIRST_SYSTEM_VECTOR)
		set_intr_gate(i, irq_entries_start + 16 * (i - FIRST_EXTERNAL_VECTOR));
	for_each_clear_bit_from(i, system_vectors, IDT_ENTRIES)
		set_intr_gate(i, spurious_entries_start + 16 * (i - FIRST_SYSTEM_VECTOR));

	load_idt(&idt_descr);
	// Nothing writes a gate after this: keep it that way.
	set_memory_ro((unsigned long)idt_table, 1);
	idt_setup_done = true;
}

void load_current_idt(void)
{
	load_idt(&idt_descr);
}

// The next exception finds no table and shuts the processor down.
void idt_invalidate(void)
{
	load_idt(&no_idt);
}

void __init trap_init(void)
{
	cpu_init_exception_handling(true);
	idt_setup_traps();
}

} // extern "C"
