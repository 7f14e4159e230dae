// Stand-ins for the exception set-up and the unwinder, until the exception
// handlers exist. The early IDT stays as loaded by the start code.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include "../../../init/boot_stages.h"

extern "C" {

__weak void idt_setup_early_traps(void) {}
__weak void trap_init(void) {}
__weak void cpu_init_replace_early_idt(void) {}
// Stack dumps need the unwinder; until then a report carries no trace.
__weak void unwind_init(void) {}

} // extern "C"
