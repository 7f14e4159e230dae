// Stand-ins for the namespace sets of tasks, not built yet.

#include <kavro/compiler.h>

struct mnt_namespace;
extern "C" struct mnt_namespace init_mnt_ns;

// Until tasks carry a namespace set, every task is in the initial mount
// namespace.
extern "C" __weak struct mnt_namespace *current_mnt_ns(void) { return &init_mnt_ns; }
