/* Saving, disabling and restoring the local interrupt flag. */
#pragma once

#include <asm/irqflags.h>

#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = arch_local_save_flags())
#define irqs_disabled() arch_irqs_disabled_flags(arch_local_save_flags())
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)

/* Scoped form: interrupts are off for the guard's lifetime. */
class IrqSaveGuard {
public:
	IrqSaveGuard() : flags_(arch_local_irq_save()) {}
	~IrqSaveGuard() { arch_local_irq_restore(flags_); }
	IrqSaveGuard(const IrqSaveGuard &) = delete;
	IrqSaveGuard &operator=(const IrqSaveGuard &) = delete;

private:
	unsigned long flags_;
};
