// Pointer extensions that print kernel objects by name (directory entries,
// open files, block devices, clocks, firmware nodes), flag words, and dates
// and times. The caller keeps each object valid for the call; only the
// directory-entry walk guards against concurrent change itself.
#include <kavro/blkdev.h>
#include <kavro/clk.h>
#include <kavro/compiler.h>
#include <kavro/ctype.h>
#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/property.h>
#include <kavro/rcupdate.h>
#include <kavro/rtc.h>
#include <kavro/string.h>
#include <kavro/tracepoint-defs.h>

#include "vsprintf_impl.h"

/*
 * Services of other subsystems. Where one is not part of the image its
 * objects cannot exist either; a name then prints as "(null)" and a flag
 * word as plain hexadecimal.
 */
extern "C" {
const char *__clk_get_name(const struct clk *clk) __weak;
const char *fwnode_get_name(const struct fwnode_handle *fwnode) __weak;
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode) __weak;
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode) __weak;
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth) __weak;
void fwnode_handle_put(struct fwnode_handle *fwnode) __weak;
extern const struct trace_print_flags pageflag_names[] __weak;
extern const struct trace_print_flags vmaflag_names[] __weak;
extern const struct trace_print_flags gfpflag_names[] __weak;
}

namespace vsprintf_impl {

/*
 * "%pd" to "%pd4": the last 1 to 4 components of the entry's path. Each
 * pointer is loaded once under RCU, so a concurrent rename shows the old or
 * the new name, never a freed one.
 */
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec,
		  const char *fmt)
{
	const char *array[4], *s;
	const struct dentry *p;
	int depth, i, n;

	switch (fmt[1]) {
	case '2':
	case '3':
	case '4':
		depth = fmt[1] - '0';
		break;
	default:
		depth = 1;
	}

	rcu_read_lock();
	for (i = 0; i < depth; i++, d = p) {
		if (check_pointer(&buf, end, d, spec)) {
			rcu_read_unlock();
			return buf;
		}
		p = READ_ONCE(d->d_parent);
		array[i] = (const char *)READ_ONCE(d->d_name.name);
		if (p == d) {
			/* The root contributes an empty name, so the text starts with "/". */
			if (i)
				array[i] = "";
			i++;
			break;
		}
	}
	s = array[--i];
	for (n = 0; n != spec.precision; n++, buf++) {
		char c = *s++;

		if (!c) {
			if (!i)
				break;
			c = '/';
			s = array[--i];
		}
		if (buf < end)
			*buf = c;
	}
	rcu_read_unlock();
	return widen_string(buf, n, end, spec);
}

char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec,
		       const char *fmt)
{
	if (check_pointer(&buf, end, f, spec))
		return buf;
	return dentry_name(buf, end, f->f_path.dentry, spec, fmt);
}

/* "%pg": the disk's name, then the partition number ("p" after a digit). */
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec spec,
		const char *fmt)
{
	struct gendisk *hd;
	size_t len;
	u8 partno;

	if (check_pointer(&buf, end, bdev, spec))
		return buf;

	hd = bdev->bd_disk;
	buf = string(buf, end, hd->disk_name, spec);
	partno = bdev_partno(bdev);
	if (partno) {
		len = strnlen(hd->disk_name, DISK_NAME_LEN);
		if (len && isdigit(hd->disk_name[len - 1]))
			emit(&buf, end, 'p');
		buf = number(buf, end, partno, spec);
	}
	return buf;
}

/* "%pC" and "%pCn" both print the clock's name. */
char *clock(char *buf, char *end, struct clk *clk, struct printf_spec spec, const char *fmt)
{
	if (check_pointer(&buf, end, clk, spec))
		return buf;
	return string(buf, end, __clk_get_name ? __clk_get_name(clk) : nullptr, spec);
}

