// The per-CPU runqueues that the hosted scheduler files read (the load
// average's folding steps): the scheduler core that owns them in the
// image is not hosted, so tests set their fields through the helpers
// below (test files cannot include the scheduler's header next to the C
// library's).
#include <kavro/percpu.h>
#include <kavro/smp.h>

#include "../../../kernel/sched/sched.h"

DEFINE_PER_CPU_SHARED_ALIGNED(struct rq, runqueues);

extern "C" {

// The calling thread's runqueue: its task counts and its folding state.
void hosted_rq_set_counts(unsigned int nr_running, long nr_uninterruptible)
{
	struct rq *rq = this_rq();

	rq->nr_running = nr_running;
	rq->nr_uninterruptible = (unsigned long)nr_uninterruptible;
}

void hosted_rq_reset_load(void)
{
	struct rq *rq = this_rq();

	rq->nr_running = 0;
	rq->nr_uninterruptible = 0;
	rq->calc_load_active = 0;
	rq->calc_load_update = 0;
}

long hosted_rq_calc_load_active(void)
{
	return this_rq()->calc_load_active;
}

unsigned long hosted_rq_calc_load_update(void)
{
	return this_rq()->calc_load_update;
}

struct rq *hosted_this_rq(void)
{
	return this_rq();
}

} // extern "C"
