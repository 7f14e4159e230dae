// The ladder governor: climbs one idle state deeper after four idle
// periods in a row that outlasted the current state's exit latency, and
// steps one shallower after a single period that did not.

#include <kavro/cpuidle.h>
#include <kavro/init.h>
#include <kavro/percpu.h>

extern "C" {

namespace {

constexpr unsigned int PROMOTION_COUNT = 4;
constexpr unsigned int DEMOTION_COUNT = 1;

struct ladder_device_state {
	struct {
		u32 promotion_count;
		u32 demotion_count;
		u64 promotion_time_ns;
		u64 demotion_time_ns;
	} threshold;
	struct {
		int promotion_count;
		int demotion_count;
	} stats;
};

struct ladder_device {
	struct ladder_device_state states[CPUIDLE_STATE_MAX];
};

DEFINE_PER_CPU(struct ladder_device, ladder_devices);

void ladder_do_selection(struct cpuidle_device *dev, struct ladder_device *ldev, int old_idx, int new_idx)
{
	ldev->states[old_idx].stats.promotion_count = 0;
	ldev->states[old_idx].stats.demotion_count = 0;
	dev->last_state_idx = new_idx;
}

int first_index(struct cpuidle_driver *drv)
{
	return (drv->states[0].flags & CPUIDLE_FLAG_POLLING) ? 1 : 0;
}

} // namespace

int ladder_select_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick)
{
	struct ladder_device *ldev = &per_cpu(ladder_devices, dev->cpu);
	int first_idx = first_index(drv);
	int last_idx = dev->last_state_idx;
	s64 latency_req = cpuidle_governor_latency_req(dev->cpu);

	if (!latency_req) {
		ladder_do_selection(dev, ldev, last_idx, 0);
		return 0;
	}
	struct ladder_device_state *last_state = &ldev->states[last_idx];
	// Unsigned: a stay shorter than the exit latency counts as very long.
	u64 last_residency = dev->last_residency_ns - (u64)drv->states[last_idx].exit_latency_ns;

	if (last_idx < drv->state_count - 1 && !dev->states_usage[last_idx + 1].disable &&
	    last_residency > last_state->threshold.promotion_time_ns &&
	    drv->states[last_idx + 1].exit_latency_ns <= latency_req) {
		last_state->stats.promotion_count++;
		last_state->stats.demotion_count = 0;
		if ((u32)last_state->stats.promotion_count >= last_state->threshold.promotion_count) {
			ladder_do_selection(dev, ldev, last_idx, last_idx + 1);
			return last_idx + 1;
		}
	}

	if (last_idx > first_idx &&
	    (dev->states_usage[last_idx].disable || drv->states[last_idx].exit_latency_ns > latency_req)) {
		int i;

		for (i = last_idx - 1; i > first_idx; i--)
			if (drv->states[i].exit_latency_ns <= latency_req)
				break;
		ladder_do_selection(dev, ldev, last_idx, i);
		return i;
	}
	if (last_idx > first_idx && last_residency < last_state->threshold.demotion_time_ns) {
		last_state->stats.promotion_count = 0;
		last_state->stats.demotion_count++;
		if ((u32)last_state->stats.demotion_count >= last_state->threshold.demotion_count) {
			ladder_do_selection(dev, ldev, last_idx, last_idx - 1);
			return last_idx - 1;
		}
	}
	return last_idx;
}

int ladder_enable_device(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	struct ladder_device *ldev = &per_cpu(ladder_devices, dev->cpu);
	int first_idx = first_index(drv);

	dev->last_state_idx = first_idx;
	for (int i = first_idx; i < drv->state_count; i++) {
		struct cpuidle_state *state = &drv->states[i];
		struct ladder_device_state *lstate = &ldev->states[i];

		lstate->stats.promotion_count = 0;
		lstate->stats.demotion_count = 0;
		lstate->threshold.promotion_count = PROMOTION_COUNT;
		lstate->threshold.demotion_count = DEMOTION_COUNT;
		if (i < drv->state_count - 1)
			lstate->threshold.promotion_time_ns = (u64)state->exit_latency_ns;
		if (i > first_idx)
			lstate->threshold.demotion_time_ns = (u64)state->exit_latency_ns;
	}
	return 0;
}

// Index 0 (polling) is never recorded: the ladder starts above it.
void ladder_reflect(struct cpuidle_device *dev, int index)
{
	if (index > 0)
		dev->last_state_idx = index;
}

static struct cpuidle_governor ladder_governor = {
	"ladder", LIST_HEAD_INIT(ladder_governor.governor_list), 10, ladder_enable_device, nullptr,
	ladder_select_state, ladder_reflect,
};

// The tick is never stopped here, so the ladder outranks a governor that
// plans around a stopped tick.
static int __init init_ladder(void)
{
	ladder_governor.rating = 25;
	return cpuidle_register_governor(&ladder_governor);
}
postcore_initcall(init_ladder);

} // extern "C"