namespace {

const char *node_name(const struct fwnode_handle *fwnode)
{
	return fwnode_get_name ? fwnode_get_name(fwnode) : nullptr;
}

/*
 * From the root down to the node: each level's prefix and name. Each
 * ancestor is looked up by depth, and the reference that lookup takes is
 * dropped once the level is printed.
 */
char *fwnode_full_name_string(struct fwnode_handle *fwnode, char *buf, char *end)
{
	int depth = fwnode_count_parents ? (int)fwnode_count_parents(fwnode) : 0;

	for (; depth >= 0; depth--) {
		struct fwnode_handle *node = fwnode;

		if (depth)
			node = fwnode_get_nth_parent ? fwnode_get_nth_parent(fwnode, depth) : nullptr;
		buf = string(buf, end,
			     fwnode_get_name_prefix ? fwnode_get_name_prefix(node) : nullptr,
			     default_str_spec);
		buf = string(buf, end, node_name(node), default_str_spec);
		if (depth && fwnode_handle_put)
			fwnode_handle_put(node);
	}
	return buf;
}

} // namespace

/* fmt points just after the "f": "w", then "P" (name) or "f"/nothing (full name). */
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec spec,
		    const char *fmt)
{
	struct printf_spec str_spec = spec;
	char *buf_start = buf;

	str_spec.field_width = -1;

	if (*fmt != 'w')
		return error_string(buf, end, "(%pf?)", spec);

	if (check_pointer(&buf, end, fwnode, spec))
		return buf;

	fmt++;
	switch (*fmt) {
	case 'P':
		buf = string(buf, end, node_name(fwnode), str_spec);
		break;
	case 'f':
	default:
		buf = fwnode_full_name_string(fwnode, buf, end);
		break;
	}
	return widen_string(buf, buf - buf_start, end, spec);
}

