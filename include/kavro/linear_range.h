/*
 * Linear value ranges: register selectors that map to values in an
 * arithmetic progression (regulator voltages, charger currents) and back.
 */
#pragma once

#include <kavro/types.h>

struct linear_range {
	unsigned int min;
	unsigned int min_sel;
	unsigned int max_sel;
	unsigned int step;
};

#define LINEAR_RANGE(_min, _min_sel, _max_sel, _step)                          \
	{.min = (_min), .min_sel = (_min_sel), .max_sel = (_max_sel), .step = (_step)}

extern "C" {
unsigned int linear_range_values_in_range(const struct linear_range *r);
unsigned int linear_range_values_in_range_array(const struct linear_range *r, int ranges);
unsigned int linear_range_get_max_value(const struct linear_range *r);
[[nodiscard]] int linear_range_get_value(const struct linear_range *r, unsigned int selector,
					 unsigned int *val);
[[nodiscard]] int linear_range_get_value_array(const struct linear_range *r, int ranges,
					       unsigned int selector, unsigned int *val);
[[nodiscard]] int linear_range_get_selector_low(const struct linear_range *r, unsigned int val,
						unsigned int *selector, bool *found);
[[nodiscard]] int linear_range_get_selector_high(const struct linear_range *r, unsigned int val,
						 unsigned int *selector, bool *found);
void linear_range_get_selector_within(const struct linear_range *r, unsigned int val,
				      unsigned int *selector);
[[nodiscard]] int linear_range_get_selector_low_array(const struct linear_range *r, int ranges,
						      unsigned int val, unsigned int *selector,
						      bool *found);
}
