/*
 * Hosted layer: each host thread stands for one CPU and keeps its own
 * interrupt flag, so code that checks irqs_disabled() behaves as on a CPU.
 * The flag is a thread-local word read and written in line, as the image's
 * pushf/cli/sti are single instructions.
 */
#pragma once

#define X86_EFLAGS_IF 0x200UL

extern constinit thread_local unsigned long hosted_irq_flag_word;

static inline unsigned long arch_local_save_flags(void)
{
	return hosted_irq_flag_word;
}

static inline void arch_local_irq_disable(void)
{
	hosted_irq_flag_word = 0;
}

static inline void arch_local_irq_enable(void)
{
	hosted_irq_flag_word = X86_EFLAGS_IF;
}

static inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = arch_local_save_flags();
	arch_local_irq_disable();
	return flags;
}

static inline void arch_local_irq_restore(unsigned long flags)
{
	hosted_irq_flag_word = flags & X86_EFLAGS_IF;
}

static inline bool arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & X86_EFLAGS_IF);
}
