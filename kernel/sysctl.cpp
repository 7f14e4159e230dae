// Sysctl value handlers: text in and out of strings, booleans, integer
// vectors with optional bounds, and times in jiffies. A write is parsed
// whole before anything is stored, so text that does not parse, or a value
// out of bounds, gets -EINVAL and leaves every value as it was.

#include <kavro/sysctl.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" const int sysctl_vals[] = {0, 1, INT_MAX};

// Most values a vector write may carry at once.
#define SYSCTL_MAX_VEC 64

extern "C" int proc_dostring(const struct ctl_table *table, int write, void *buffer,
			     size_t *lenp, loff_t *ppos)
{
	char *data = static_cast<char *>(table->data);
	size_t maxlen = table->maxlen;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		// A string is replaced whole; a write past the start appends
		// to what the same writer stored before.
		size_t len = 0;
		if (*ppos > (loff_t)strnlen(data, maxlen)) {
			*ppos += *lenp;
			return 0;
		}
		len = *ppos;
		const char *p = static_cast<const char *>(buffer);
		while ((size_t)(p - static_cast<const char *>(buffer)) < *lenp && len < maxlen - 1) {
			char c = *p++;
			if (c == 0 || c == '\n')
				break;
			data[len++] = c;
		}
		data[len] = 0;
		*ppos += *lenp;
		return 0;
	}
	size_t len = strnlen(data, maxlen);
	if (*ppos > (loff_t)len) {
		*lenp = 0;
		return 0;
	}
	data += *ppos;
	len -= *ppos;
	if (len > *lenp)
		len = *lenp;
	if (len)
		memcpy(buffer, data, len);
	if (len < *lenp) {
		static_cast<char *>(buffer)[len] = '\n';
		len++;
	}
	*lenp = len;
	*ppos += len;
	return 0;
}

// Splits the written text into numbers; false when anything else is in it.
static bool parse_longs(const char *buf, size_t len, long long *vals, int max, int *nvals,
			bool is_unsigned)
{
	char tmp[32];
	size_t i = 0;
	int n = 0;

	while (true) {
		while (i < len && isspace(buf[i]))
			i++;
		if (i >= len || !buf[i])
			break;
		size_t start = i;
		while (i < len && buf[i] && !isspace(buf[i]))
			i++;
		size_t wlen = i - start;
		if (wlen >= sizeof(tmp) || n >= max)
			return false;
		memcpy(tmp, buf + start, wlen);
		tmp[wlen] = 0;
		if (is_unsigned) {
			unsigned long long v;
			if (tmp[0] == '-' || kstrtoull(tmp, 10, &v) || v > (unsigned long long)LLONG_MAX)
				return false;
			vals[n++] = v;
		} else {
			if (kstrtoll(tmp, 10, &vals[n++]))
				return false;
		}
	}
	*nvals = n;
	return n > 0;
}

enum class conv { plain, jiffies, ms_jiffies };

// The stored form of a written value; false when it has none (a number of
// seconds whose jiffies would overflow, or milliseconds beyond what the
// conversion takes, which would otherwise wrap into a small valid value).
static bool to_stored(long long v, conv c, long long *out)
{
	switch (c) {
	case conv::jiffies:
		if (v > INT_MAX / HZ || v < INT_MIN / HZ)
			return false;
		*out = v * HZ;
		return true;
	case conv::ms_jiffies: {
		long long mag = v < 0 ? -v : v;
		if (mag > UINT_MAX)
			return false;
		long long j = (long long)msecs_to_jiffies((unsigned int)mag);
		*out = v < 0 ? -j : j;
		return true;
	}
	default:
		*out = v;
		return true;
	}
}

static long long from_stored(long long v, conv c)
{
	switch (c) {
	case conv::jiffies:
		return v / HZ;
	case conv::ms_jiffies: {
		long long ms = jiffies_to_msecs((unsigned long)(v < 0 ? -v : v));
		return v < 0 ? -ms : ms;
	}
	default:
		return v;
	}
}

// Reads out the values, tab-separated, with a newline at the end.
static int read_vector(void *buffer, size_t *lenp, loff_t *ppos, int n,
		       long long (*get)(const void *data, int i, conv c), const void *data,
		       conv c, bool is_unsigned)
{
	char *text = static_cast<char *>(kmalloc(n * 24 + 2, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	size_t len = 0;
	for (int i = 0; i < n; i++) {
		long long v = get(data, i, c);
		len += sprintf(text + len, is_unsigned ? "%s%llu" : "%s%lld", i ? "\t" : "",
			       (unsigned long long)v);
	}
	text[len++] = '\n';
	if (*ppos >= (loff_t)len) {
		*lenp = 0;
	} else {
		size_t avail = len - *ppos;
		if (avail > *lenp)
			avail = *lenp;
		memcpy(buffer, text + *ppos, avail);
		*lenp = avail;
		*ppos += avail;
	}
	kfree(text);
	return 0;
}

static long long get_int(const void *data, int i, conv c)
{
	return from_stored(static_cast<const int *>(data)[i], c);
}

static long long get_uint(const void *data, int i, conv)
{
	return static_cast<const unsigned int *>(data)[i];
}

static long long get_ulong(const void *data, int i, conv)
{
	return static_cast<const unsigned long *>(data)[i];
}

static long long get_u8(const void *data, int i, conv)
{
	return static_cast<const u8 *>(data)[i];
}

// Only a write of the whole text at the start counts: a write that goes on
// at a later position is taken and ignored, as a number cannot be split.
static bool write_ignored(size_t *lenp, loff_t *ppos)
{
	if (*ppos) {
		*ppos += *lenp;
		return true;
	}
	return false;
}

static int do_int_vec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos, conv c, const int *min, const int *max)
{
	int n = table->maxlen / sizeof(int);
	if (!table->data || !n) {
		*lenp = 0;
		return 0;
	}
	if (!write)
		return read_vector(buffer, lenp, ppos, n, get_int, table->data, c, false);
	if (write_ignored(lenp, ppos))
		return 0;

	long long vals[SYSCTL_MAX_VEC];
	int nvals;
	if (!parse_longs(static_cast<const char *>(buffer), *lenp, vals, n < SYSCTL_MAX_VEC ? n : SYSCTL_MAX_VEC,
			 &nvals, false))
		return -EINVAL;
	for (int i = 0; i < nvals; i++) {
		long long v;
		if (!to_stored(vals[i], c, &v) || v > INT_MAX || v < INT_MIN)
			return -EINVAL;
		if ((min && v < *min) || (max && v > *max))
			return -EINVAL;
		vals[i] = v;
	}
	int *data = static_cast<int *>(table->data);
	for (int i = 0; i < nvals; i++)
		data[i] = vals[i];
	*ppos += *lenp;
	return 0;
}

extern "C" int proc_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, conv::plain, nullptr, nullptr);
}