namespace {

char *date_str(char *buf, char *end, const struct rtc_time *tm, bool raw)
{
	int year = tm->tm_year + (raw ? 0 : 1900);
	int mon = tm->tm_mon + (raw ? 0 : 1);

	buf = number(buf, end, year, default_dec04_spec);
	emit(&buf, end, '-');
	buf = number(buf, end, mon, default_dec02_spec);
	emit(&buf, end, '-');
	return number(buf, end, tm->tm_mday, default_dec02_spec);
}

char *time_str(char *buf, char *end, const struct rtc_time *tm, bool raw)
{
	buf = number(buf, end, tm->tm_hour, default_dec02_spec);
	emit(&buf, end, ':');
	buf = number(buf, end, tm->tm_min, default_dec02_spec);
	emit(&buf, end, ':');
	return number(buf, end, tm->tm_sec, default_dec02_spec);
}

/* fmt points at the 't'; fmt[1] is 'R' or 'T'. */
char *rtc_str(char *buf, char *end, const struct rtc_time *tm, struct printf_spec spec,
	      const char *fmt)
{
	bool have_t = true, have_d = true;
	bool raw = false, iso8601_separator = true;
	bool found = true;
	int count = 2;

	switch (fmt[count]) {
	case 'd':
		have_t = false;
		count++;
		break;
	case 't':
		have_d = false;
		count++;
		break;
	}

	do {
		switch (fmt[count++]) {
		case 'r':
			raw = true;
			break;
		case 's':
			iso8601_separator = false;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (have_d)
		buf = date_str(buf, end, tm, raw);
	if (have_d && have_t)
		emit(&buf, end, iso8601_separator ? 'T' : ' ');
	if (have_t)
		buf = time_str(buf, end, tm, raw);
	return buf;
}

/* Seconds since 1970-01-01 00:00:00 UTC to calendar fields (UTC). */
void seconds_to_rtc_time(long long t, struct rtc_time *tm)
{
	long long days = t / 86400;
	long long secs = t % 86400;

	if (secs < 0) {
		secs += 86400;
		days--;
	}
	tm->tm_hour = secs / 3600;
	tm->tm_min = (secs % 3600) / 60;
	tm->tm_sec = secs % 60;
	tm->tm_wday = (int)(((days % 7) + 11) % 7); /* 1970-01-01 was a Thursday */

	/* Civil calendar from a day count, in 400-year eras from 0000-03-01. */
	long long z = days + 719468;
	long long era = (z >= 0 ? z : z - 146096) / 146097;
	long long doe = z - era * 146097;
	long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	long long y = yoe + era * 400;
	long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	long long mp = (5 * doy + 2) / 153;
	long long d = doy - (153 * mp + 2) / 5 + 1;
	long long m = mp < 10 ? mp + 3 : mp - 9;

	if (m <= 2)
		y++;
	tm->tm_mday = d;
	tm->tm_mon = m - 1;
	tm->tm_year = y - 1900;
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
	static const short before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
	tm->tm_yday = before_month[m - 1] + d - 1 + (leap && m > 2);
	tm->tm_isdst = 0;
}

} // namespace

char *time_and_date(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	switch (fmt[1]) {
	case 'R':
		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		return rtc_str(buf, end, static_cast<const rtc_time *>(ptr), spec, fmt);
	case 'T': {
		struct rtc_time tm;
		long long t;

		if (check_pointer(&buf, end, ptr, spec))
			return buf;
		__builtin_memcpy(&t, ptr, sizeof(t));
		seconds_to_rtc_time(t, &tm);
		return rtc_str(buf, end, &tm, spec, fmt);
	}
	default:
		return error_string(buf, end, "(%pt?)", spec);
	}
}

namespace {

char *format_flags(char *buf, char *end, unsigned long flags, const struct trace_print_flags *names)
{
	for (; names && flags && names->name; names++) {
		unsigned long mask = names->mask;

		if ((flags & mask) != mask)
			continue;
		buf = string(buf, end, names->name, default_str_spec);
		flags &= ~mask;
		if (flags)
			emit(&buf, end, '|');
	}
	if (flags)
		buf = number(buf, end, flags, default_flag_spec);
	return buf;
}

/* The flag area of a page-flag word, and the fields packed above it. */
constexpr unsigned long PAGEFLAGS_MASK = (1UL << 24) - 1;

struct page_flags_fields {
	int width;
	int shift;
	unsigned long mask;
	const struct printf_spec *spec;
	const char *name;
};

const struct page_flags_fields pff[] = {
	{0, 0, 0, &default_dec_spec, "section"},
	{10, 54, 0x3ff, &default_dec_spec, "node"},
	{3, 51, 0x7, &default_dec_spec, "zone"},
	{21, 30, 0x1fffff, &default_flag_spec, "lastcpupid"},
	{0, 0, 0, &default_flag_spec, "kasantag"},
};

char *format_page_flags(char *buf, char *end, unsigned long flags)
{
	unsigned long main_flags = flags & PAGEFLAGS_MASK;
	bool append = false;

	buf = number(buf, end, flags, default_flag_spec);
	emit(&buf, end, '(');
	if (main_flags) {
		buf = format_flags(buf, end, main_flags, pageflag_names);
		append = true;
	}
	for (const auto &f : pff) {
		if (!f.width)
			continue;
		if (append)
			emit(&buf, end, '|');
		buf = string(buf, end, f.name, default_str_spec);
		emit(&buf, end, '=');
		buf = number(buf, end, (flags >> f.shift) & f.mask, *f.spec);
		append = true;
	}
	emit(&buf, end, ')');
	return buf;
}

} // namespace

char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec,
		   const char *fmt)
{
	unsigned long flags;
	const struct trace_print_flags *names;

	if (check_pointer(&buf, end, flags_ptr, spec))
		return buf;

	switch (fmt[1]) {
	case 'p':
		return format_page_flags(buf, end, *(unsigned long *)flags_ptr);
	case 'v':
		flags = *(unsigned long *)flags_ptr;
		names = vmaflag_names;
		break;
	case 'g':
		flags = *(u32 *)flags_ptr;
		names = gfpflag_names;
		break;
	default:
		return error_string(buf, end, "(%pG?)", spec);
	}
	return format_flags(buf, end, flags, names);
}

/* No device-tree support in this kernel: every form is unsupported. */
char *device_node_string(char *buf, char *end, struct printf_spec spec, const char *fmt)
{
	if (*fmt == 'F')
		return error_string(buf, end, "(%pOF?)", spec);
	return error_string(buf, end, "(%pO?)", spec);
}

} // namespace vsprintf_impl
