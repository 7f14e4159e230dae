// Dynamic interrupt moderation for network queues: packet, byte and event
// rates pick one of five profiles per direction.

#include <kavro/dim.h>
#include <kavro/kernel.h>
#include <kavro/sched/clock.h>
#include <kavro/workqueue.h>

#include "dim_private.h"

using namespace dim_internal;

namespace {

#define NET_DIM_RX_EQE_PROFILES                                                \
	{{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}}
#define NET_DIM_RX_CQE_PROFILES                                                \
	{{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}}
#define NET_DIM_TX_EQE_PROFILES                                                \
	{{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}}
#define NET_DIM_TX_CQE_PROFILES                                                \
	{{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}}

struct profile {
	u16 usec, pkts;
};

constexpr struct profile rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	NET_DIM_RX_EQE_PROFILES,
	NET_DIM_RX_CQE_PROFILES,
};

constexpr struct profile tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	NET_DIM_TX_EQE_PROFILES,
	NET_DIM_TX_CQE_PROFILES,
};

struct dim_cq_moder to_moder(const struct profile &p, u8 mode)
{
	struct dim_cq_moder m = {};

	m.usec = p.usec;
	m.pkts = p.pkts;
	m.cq_period_mode = mode;
	return m;
}

// A table index for a mode from outside; unknown modes and indexes fall
// back to the first entry rather than reading past the tables.
int safe_index(int ix)
{
	return ix >= 0 && ix < NET_DIM_PARAMS_NUM_PROFILES ? ix : 0;
}

int safe_mode(u8 mode)
{
	return mode < DIM_CQ_PERIOD_NUM_MODES ? mode : 0;
}

int net_dim_step(struct dim *dim)
{
	// Twice the number of profiles.
	if (dim->tired == (NET_DIM_PARAMS_NUM_PROFILES * 2))
		return DIM_TOO_TIRED;

	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		break;
	case DIM_GOING_RIGHT:
		if (dim->profile_ix == (NET_DIM_PARAMS_NUM_PROFILES - 1))
			return DIM_ON_EDGE;
		dim->profile_ix++;
		dim->steps_right++;
		break;
	case DIM_GOING_LEFT:
		if (dim->profile_ix == 0)
			return DIM_ON_EDGE;
		dim->profile_ix--;
		dim->steps_left++;
		break;
	}

	dim->tired++;
	return DIM_STEPPED;
}

void net_dim_exit_parking(struct dim *dim)
{
	dim->tune_state = dim->profile_ix ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
	net_dim_step(dim);
}

int net_dim_stats_compare(struct dim_stats *curr, struct dim_stats *prev)
{
	if (!prev->bpms)
		return curr->bpms ? DIM_STATS_BETTER : DIM_STATS_SAME;

	if (is_significant_diff(curr->bpms, prev->bpms))
		return (curr->bpms > prev->bpms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	if (!prev->ppms)
		return curr->ppms ? DIM_STATS_BETTER : DIM_STATS_SAME;

	if (is_significant_diff(curr->ppms, prev->ppms))
		return (curr->ppms > prev->ppms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	if (!prev->epms)
		return DIM_STATS_SAME;

	// Fewer events for the same traffic is better.
	if (is_significant_diff(curr->epms, prev->epms))
		return (curr->epms < prev->epms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

	return DIM_STATS_SAME;
}

bool net_dim_decision(struct dim_stats *curr_stats, struct dim *dim)
{
	int prev_state = dim->tune_state;
	int prev_ix = dim->profile_ix;
	int stats_res;
	int step_res;

	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
		stats_res = net_dim_stats_compare(curr_stats, &dim->prev_stats);
		if (stats_res != DIM_STATS_SAME)
			net_dim_exit_parking(dim);
		break;

	case DIM_PARKING_TIRED:
		dim->tired--;
		if (!dim->tired)
			net_dim_exit_parking(dim);
		break;

	case DIM_GOING_RIGHT:
	case DIM_GOING_LEFT:
		stats_res = net_dim_stats_compare(curr_stats, &dim->prev_stats);
		if (stats_res != DIM_STATS_BETTER)
			dim_turn(dim);

		if (dim_on_top(dim)) {
			dim_park_on_top(dim);
			break;
		}

		step_res = net_dim_step(dim);
		switch (step_res) {
		case DIM_ON_EDGE:
			dim_park_on_top(dim);
			break;
		case DIM_TOO_TIRED:
			dim_park_tired(dim);
			break;
		}
		break;
	}

	// A queue parked on top keeps comparing with the rates it parked at.
	if (prev_state != DIM_PARKING_ON_TOP || dim->tune_state != DIM_PARKING_ON_TOP)
		dim->prev_stats = *curr_stats;

	return dim->profile_ix != prev_ix;
}

} // namespace

extern "C" {

struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
	return to_moder(rx_profile[safe_mode(cq_period_mode)][safe_index(ix)], cq_period_mode);
}

struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
	u8 profile_ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
									     : NET_DIM_DEF_PROFILE_EQE;

	return net_dim_get_rx_moderation(cq_period_mode, profile_ix);
}

struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
	return to_moder(tx_profile[safe_mode(cq_period_mode)][safe_index(ix)], cq_period_mode);
}

struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
	u8 profile_ix = cq_period_mode == DIM_CQ_PERIOD_MODE_START_FROM_CQE ? NET_DIM_DEF_PROFILE_CQE
									     : NET_DIM_DEF_PROFILE_EQE;

	return net_dim_get_tx_moderation(cq_period_mode, profile_ix);
}

void net_dim(struct dim *dim, struct dim_sample end_sample)
{
	struct dim_stats curr_stats;
	u16 nevents;

	switch (dim->state) {
	case DIM_MEASURE_IN_PROGRESS:
		nevents = (u16)(end_sample.event_ctr - dim->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			break;
		if (!dim_calc_stats(&dim->start_sample, &end_sample, &curr_stats))
			break;
		if (net_dim_decision(&curr_stats, dim)) {
			dim->state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&dim->work);
			break;
		}
		fallthrough;
	case DIM_START_MEASURE:
		dim_update_sample(end_sample.event_ctr, end_sample.pkt_ctr, end_sample.byte_ctr,
				  &dim->start_sample, local_clock());
		dim->state = DIM_MEASURE_IN_PROGRESS;
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}

void net_dim_work_cancel(struct dim *dim)
{
	cancel_work_sync(&dim->work);
}

} // extern "C"
