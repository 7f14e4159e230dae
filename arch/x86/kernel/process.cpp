// The architecture's idle entry: halt until an interrupt.

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <asm/processor.h>

extern "C" {

// STI takes effect after the next instruction, so an interrupt that is
// already pending wakes the HLT rather than slipping in before it.
void arch_cpu_idle(void)
{
	asm volatile("sti; hlt" ::: "memory");
}

} // extern "C"
