// Stand-in for the speculation mitigations that depend on SMT siblings,
// until they exist.

#include <kavro/compiler.h>
#include <kavro/cpu.h>

extern "C" {

// No mitigation is selected, so none changes with the number of threads.
__weak void cpu_bugs_smt_update(void) {}

} // extern "C"
