// Per-CPU offsets and the fixed start of every per-CPU area.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>

// The first bytes of each per-CPU area; the stack-protector canary sits at
// offset 40 where the compiler looks for it through %gs.
struct fixed_percpu_data {
	char gs_base[40];
	unsigned long stack_canary;
};
DEFINE_PER_CPU_FIRST(struct fixed_percpu_data, fixed_percpu_data);
static_assert(__builtin_offsetof(struct fixed_percpu_data, stack_canary) == 40, "");

// CPU n's copy of a per-CPU variable lies this far from the load area's.
// Until the per-CPU allocator runs, the boot CPU uses the load area itself.
extern "C" unsigned long __per_cpu_offset[NR_CPUS];
unsigned long __per_cpu_offset[NR_CPUS];
