/*
 * Per-entity load tracking: geometrically decaying sums of runnable,
 * running and weighted-runnable time, in 1024 ns units and 1024-unit
 * periods, with a half-life of 32 periods (y^32 = 1/2).
 */
#include "pelt.h"

extern "C" {

/* floor(y^n * 2^32) for n = 0..31. */
const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	4294967295u, 4202935003u, 4112874773u, 4024744347u, 3938502375u, 3854108391u, 3771522796u,
	3690706839u, 3611622602u, 3534232977u, 3458501653u, 3384393094u, 3311872529u, 3240905930u,
	3171459999u, 3103502151u, 3037000499u, 2971923841u, 2908241642u, 2845924020u, 2784941737u,
	2725266179u, 2666869344u, 2609723833u, 2553802833u, 2499080104u, 2445529971u, 2393127307u,
	2341847523u, 2291666560u, 2242560871u, 2194507416u,
};

// val * y^n.
u64 decay_load(u64 val, u64 n)
{
	if (unlikely(n > LOAD_AVG_PERIOD * 63))
		return 0;
	if (unlikely(n >= LOAD_AVG_PERIOD)) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	return (u64)(((unsigned __int128)val * runnable_avg_yN_inv[n]) >> 32);
}

// The contribution of `periods` full periods: the end of the first
// (decayed), the full ones between, and d3 units of the current one.
static u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
	u32 c1, c2, c3 = d3;

	c1 = (u32)decay_load((u64)d1, periods);
	c2 = LOAD_AVG_MAX - (u32)decay_load(LOAD_AVG_MAX, periods) - 1024;
	return c1 + c2 + c3;
}

static u32 accumulate_sum(u64 delta, struct sched_avg *sa, unsigned long load, unsigned long runnable,
			  int running)
{
	u32 contrib = (u32)delta;
	u64 periods;

	delta += sa->period_contrib;
	periods = delta / 1024;
	if (periods) {
		sa->load_sum = decay_load(sa->load_sum, periods);
		sa->runnable_sum = decay_load(sa->runnable_sum, periods);
		sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);
		delta %= 1024;
		if (load)
			contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
	}
	sa->period_contrib = (u32)delta;

	if (load)
		sa->load_sum += load * contrib;
	if (runnable)
		sa->runnable_sum += runnable * contrib << SCHED_CAPACITY_SHIFT;
	if (running)
		sa->util_sum += contrib << SCHED_CAPACITY_SHIFT;
	return (u32)periods;
}

int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable,
		       int running)
{
	s64 sdelta = (s64)(now - sa->last_update_time);

	// The clock went backwards: start again from here.
	if (sdelta < 0) {
		sa->last_update_time = now;
		return 0;
	}
	u64 delta = (u64)sdelta >> 10;
	if (!delta)
		return 0;
	sa->last_update_time += delta << 10;

	if (!load)
		runnable = running = 0;
	if (!accumulate_sum(delta, sa, load, runnable, running))
		return 0;
	return 1;
}

void ___update_load_avg(struct sched_avg *sa, unsigned long load)
{
	u32 divider = get_pelt_divider(sa);

	sa->load_avg = (unsigned long)(load * sa->load_sum / divider);
	sa->runnable_avg = (unsigned long)(sa->runnable_sum / divider);
	WRITE_ONCE(sa->util_avg, sa->util_sum / divider);
}

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, 0, 0, 0)) {
		___update_load_avg(&se->avg, scale_load_down(se->load.weight));
		return 1;
	}
	return 0;
}

static inline unsigned long se_runnable(struct sched_entity *se)
{
	if (se->sched_delayed)
		return 0;
	if (entity_is_task(se))
		return !!se->on_rq;
	return se->runnable_weight;
}

int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (___update_load_sum(now, &se->avg, !!se->on_rq, se_runnable(se), cfs_rq->curr == se)) {
		___update_load_avg(&se->avg, scale_load_down(se->load.weight));
		// The estimate is stale until the task next dequeues.
		se->avg.util_est &= ~UTIL_EST_CURRENT;
		return 1;
	}
	return 0;
}

int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq)
{
	if (___update_load_sum(now, &cfs_rq->avg, scale_load_down(cfs_rq->load.weight),
			       cfs_rq->h_nr_queued - cfs_rq->h_nr_delayed, cfs_rq->curr != nullptr)) {
		___update_load_avg(&cfs_rq->avg, 1);
		return 1;
	}
	return 0;
}

int update_rt_rq_load_avg(u64 now, struct rq *rq, int running)
{
	if (___update_load_sum(now, &rq->avg_rt, (unsigned long)running, (unsigned long)running, running)) {
		___update_load_avg(&rq->avg_rt, 1);
		return 1;
	}
	return 0;
}

} // extern "C"
