/*
 * RCU callback lists: `rcu_cblist`, a counted singly linked queue, and
 * `rcu_segcblist`, one queue cut into four segments by tail pointers, each
 * tagged with the grace-period number its callbacks wait for.
 *
 * The operations never lock and never allocate: the caller holds whatever
 * protects the list. Only `len` is read from other CPUs without it.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/types.h>

struct rcu_cblist {
	struct rcu_head *head;
	struct rcu_head **tail;
	long len;
};

#define RCU_CBLIST_INITIALIZER(n) {nullptr, &n.head, 0}

#define RCU_DONE_TAIL 0      /* ready to invoke */
#define RCU_WAIT_TAIL 1      /* waiting for gp_seq[1] */
#define RCU_NEXT_READY_TAIL 2 /* waiting for gp_seq[2] */
#define RCU_NEXT_TAIL 3      /* not yet assigned a grace period */
#define RCU_CBLIST_NSEGS 4

#define SEGCBLIST_ENABLED (1U << 0)
#define SEGCBLIST_OFFLOADED (1U << 1)

struct rcu_segcblist {
	struct rcu_head *head;
	struct rcu_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	atomic_long_t len;
	long seglen[RCU_CBLIST_NSEGS];
	u8 flags;
};

#define RCU_SEGCBLIST_INITIALIZER(n)                                           \
	{nullptr, {&n.head, &n.head, &n.head, &n.head}, {0, 0, 0, 0}, ATOMIC_LONG_INIT(0), {0, 0, 0, 0}, 0}

static inline long rcu_cblist_n_cbs(struct rcu_cblist *rclp)
{
	return READ_ONCE(rclp->len);
}

static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp)
{
	return !READ_ONCE(rsclp->head);
}

static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp)
{
	return atomic_long_read(&rsclp->len);
}

static inline void rcu_segcblist_set_flags(struct rcu_segcblist *rsclp, int flags)
{
	rsclp->flags |= (u8)flags;
}

static inline void rcu_segcblist_clear_flags(struct rcu_segcblist *rsclp, int flags)
{
	rsclp->flags &= (u8)~flags;
}

static inline bool rcu_segcblist_test_flags(struct rcu_segcblist *rsclp, int flags)
{
	return READ_ONCE(rsclp->flags) & flags;
}

static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_test_flags(rsclp, SEGCBLIST_ENABLED);
}

static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp)
{
	return rcu_segcblist_test_flags(rsclp, SEGCBLIST_OFFLOADED);
}

/* Whether segment `seg` and all after it are empty. */
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}

static inline void rcu_segcblist_set_len(struct rcu_segcblist *rsclp, long v)
{
	atomic_long_set(&rsclp->len, v);
}

static inline void rcu_segcblist_set_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], v);
}

static inline void rcu_segcblist_add_seglen(struct rcu_segcblist *rsclp, int seg, long v)
{
	WRITE_ONCE(rsclp->seglen[seg], rsclp->seglen[seg] + v);
}

static inline void rcu_segcblist_inc_seglen(struct rcu_segcblist *rsclp, int seg)
{
	rcu_segcblist_add_seglen(rsclp, seg, 1);
}

static inline void rcu_segcblist_move_seglen(struct rcu_segcblist *rsclp, int from, int to)
{
	long len;

	if (from == to)
		return;
	len = rsclp->seglen[from];
	if (!len)
		return;
	WRITE_ONCE(rsclp->seglen[to], rsclp->seglen[to] + len);
	WRITE_ONCE(rsclp->seglen[from], 0);
}

extern "C" {
void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_head *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct rcu_head *rhp);
struct rcu_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
struct rcu_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct rcu_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
}
