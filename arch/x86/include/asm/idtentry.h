/* The entry stubs and the C handlers they call. */
#pragma once

#include <asm/ptrace.h>

#define DECLARE_IDTENTRY(asmsym, cfunc)                                        \
	void asmsym(void);                                                     \
	void cfunc(struct pt_regs *regs)
#define DECLARE_IDTENTRY_ERRORCODE(asmsym, cfunc)                              \
	void asmsym(void);                                                     \
	void cfunc(struct pt_regs *regs, unsigned long error_code)
#define DECLARE_SYSVEC(name)                                                   \
	void asm_sysvec_##name(void);                                          \
	void sysvec_##name(struct pt_regs *regs)

extern "C" {
DECLARE_IDTENTRY(asm_exc_divide_error, exc_divide_error);
DECLARE_IDTENTRY(asm_exc_overflow, exc_overflow);
DECLARE_IDTENTRY(asm_exc_bounds, exc_bounds);
DECLARE_IDTENTRY(asm_exc_device_not_available, exc_device_not_available);
DECLARE_IDTENTRY(asm_exc_coproc_segment_overrun, exc_coproc_segment_overrun);
DECLARE_IDTENTRY(asm_exc_spurious_interrupt_bug, exc_spurious_interrupt_bug);
DECLARE_IDTENTRY(asm_exc_coprocessor_error, exc_coprocessor_error);
DECLARE_IDTENTRY(asm_exc_simd_coprocessor_error, exc_simd_coprocessor_error);
DECLARE_IDTENTRY(asm_exc_invalid_op, exc_invalid_op);
DECLARE_IDTENTRY(asm_exc_virtualization_exception, exc_virtualization_exception);
DECLARE_IDTENTRY(asm_int80_emulation, int80_emulation);
DECLARE_IDTENTRY(asm_exc_int3, exc_int3);
DECLARE_IDTENTRY(asm_exc_nmi, exc_nmi);
DECLARE_IDTENTRY(asm_exc_nmi_kvm_vmx, exc_nmi_kvm_vmx);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_invalid_tss, exc_invalid_tss);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_segment_not_present, exc_segment_not_present);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_stack_segment, exc_stack_segment);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_general_protection, exc_general_protection);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_alignment_check, exc_alignment_check);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_page_fault, exc_page_fault);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_control_protection, exc_control_protection);
DECLARE_IDTENTRY_ERRORCODE(asm_exc_double_fault, exc_double_fault);
DECLARE_IDTENTRY(asm_exc_debug, exc_debug);
void noist_exc_debug(struct pt_regs *regs);
DECLARE_IDTENTRY(asm_exc_machine_check, exc_machine_check);
void noist_exc_machine_check(struct pt_regs *regs);
void asm_exc_vmm_communication(void);
void kernel_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code);
void user_exc_vmm_communication(struct pt_regs *regs, unsigned long error_code);
struct pt_regs *vc_switch_off_ist(struct pt_regs *regs);

void asm_common_interrupt(void);
void common_interrupt(struct pt_regs *regs, unsigned long vector);
void asm_spurious_interrupt(void);
void spurious_interrupt(struct pt_regs *regs, unsigned long vector);

DECLARE_SYSVEC(error_interrupt);
DECLARE_SYSVEC(spurious_apic_interrupt);
DECLARE_SYSVEC(apic_timer_interrupt);
DECLARE_SYSVEC(x86_platform_ipi);
DECLARE_SYSVEC(reschedule_ipi);
DECLARE_SYSVEC(reboot);
DECLARE_SYSVEC(call_function_single);
DECLARE_SYSVEC(call_function);
DECLARE_SYSVEC(threshold);
DECLARE_SYSVEC(deferred_error);
DECLARE_SYSVEC(thermal);
DECLARE_SYSVEC(irq_work);
DECLARE_SYSVEC(kvm_posted_intr_ipi);
DECLARE_SYSVEC(kvm_posted_intr_wakeup_ipi);
DECLARE_SYSVEC(kvm_posted_intr_nested_ipi);
DECLARE_SYSVEC(hyperv_callback);
DECLARE_SYSVEC(hyperv_reenlightenment);
DECLARE_SYSVEC(hyperv_stimer0);
DECLARE_SYSVEC(xen_hvm_callback);
DECLARE_SYSVEC(kvm_asyncpf_interrupt);

extern char irq_entries_start[], spurious_entries_start[];
extern char native_irq_return_iret[];
extern char __entry_text_start[], __entry_text_end[];
extern char __irqentry_text_start[], __irqentry_text_end[];

struct pt_regs *sync_regs(struct pt_regs *eregs);
struct pt_regs *fixup_bad_iret(struct pt_regs *bad_regs);

void idt_setup_early_pf(void);
void idt_setup_traps(void);
void idt_setup_apic_and_irq_gates(void);
void idt_install_sysvec(unsigned int n, const void *function);
void set_intr_gate(unsigned int n, const void *addr);
void load_current_idt(void);
void idt_invalidate(void);
void cpu_init_exception_handling(bool boot_cpu);
}
