// Stand-ins for mapping CPUs to NUMA nodes, until CPUs beyond the boot CPU
// are enumerated: every CPU stays on the node it started with.

#include <kavro/compiler.h>
#include <asm/arch_init.h>
#include "../../../init/boot_stages.h"

extern "C" {

__weak void init_cpu_to_node(void) {}
__weak void early_numa_node_init(void) {}

} // extern "C"
