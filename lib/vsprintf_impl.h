/*
 * What the formatted-output engine shares with the pointer extensions that
 * live in files of their own: the decoded directive and the conversion
 * routines. Every routine advances the output position by each character it
 * would write and stores only those before the end.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct dentry;
struct file;
struct block_device;
struct clk;
struct fwnode_handle;

namespace vsprintf_impl {

enum format_type {
	FORMAT_TYPE_NONE,
	FORMAT_TYPE_WIDTH,
	FORMAT_TYPE_PRECISION,
	FORMAT_TYPE_CHAR,
	FORMAT_TYPE_STR,
	FORMAT_TYPE_PTR,
	FORMAT_TYPE_PERCENT_CHAR,
	FORMAT_TYPE_INVALID,
	FORMAT_TYPE_LONG_LONG,
	FORMAT_TYPE_ULONG,
	FORMAT_TYPE_LONG,
	FORMAT_TYPE_UBYTE,
	FORMAT_TYPE_BYTE,
	FORMAT_TYPE_USHORT,
	FORMAT_TYPE_SHORT,
	FORMAT_TYPE_UINT,
	FORMAT_TYPE_INT,
	FORMAT_TYPE_SIZE_T,
	FORMAT_TYPE_PTRDIFF,
};

/* SPEC_SIGN is 1 so that a signed type is its unsigned partner plus the flag. */
constexpr unsigned int SPEC_SIGN = 1;
constexpr unsigned int SPEC_LEFT = 2;
constexpr unsigned int SPEC_PLUS = 4;
constexpr unsigned int SPEC_SPACE = 8;
/* The distance from ' ' to '0': the pad character is ' ' plus this flag. */
constexpr unsigned int SPEC_ZEROPAD = 16;
/* The ASCII lower-case bit. */
constexpr unsigned int SPEC_SMALL = 32;
constexpr unsigned int SPEC_SPECIAL = 64;

static_assert(FORMAT_TYPE_INT == FORMAT_TYPE_UINT + SPEC_SIGN);
static_assert(FORMAT_TYPE_LONG == FORMAT_TYPE_ULONG + SPEC_SIGN);
static_assert(FORMAT_TYPE_BYTE == FORMAT_TYPE_UBYTE + SPEC_SIGN);
static_assert(FORMAT_TYPE_SHORT == FORMAT_TYPE_USHORT + SPEC_SIGN);
static_assert(SPEC_ZEROPAD == '0' - ' ');
static_assert(SPEC_SMALL == ('a' ^ 'A'));

/* One decoded directive, passed by value to every conversion routine. */
struct printf_spec {
	unsigned int type : 8;
	signed int field_width : 24;
	unsigned int flags : 8;
	unsigned int base : 8;
	signed int precision : 16;
} __packed;
static_assert(sizeof(struct printf_spec) == 8);

constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

constexpr printf_spec make_spec(unsigned int flags, unsigned int base, int width, int precision)
{
	printf_spec s{};
	s.type = FORMAT_TYPE_NONE;
	s.field_width = width;
	s.flags = flags;
	s.base = base;
	s.precision = precision;
	return s;
}

constexpr printf_spec default_str_spec = make_spec(0, 10, -1, -1);
constexpr printf_spec default_flag_spec = make_spec(SPEC_SPECIAL | SPEC_SMALL, 16, 0, -1);
constexpr printf_spec default_dec_spec = make_spec(0, 10, 0, -1);
constexpr printf_spec default_dec02_spec = make_spec(SPEC_ZEROPAD, 10, 2, -1);
constexpr printf_spec default_dec04_spec = make_spec(SPEC_ZEROPAD, 10, 4, -1);

inline void emit(char **pos, char *end, char c)
{
	char *p = *pos;

	if (p < end)
		*p = c;
	*pos = p + 1;
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec);
char *special_hex_number(char *buf, char *end, unsigned long long num, int size);
char *widen_string(char *buf, int n, char *end, struct printf_spec spec);
char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec);
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec);
int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec);
char *string(char *buf, char *end, const char *s, struct printf_spec spec);

/* Kernel objects, flag words and times (vsprintf_objects.cpp). */
char *dentry_name(char *buf, char *end, const struct dentry *d, struct printf_spec spec,
		  const char *fmt);
char *file_dentry_name(char *buf, char *end, const struct file *f, struct printf_spec spec,
		       const char *fmt);
char *bdev_name(char *buf, char *end, struct block_device *bdev, struct printf_spec spec,
		const char *fmt);
char *clock(char *buf, char *end, struct clk *clk, struct printf_spec spec, const char *fmt);
char *fwnode_string(char *buf, char *end, struct fwnode_handle *fwnode, struct printf_spec spec,
		    const char *fmt);
char *time_and_date(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt);
char *flags_string(char *buf, char *end, void *flags_ptr, struct printf_spec spec,
		   const char *fmt);
char *device_node_string(char *buf, char *end, struct printf_spec spec, const char *fmt);

} // namespace vsprintf_impl