extern "C" int proc_dointvec_minmax(const struct ctl_table *table, int write, void *buffer,
				    size_t *lenp, loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, conv::plain,
			  static_cast<const int *>(table->extra1), static_cast<const int *>(table->extra2));
}

extern "C" int proc_dointvec_jiffies(const struct ctl_table *table, int write, void *buffer,
				     size_t *lenp, loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, conv::jiffies, nullptr, nullptr);
}

extern "C" int proc_dointvec_ms_jiffies(const struct ctl_table *table, int write, void *buffer,
					size_t *lenp, loff_t *ppos)
{
	return do_int_vec(table, write, buffer, lenp, ppos, conv::ms_jiffies, nullptr, nullptr);
}

static int do_unsigned(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos, size_t width, unsigned long long min, unsigned long long max,
		       long long (*get)(const void *, int, conv))
{
	int n = table->maxlen / width;
	if (!table->data || !n) {
		*lenp = 0;
		return 0;
	}
	if (!write)
		return read_vector(buffer, lenp, ppos, n, get, table->data, conv::plain, true);
	if (write_ignored(lenp, ppos))
		return 0;
	long long vals[SYSCTL_MAX_VEC];
	int nvals;
	if (!parse_longs(static_cast<const char *>(buffer), *lenp, vals, n < SYSCTL_MAX_VEC ? n : SYSCTL_MAX_VEC,
			 &nvals, true))
		return -EINVAL;
	for (int i = 0; i < nvals; i++)
		if ((unsigned long long)vals[i] < min || (unsigned long long)vals[i] > max)
			return -EINVAL;
	for (int i = 0; i < nvals; i++) {
		switch (width) {
		case 1:
			static_cast<u8 *>(table->data)[i] = vals[i];
			break;
		case sizeof(unsigned int):
			static_cast<unsigned int *>(table->data)[i] = vals[i];
			break;
		default:
			static_cast<unsigned long *>(table->data)[i] = vals[i];
			break;
		}
	}
	*ppos += *lenp;
	return 0;
}

extern "C" int proc_douintvec(const struct ctl_table *table, int write, void *buffer,
			      size_t *lenp, loff_t *ppos)
{
	return do_unsigned(table, write, buffer, lenp, ppos, sizeof(unsigned int), 0, UINT_MAX,
			   get_uint);
}

extern "C" int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer,
				     size_t *lenp, loff_t *ppos)
{
	unsigned long long min = table->extra1 ? *static_cast<const unsigned int *>(table->extra1) : 0;
	unsigned long long max = table->extra2 ? *static_cast<const unsigned int *>(table->extra2) : UINT_MAX;
	return do_unsigned(table, write, buffer, lenp, ppos, sizeof(unsigned int), min, max, get_uint);
}

extern "C" int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer,
				   size_t *lenp, loff_t *ppos)
{
	unsigned long long min = table->extra1 ? *static_cast<const unsigned int *>(table->extra1) : 0;
	unsigned long long max = table->extra2 ? *static_cast<const unsigned int *>(table->extra2) : 255;
	return do_unsigned(table, write, buffer, lenp, ppos, 1, min, max, get_u8);
}

extern "C" int proc_doulongvec_minmax(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	unsigned long long min = table->extra1 ? *static_cast<const unsigned long *>(table->extra1) : 0;
	unsigned long long max = table->extra2 ? *static_cast<const unsigned long *>(table->extra2) : ULONG_MAX;
	return do_unsigned(table, write, buffer, lenp, ppos, sizeof(unsigned long), min, max, get_ulong);
}

extern "C" int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos)
{
	bool *data = static_cast<bool *>(table->data);
	if (!write) {
		int v = *data;
		struct ctl_table tmp = *table;
		tmp.data = &v;
		tmp.maxlen = sizeof(int);
		return proc_dointvec(&tmp, write, buffer, lenp, ppos);
	}
	if (write_ignored(lenp, ppos))
		return 0;
	char text[8];
	size_t len = *lenp < sizeof(text) - 1 ? *lenp : sizeof(text) - 1;
	memcpy(text, buffer, len);
	text[len] = 0;
	bool v;
	if (kstrtobool(strim(text), &v))
		return -EINVAL;
	*data = v;
	*ppos += *lenp;
	return 0;
}
