// The page allocator's "vm" sysctl handlers.
#include "page_alloc_internal.h"

// The "vm" sysctls. There is no /proc/sys yet; the handlers take the text
// a write would carry, or fill the buffer a read would return.

// Parses or prints a vector of ints as decimal text separated by white
// space; a write outside [min, max] (when given) fails and stores nothing.
static int pa_dointvec(int *data, int count, int write, void *buffer, size_t *lenp,
		       loff_t *ppos, const int *minv, const int *maxv)
{
	char *buf = static_cast<char *>(buffer);
	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		size_t len = 0;
		for (int i = 0; i < count && len < *lenp; i++)
			len += scnprintf(buf + len, *lenp - len, "%s%d", i ? "\t" : "", data[i]);
		if (len < *lenp)
			len += scnprintf(buf + len, *lenp - len, "\n");
		*lenp = len;
		*ppos += len;
		return 0;
	}

	int values[MAX_NR_ZONES];
	int n = 0;
	size_t pos = 0, len = *lenp;
	if (count > MAX_NR_ZONES)
		return -EINVAL;
	while (pos < len) {
		while (pos < len && (buf[pos] == ' ' || buf[pos] == '\t' || buf[pos] == '\n'))
			pos++;
		if (pos >= len || !buf[pos])
			break;
		bool neg = buf[pos] == '-';
		if (neg)
			pos++;
		if (pos >= len || buf[pos] < '0' || buf[pos] > '9')
			return -EINVAL;
		long v = 0;
		while (pos < len && buf[pos] >= '0' && buf[pos] <= '9') {
			v = v * 10 + (buf[pos++] - '0');
			if (v > INT_MAX)
				return -EINVAL;
		}
		if (pos < len && buf[pos] && buf[pos] != ' ' && buf[pos] != '\t' && buf[pos] != '\n')
			return -EINVAL;
		if (n == count)
			break;
		int value = neg ? -(int)v : (int)v;
		if ((minv && value < *minv) || (maxv && value > *maxv))
			return -EINVAL;
		values[n++] = value;
	}
	if (!n)
		return -EINVAL;
	for (int i = 0; i < n; i++)
		data[i] = values[i];
	*ppos += len;
	return 0;
}

static const int int_zero = 0;
static const int int_one = 1;
static const int int_one_hundred = 100;
static const int int_3000 = 3000;

extern "C" int min_free_kbytes_sysctl_handler(const struct ctl_table *table, int write,
					      void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&min_free_kbytes, 1, write, buffer, lenp, ppos, &int_zero, nullptr);
	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

extern "C" int watermark_scale_factor_sysctl_handler(const struct ctl_table *table, int write,
						     void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&watermark_scale_factor, 1, write, buffer, lenp, ppos, &int_one,
			     &int_3000);
	if (rc)
		return rc;
	if (write)
		setup_per_zone_wmarks();
	return 0;
}

extern "C" int lowmem_reserve_ratio_sysctl_handler(const struct ctl_table *table, int write,
						   void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(sysctl_lowmem_reserve_ratio, MAX_NR_ZONES, write, buffer, lenp, ppos,
			     nullptr, nullptr);
	// Reads recompute too, as the interface always has.
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (sysctl_lowmem_reserve_ratio[i] < 1)
			sysctl_lowmem_reserve_ratio[i] = 0;
	setup_per_zone_lowmem_reserve();
	return rc;
}

extern "C" int percpu_pagelist_high_fraction_sysctl_handler(const struct ctl_table *table,
							    int write, void *buffer,
							    size_t *lenp, loff_t *ppos)
{
	(void)table;
	struct zone *zone;
	MutexGuard guard(&pcp_batch_high_lock);
	int old = percpu_pagelist_high_fraction;
	int rc = pa_dointvec(&percpu_pagelist_high_fraction, 1, write, buffer, lenp, ppos,
			     &int_zero, nullptr);
	if (!write || rc < 0)
		return rc;
	// Fractions 1 to 7 would let one CPU cache most of a zone.
	if (percpu_pagelist_high_fraction && percpu_pagelist_high_fraction < 8) {
		percpu_pagelist_high_fraction = old;
		return -EINVAL;
	}
	if (percpu_pagelist_high_fraction != old) {
		for_each_populated_zone(zone)
			zone_set_pageset_high_and_batch(zone, 0);
	}
	return 0;
}

extern "C" int sysctl_min_unmapped_ratio_sysctl_handler(const struct ctl_table *table, int write,
							void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&sysctl_min_unmapped_ratio, 1, write, buffer, lenp, ppos, &int_zero,
			     &int_one_hundred);
	if (rc)
		return rc;
	setup_min_unmapped_ratio();
	return 0;
}

extern "C" int sysctl_min_slab_ratio_sysctl_handler(const struct ctl_table *table, int write,
						    void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	int rc = pa_dointvec(&sysctl_min_slab_ratio, 1, write, buffer, lenp, ppos, &int_zero,
			     &int_one_hundred);
	if (rc)
		return rc;
	setup_min_slab_ratio();
	return 0;
}

extern "C" int numa_zonelist_order_handler(const struct ctl_table *table, int write,
					   void *buffer, size_t *lenp, loff_t *ppos)
{
	(void)table;
	char *buf = static_cast<char *>(buffer);
	if (!write) {
		if (*ppos) {
			*lenp = 0;
			return 0;
		}
		size_t len = scnprintf(buf, *lenp, "%s\n", numa_zonelist_order);
		*lenp = len;
		*ppos += len;
		return 0;
	}
	// Only node order exists; the old spellings are still accepted.
	if (*lenp && (buf[0] == 'D' || buf[0] == 'd' || buf[0] == 'N' || buf[0] == 'n')) {
		*ppos += *lenp;
		return 0;
	}
	char value[16];
	size_t n = kmin(*lenp, sizeof(value) - 1);
	memcpy(value, buf, n);
	value[n] = '\0';
	pr_warn("Ignoring unsupported numa_zonelist_order value:  %s\n", value);
	return -EINVAL;
}
