/*
 * Dynamic interrupt moderation: a driver feeds counter samples at each
 * interrupt; after each window of events the library compares the rates
 * with the previous window and walks an ordered table of moderation
 * profiles up or down, parking once it finds the best one. A profile
 * change schedules the driver's work item, which programs the hardware.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/workqueue.h>

/* Events per measurement window. */
#define DIM_NEVENTS 64

/* A difference of more than this many percent counts. */
#define DIM_SIGNIFICANT_PCT 10

struct dim_cq_moder {
	u16 usec;
	u16 pkts;
	u16 comps;
	u8 cq_period_mode;
	/* Used when a copied profile table is freed after a grace period. */
	struct rcu_head rcu;
};

struct dim_sample {
	u64 time; /* monotonic nanoseconds */
	u32 pkt_ctr;
	u32 byte_ctr;
	u16 event_ctr;
	u32 comp_ctr;
};

struct dim_stats {
	int ppms;
	int bpms;
	int epms;
	int cpms;
	int cpe_ratio;
};

struct dim {
	u8 state;
	struct dim_stats prev_stats;
	struct dim_sample start_sample;
	struct dim_sample measuring_sample;
	struct work_struct work;
	void *priv;
	u8 profile_ix;
	u8 mode;
	u8 tune_state;
	u8 steps_right;
	u8 steps_left;
	u8 tired;
};

enum dim_cq_period_mode {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0x0,
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 0x1,
	DIM_CQ_PERIOD_NUM_MODES
};

enum dim_state {
	DIM_START_MEASURE,
	DIM_MEASURE_IN_PROGRESS,
	DIM_APPLY_NEW_PROFILE,
};

enum dim_tune_state {
	DIM_PARKING_ON_TOP,
	DIM_PARKING_TIRED,
	DIM_GOING_RIGHT,
	DIM_GOING_LEFT,
};

enum dim_stats_state {
	DIM_STATS_WORSE,
	DIM_STATS_SAME,
	DIM_STATS_BETTER,
};

enum dim_step_result {
	DIM_STEPPED,
	DIM_TOO_TIRED,
	DIM_ON_EDGE,
};

#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1

#define DIM_PROFILE_RX (1 << 0)
#define DIM_PROFILE_TX (1 << 1)

/* The per-device record a network device keeps its moderation state in. */
struct dim_irq_moder {
	u8 profile_flags;
	u8 coal_flags;
	u8 dim_rx_mode;
	u8 dim_tx_mode;
	struct dim_cq_moder *rx_profile;
	struct dim_cq_moder *tx_profile;
	void (*rx_dim_work)(struct work_struct *work);
	void (*tx_dim_work)(struct work_struct *work);
};

static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes,
				     struct dim_sample *s, u64 now)
{
	s->time = now;
	s->pkt_ctr = (u32)packets;
	s->byte_ctr = (u32)bytes;
	s->event_ctr = event_ctr;
}

static inline void dim_update_sample_with_comps(u16 event_ctr, u64 packets, u64 bytes, u64 comps,
						struct dim_sample *s, u64 now)
{
	dim_update_sample(event_ctr, packets, bytes, s, now);
	s->comp_ctr = (u32)comps;
}

extern "C" {
bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
bool dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats);

void net_dim(struct dim *dim, struct dim_sample end_sample);
struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode);
struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode);
void net_dim_work_cancel(struct dim *dim);

void rdma_dim(struct dim *dim, u64 completions);
}
