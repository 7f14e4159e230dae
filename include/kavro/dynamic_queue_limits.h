/*
 * Dynamic queue limits: keep a transmit queue just full enough not to run
 * dry between completion interrupts. The queuing side (inline below)
 * counts what it queues and stops at adj_limit; the completion side,
 * dql_completed, moves the limit from what the last interval showed. The
 * two sides write disjoint fields and may run on different CPUs.
 */
#pragma once

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/types.h>
#include <asm/barrier.h>

#define DQL_HIST_LEN 4
#define DQL_HIST_ENT(dql, idx) ((dql)->history[(idx) % DQL_HIST_LEN])

struct dql {
	/* Written by the queuing side. */
	unsigned int num_queued;
	unsigned int adj_limit;
	unsigned int last_obj_cnt;
	unsigned short stall_thrs;
	/* jiffies / BITS_PER_LONG of the newest history word. */
	unsigned long history_head;
	/* One bit per tick in which something was queued. */
	unsigned long history[DQL_HIST_LEN];

	/* Written by the completion side, on its own cache line. */
	unsigned int limit __aligned(64);
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;

	/* Configuration. */
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;

	/* Stall statistics. */
	unsigned short stall_max;
	unsigned long last_reap;
	unsigned long stall_cnt;
};

/* Largest limit. */
#define DQL_MAX_LIMIT ((UINT_MAX / 2) - DQL_MAX_OBJECT)
/* Largest single queuing operation. */
#define DQL_MAX_OBJECT (UINT_MAX / 16)

extern "C" {
void dql_init(struct dql *dql, unsigned int hold_time);
void dql_reset(struct dql *dql);
void dql_completed(struct dql *dql, unsigned int count);
}

/* Marks the current tick in the history, for stall detection. */
static inline void dql_queue_stall(struct dql *dql)
{
	unsigned long map, now, now_hi, head;

	if (!READ_ONCE(dql->stall_thrs))
		return;

	now = jiffies;
	now_hi = now / BITS_PER_LONG;
	head = READ_ONCE(dql->history_head);
	if (now_hi != head) {
		// Words between the old head and the new one are reused:
		// clear them (all of them after a long idle time).
		for (unsigned long i = 1; i <= DQL_HIST_LEN && head + i <= now_hi; i++)
			DQL_HIST_ENT(dql, head + i) = 0;
		// Pairs with the read barrier of the completion side.
		smp_wmb();
		WRITE_ONCE(dql->history_head, now_hi);
	}

	map = DQL_HIST_ENT(dql, now_hi);
	if (!(map & BIT_MASK(now)))
		WRITE_ONCE(DQL_HIST_ENT(dql, now_hi), map | BIT_MASK(now));
}

/* Records count bytes queued. */
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	if (WARN_ON_ONCE(count > DQL_MAX_OBJECT))
		return;

	dql->last_obj_cnt = count;
	// The completion side reads last_obj_cnt after num_queued.
	barrier();
	dql->num_queued += count;
	dql_queue_stall(dql);
}

/* Bytes that may still be queued; negative when over the limit. */
static inline int dql_avail(const struct dql *dql)
{
	return READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued);
}
