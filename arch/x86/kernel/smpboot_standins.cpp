// Stand-in for the architecture's SMT-dependent mitigations, until they
// exist.

#include <kavro/compiler.h>

extern "C" {

// Nothing depends on how many threads per core are on.
__weak void arch_smt_update(void) {}

} // extern "C"
