// Stand-ins for the architecture's side of taking a CPU down, until a
// running CPU can be stopped: the offline attempt is refused and rolled
// back, so the CPU stays up.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/standin.h>

extern "C" {

// Refused: the CPU stays up and the offline attempt is rolled back.
__weak int __cpu_disable(void)
{
	STANDIN_WARN_ONCE("a CPU cannot be taken offline");
	return -EOPNOTSUPP;
}

__weak void __cpu_die(unsigned int cpu) {}

// Nothing depends on how many threads per core are on.
__weak void arch_smt_update(void) {}

} // extern "C"
