/*
 * A small seeded pseudo-random generator (L'Ecuyer's LFSR113): fast and
 * reproducible from a seed, never for secrets.
 */
#pragma once

#include <kavro/types.h>

struct rnd_state {
	u32 s1, s2, s3, s4;
};

extern "C" {
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes);
}

/* A value below a component's minimum is lifted past it. */
static inline u32 __seed(u32 x, u32 m)
{
	return (x < m) ? x + m : x;
}

static inline void prandom_seed_state(struct rnd_state *state, u64 seed)
{
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	state->s1 = __seed(i, 2U);
	state->s2 = __seed(i, 8U);
	state->s3 = __seed(i, 16U);
	state->s4 = __seed(i, 128U);
}
