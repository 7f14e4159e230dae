// Moderation state helpers shared by the networking and RDMA forms.

#include <kavro/dim.h>
#include <kavro/kernel.h>

namespace {

u32 diff_u32(u32 end, u32 start)
{
	// The counters run freely and wrap.
	return end - start;
}

} // namespace

extern "C" {

bool dim_on_top(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		return true;
	case DIM_GOING_RIGHT:
		return (dim->steps_left > 1) && (dim->steps_right == 1);
	default: // DIM_GOING_LEFT
		return (dim->steps_right > 1) && (dim->steps_left == 1);
	}
}

void dim_turn(struct dim *dim)
{
	switch (dim->tune_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		break;
	case DIM_GOING_RIGHT:
		dim->tune_state = DIM_GOING_LEFT;
		dim->steps_left = 0;
		break;
	case DIM_GOING_LEFT:
		dim->tune_state = DIM_GOING_RIGHT;
		dim->steps_right = 0;
		break;
	}
}

void dim_park_on_top(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tired = 0;
	dim->tune_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(struct dim *dim)
{
	dim->steps_right = 0;
	dim->steps_left = 0;
	dim->tune_state = DIM_PARKING_TIRED;
}

bool dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats)
{
	// Microseconds, truncated to 32 bits.
	u32 delta_us = (u32)((end->time - start->time) / 1000);
	u32 npkts = diff_u32(end->pkt_ctr, start->pkt_ctr);
	u32 nbytes = diff_u32(end->byte_ctr, start->byte_ctr);
	u32 ncomps = diff_u32(end->comp_ctr, start->comp_ctr);

	if (!delta_us)
		return false;

	// Per millisecond, rounded up; a window is DIM_NEVENTS events.
	curr_stats->ppms = (int)DIV_ROUND_UP((u64)npkts * 1000, delta_us);
	curr_stats->bpms = (int)DIV_ROUND_UP((u64)nbytes * 1000, delta_us);
	curr_stats->epms = (int)DIV_ROUND_UP((u64)DIM_NEVENTS * 1000, delta_us);
	curr_stats->cpms = (int)DIV_ROUND_UP((u64)ncomps * 1000, delta_us);
	if (curr_stats->epms != 0)
		curr_stats->cpe_ratio = (int)(((u64)curr_stats->cpms * 100) / curr_stats->epms);
	else
		curr_stats->cpe_ratio = 0;
	return true;
}

} // extern "C"
