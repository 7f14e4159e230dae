// Dynamic queue limits: the completion side. Raise the limit when the
// queue starved during the last interval; lower it, slowly, by the
// smallest slack seen over a hold time when it never came close to
// starving. Watches for transmit stalls on the way.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/dynamic_queue_limits.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <asm/barrier.h>

namespace {

// A - B when positive, as a signed 32-bit difference; else 0.
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	return (int)(a - b) > 0 ? a - b : 0;
}

inline bool after_eq(unsigned int a, unsigned int b)
{
	return (int)(a - b) >= 0;
}

void dql_check_stall(struct dql *dql, unsigned short stall_thrs)
{
	unsigned long now;

	if (!stall_thrs)
		return;

	now = jiffies;
	// No completion for stall_thrs ticks: look for a tick with queued
	// work since the last completion.
	if (time_after_eq(now, dql->last_reap + stall_thrs)) {
		unsigned long hist_head, t, start, end;

	again:
		hist_head = READ_ONCE(dql->history_head);
		// Pairs with the write barrier of the queuing side.
		smp_rmb();

		start = (hist_head - DQL_HIST_LEN + 1) * BITS_PER_LONG;
		if (time_before(start, dql->last_reap + 1))
			start = dql->last_reap + 1;

		end = hist_head * BITS_PER_LONG + (BITS_PER_LONG - 1);
		// Work queued in the last half threshold has not waited long.
		if (time_before(now, end + stall_thrs / 2))
			end = now - stall_thrs / 2;

		for (t = start; time_before_eq(t, end); t++)
			if (test_bit(t % (DQL_HIST_LEN * BITS_PER_LONG), dql->history))
				break;
		if (!time_before_eq(t, end))
			goto no_stall;
		if (hist_head != READ_ONCE(dql->history_head))
			goto again;

		dql->stall_cnt++;
		dql->stall_max = max_t(unsigned short, dql->stall_max, now - t);
	}
no_stall:
	dql->last_reap = now;
}

} // namespace

extern "C" {

void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int inprogress, prev_inprogress, limit;
	unsigned int ovlimit, completed, num_queued;
	unsigned short stall_thrs;
	bool all_prev_completed;

	num_queued = READ_ONCE(dql->num_queued);
	stall_thrs = READ_ONCE(dql->stall_thrs);

	// Completing more than is outstanding would corrupt every count.
	BUG_ON(count > num_queued - dql->num_completed);

	completed = dql->num_completed + count;
	limit = dql->limit;
	ovlimit = posdiff(num_queued - dql->num_completed, limit);
	inprogress = num_queued - completed;
	prev_inprogress = dql->prev_num_queued - dql->num_completed;
	all_prev_completed = after_eq(completed, dql->prev_num_queued);

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		// The queue was starved: grow by what completed beyond the
		// previous interval's end plus the previous overshoot.
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = UINT_MAX;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		// Busy the whole interval: what was never needed is slack.
		unsigned int slack, slack_last_objs;

		slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
		slack_last_objs = dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit)
						    : 0;
		slack = max(slack, slack_last_objs);

		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;

		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = UINT_MAX;
		}
	}

	limit = clamp(limit, dql->min_limit, dql->max_limit);
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = READ_ONCE(dql->last_obj_cnt);
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;

	dql_check_stall(dql, stall_thrs);
}

void dql_reset(struct dql *dql)
{
	// Reset all dynamic values; the stall statistics are kept.
	dql->limit = dql->min_limit;
	// Keep adj_limit = limit + num_completed, so that a queue reset
	// after use does not run on a stale allowance.
	dql->adj_limit = dql->min_limit;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = UINT_MAX;
	dql->slack_start_time = jiffies;

	dql->last_reap = jiffies;
	dql->history_head = jiffies / BITS_PER_LONG;
	for (unsigned long &word : dql->history)
		word = 0;
}

void dql_init(struct dql *dql, unsigned int hold_time)
{
	dql->max_limit = DQL_MAX_LIMIT;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql->stall_thrs = 0;
	dql_reset(dql);
}

} // extern "C"
