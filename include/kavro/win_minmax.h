/*
 * Windowed min/max filter: the running maximum (or minimum) of a
 * measurement over a sliding time window, in constant space. Three
 * samples are kept: the best in the window, the best among newer
 * samples, and the best among samples newer still, so that when the best
 * ages out a good replacement is already at hand.
 *
 * Times are in the caller's unit and may wrap: every difference is an
 * unsigned 32-bit subtraction.
 */
#pragma once

#include <kavro/types.h>

struct minmax_sample {
	u32 t; /* time the measurement was taken */
	u32 v; /* value measured */
};

struct minmax {
	struct minmax_sample s[3];
};

static inline u32 minmax_get(const struct minmax *m)
{
	return m->s[0].v;
}

static inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = {t, meas};

	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

extern "C" {
u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);
}
