// Linear value ranges: selector to value and back, for devices whose
// settings form arithmetic progressions. All arithmetic is unsigned
// 32-bit, as the registers are.

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/linear_range.h>

extern "C" {

unsigned int linear_range_values_in_range(const struct linear_range *r)
{
	if (!r)
		return 0;
	return r->max_sel - r->min_sel + 1;
}

unsigned int linear_range_values_in_range_array(const struct linear_range *r, int ranges)
{
	unsigned int sum = 0;

	for (int i = 0; i < ranges; i++) {
		unsigned int values = linear_range_values_in_range(&r[i]);

		if (!values)
			return 0;
		sum += values;
	}
	return sum;
}

unsigned int linear_range_get_max_value(const struct linear_range *r)
{
	return r->min + (r->max_sel - r->min_sel) * r->step;
}

int linear_range_get_value(const struct linear_range *r, unsigned int selector, unsigned int *val)
{
	if (r->min_sel > selector || r->max_sel < selector)
		return -EINVAL;
	*val = r->min + (selector - r->min_sel) * r->step;
	return 0;
}

int linear_range_get_value_array(const struct linear_range *r, int ranges, unsigned int selector,
				 unsigned int *val)
{
	for (int i = 0; i < ranges; i++)
		if (r[i].min_sel <= selector && r[i].max_sel >= selector)
			return linear_range_get_value(&r[i], selector, val);
	return -EINVAL;
}

int linear_range_get_selector_low(const struct linear_range *r, unsigned int val,
				  unsigned int *selector, bool *found)
{
	*found = false;

	if (r->min > val)
		return -EINVAL;

	// Above the range: its top selector is the closest one below.
	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return 0;
	}

	*found = true;
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
	return 0;
}

int linear_range_get_selector_low_array(const struct linear_range *r, int ranges, unsigned int val,
					unsigned int *selector, bool *found)
{
	bool above_some = false;
	int ret = -EINVAL;

	for (int i = 0; i < ranges; i++) {
		ret = linear_range_get_selector_low(&r[i], val, selector, found);
		if (!ret && *found)
			return 0;
		// The top of a range below the value is still the best
		// selector so far; a later range that starts above the value
		// does not take it back.
		if (!ret)
			above_some = true;
	}
	return above_some ? 0 : ret;
}

int linear_range_get_selector_high(const struct linear_range *r, unsigned int val,
				   unsigned int *selector, bool *found)
{
	*found = false;

	if (linear_range_get_max_value(r) < val)
		return -EINVAL;

	// Below the range: its first selector is the closest one above.
	if (r->min > val) {
		*selector = r->min_sel;
		return 0;
	}

	*found = true;
	if (r->step == 0)
		*selector = r->max_sel;
	else
		// In 64 bits: rounding up must not wrap for values near the top.
		*selector = (unsigned int)(((u64)(val - r->min) + r->step - 1) / r->step) + r->min_sel;
	return 0;
}

void linear_range_get_selector_within(const struct linear_range *r, unsigned int val,
				      unsigned int *selector)
{
	if (r->min > val) {
		*selector = r->min_sel;
		return;
	}
	if (linear_range_get_max_value(r) < val) {
		*selector = r->max_sel;
		return;
	}
	if (r->step == 0)
		*selector = r->min_sel;
	else
		*selector = (val - r->min) / r->step + r->min_sel;
}

} // extern "C"
