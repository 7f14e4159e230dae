/* The state behind every rate-limited message. */
#pragma once

#include <kavro/jiffies.h>
#include <kavro/spinlock.h>

/* Report the suppressed count only when the state is released. */
#define RATELIMIT_MSG_ON_RELEASE (1U << 0)

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	raw_spinlock_t lock;
	int interval; /* in ticks; 0 switches limiting off */
	int burst;    /* occurrences allowed per interval */
	int printed;
	int missed;
	unsigned int flags;
	unsigned long begin; /* 0 until first use */
};

#define RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, flags_init) \
	{__RAW_SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0,     \
	 (flags_init), 0}
#define RATELIMIT_STATE_INIT(name, interval_init, burst_init)                  \
	RATELIMIT_STATE_INIT_FLAGS(name, interval_init, burst_init, 0)
#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init)                \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

extern "C" {
int ___ratelimit(struct ratelimit_state *rs, const char *func);
}

#define __ratelimit(state) ___ratelimit(state, __func__)
