// Stand-ins for softirqs, until they run: a handler is not recorded, a
// raised softirq waits for ever, and no bottom half can be pending when one
// is re-enabled.

#include <kavro/compiler.h>
#include <kavro/preempt.h>
#include <kavro/spinlock.h>
#include <kavro/standin.h>

#include "rcu/tree_services.h"
#include "../init/boot_stages.h"

extern "C" {

__weak void softirq_init(void) {}
__weak void open_softirq(int nr, void (*action)(void)) {}

__weak void raise_softirq(unsigned int nr)
{
	STANDIN_WARN_ONCE("softirqs do not run, the raised one waits");
}

__weak unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return 0;
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	*preempt_count_ptr() -= (int)cnt;
}

} // extern "C"
