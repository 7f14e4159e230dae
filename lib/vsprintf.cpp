// The formatted-output engine. It keeps no state, takes no lock and
// allocates nothing outside the kasprintf() family, so it may run in any
// context, NMI included.
//
// Every conversion routine takes the output position and the buffer end,
// advances the position by every character it would write and stores only
// those before the end; the caller therefore learns the full length even
// when the buffer is too small (or NULL, for a measuring pass).
#include <kavro/sprintf.h>
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/errname.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kallsyms.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/preempt.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

#include "vsprintf_impl.h"

/*
 * Services of other subsystems that the pointer extensions use when they
 * are part of the image. Without them the extension prints what it can:
 * a symbol as its address, flag words as hexadecimal.
 */
extern "C" {
int sprint_symbol(char *buffer, unsigned long address) __weak;
int sprint_symbol_no_offset(char *buffer, unsigned long address) __weak;
int sprint_backtrace(char *buffer, unsigned long address) __weak;
const char *kstrdup_const(const char *s, gfp_t gfp) __weak;
void get_random_bytes(void *buf, size_t len) __weak;
int execute_with_initialized_rng(struct notifier_block *nb) __weak;
}

extern "C" {

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

/* Owned by the log subsystem, which links its own definition over this one. */
__weak int kptr_restrict;

bool no_hash_pointers;
/* Non-zero: plain "%p" uses a fast unkeyed hash, usable before the key. */
int debug_boot_weak_hash;

} // extern "C"

namespace vsprintf_impl {


/*
 * decpair[n] holds the two digits of n, ones digit in the first byte: the
 * digits are produced least significant first.
 */
constexpr u16 decpair_entry(unsigned int n)
{
	return (u16)(((n % 10) + '0') | (((n / 10) + '0') << 8));
}

struct decpair_table {
	u16 v[100];
	constexpr decpair_table() : v()
	{
		for (unsigned int i = 0; i < 100; i++)
			v[i] = decpair_entry(i);
	}
};

constexpr decpair_table decpair;

inline void put_pair(char *buf, unsigned int n)
{
	__builtin_memcpy(buf, &decpair.v[n], 2);
}

/*
 * Division by 100 as multiplication: exact for r < 10^8 with the first
 * constant and for r < 10^4 with the second.
 */
char *put_dec_trunc8(char *buf, unsigned int r)
{
	unsigned int q;

	if (r < 100)
		goto out_r;

	q = (r * (u64)0x28f5c29) >> 32;
	put_pair(buf, r - 100 * q);
	buf += 2;
	if (q < 100)
		goto out_q;

	r = (q * (u64)0x28f5c29) >> 32;
	put_pair(buf, q - 100 * r);
	buf += 2;
	if (r < 100)
		goto out_r;

	q = (r * 0x147b) >> 19;
	put_pair(buf, r - 100 * q);
	buf += 2;
out_q:
	r = q;
out_r:
	/* The final pair may store one byte past the digits: scratch allows it. */
	put_pair(buf, r);
	buf += r < 10 ? 1 : 2;
	return buf;
}

char *put_dec_full8(char *buf, unsigned int r)
{
	unsigned int q;

	q = (r * (u64)0x28f5c29) >> 32;
	put_pair(buf, r - 100 * q);
	buf += 2;

	r = (q * (u64)0x28f5c29) >> 32;
	put_pair(buf, q - 100 * r);
	buf += 2;

	q = (r * 0x147b) >> 19;
	put_pair(buf, r - 100 * q);
	buf += 2;

	put_pair(buf, q);
	buf += 2;
	return buf;
}

/* At most two 64-bit divisions: 2^64 has 20 digits. */
char *put_dec(char *buf, unsigned long long n)
{
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, n % (100 * 1000 * 1000));
		n /= 100 * 1000 * 1000;
	}
	if (n >= 100 * 1000 * 1000) {
		buf = put_dec_full8(buf, n % (100 * 1000 * 1000));
		n /= 100 * 1000 * 1000;
	}
	return put_dec_trunc8(buf, n);
}

char *number(char *buf, char *end, unsigned long long num, struct printf_spec spec)
{
	/* 20 digits and the spare byte of the last digit pair. */
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign;
	char locase;
	bool need_pfx = (spec.flags & SPEC_SPECIAL) && spec.base != 10;
	bool is_zero = num == 0;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	locase = (spec.flags & SPEC_SMALL);
	if (spec.flags & SPEC_LEFT)
		spec.flags &= ~SPEC_ZEROPAD;
	sign = 0;
	if (spec.flags & SPEC_SIGN) {
		if ((long long)num < 0) {
			sign = '-';
			num = 0 - num;
			field_width--;
		} else if (spec.flags & SPEC_PLUS) {
			sign = '+';
			field_width--;
		} else if (spec.flags & SPEC_SPACE) {
			sign = ' ';
			field_width--;
		}
	}
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (!is_zero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = hex_asc_upper[num] | locase;
	} else if (spec.base != 10) {
		int mask = spec.base - 1;
		int shift = spec.base == 16 ? 4 : 3;

		do {
			tmp[i++] = (hex_asc_upper[((unsigned char)num) & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = put_dec(tmp, num) - tmp;
	}

	if (i > precision)
		precision = i;
	field_width -= precision;
	if (!(spec.flags & (SPEC_ZEROPAD | SPEC_LEFT))) {
		while (--field_width >= 0)
			emit(&buf, end, ' ');
	}
	if (sign)
		emit(&buf, end, sign);
	if (need_pfx) {
		if (spec.base == 16 || !is_zero)
			emit(&buf, end, '0');
		if (spec.base == 16)
			emit(&buf, end, 'X' | locase);
	}
	if (!(spec.flags & SPEC_LEFT)) {
		char c = ' ' + (spec.flags & SPEC_ZEROPAD);

		while (--field_width >= 0)
			emit(&buf, end, c);
	}
	while (i <= --precision)
		emit(&buf, end, '0');
	while (--i >= 0)
		emit(&buf, end, tmp[i]);
	while (--field_width >= 0)
		emit(&buf, end, ' ');
	return buf;
}

/* "0x" and exactly 2 * size lower-case digits. */
char *special_hex_number(char *buf, char *end, unsigned long long num, int size)
{
	struct printf_spec spec = make_spec(SPEC_SPECIAL | SPEC_SMALL | SPEC_ZEROPAD, 16,
					    2 + 2 * size, -1);

	spec.type = FORMAT_TYPE_PTR;
	return number(buf, end, num, spec);
}

/*
 * Moves the len characters just written at buf right by spaces, as far as
 * the buffer allows, and fills the gap with spaces.
 */
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	size_t size;

	if (buf >= end)
		return;
	size = end - buf;
	if (size <= spaces) {
		memset(buf, ' ', size);
		return;
	}
	if (len) {
		if (len > size - spaces)
			len = size - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

/* Pads the n characters just written to the field width, always with spaces. */
char *widen_string(char *buf, int n, char *end, struct printf_spec spec)
{
	unsigned int spaces;

	if (likely(n >= spec.field_width))
		return buf;
	spaces = spec.field_width - n;
	if (!(spec.flags & SPEC_LEFT)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--)
		emit(&buf, end, ' ');
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, struct printf_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	while (lim--) {
		char c = *s++;

		if (!c)
			break;
		emit(&buf, end, c);
		++len;
	}
	return widen_string(buf, len, end, spec);
}

/* Messages in place of a value are cut to 16 characters unless asked otherwise. */
char *error_string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (spec.precision == -1)
		spec.precision = 2 * sizeof(void *);
	return string_nocheck(buf, end, s, spec);
}

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < 4096 || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

int check_pointer(char **buf, char *end, const void *ptr, struct printf_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);

	if (err_msg) {
		*buf = error_string(*buf, end, err_msg, spec);
		return -EFAULT;
	}
	return 0;
}

char *string(char *buf, char *end, const char *s, struct printf_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

char *pointer_string(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	spec.base = 16;
	spec.flags |= SPEC_SMALL;
	if (spec.field_width == -1) {
		spec.field_width = 2 * sizeof(ptr);
		spec.flags |= SPEC_ZEROPAD;
	}
	return number(buf, end, (unsigned long)ptr, spec);
}

/* Pointer hashing. */

siphash_key_t ptr_key __aligned(16);
bool filled_random_ptr_key;

constexpr unsigned long long GOLDEN_RATIO_64 = 0x61C8864680B583EBULL;

int __ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	if (!READ_ONCE(filled_random_ptr_key))
		return -EBUSY;
	/* Pairs with the write barrier that published the key. */
	__atomic_thread_fence(__ATOMIC_ACQUIRE);

	/* 32 bits tell objects apart and make the hashing obvious in a log. */
	*hashval_out = siphash_1u64((u64)(unsigned long)ptr, &ptr_key) & 0xffffffff;
	return 0;
}

char *ptr_to_id(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	unsigned long hashval;

	/* NULL and error values are not addresses: they print as they are. */
	if (IS_ERR_OR_NULL(ptr))
		return pointer_string(buf, end, ptr, spec);

	if (unlikely(debug_boot_weak_hash)) {
		hashval = ((unsigned long)ptr * GOLDEN_RATIO_64) >> 32;
		return pointer_string(buf, end, (const void *)hashval, spec);
	}

	if (__ptr_to_hashval(ptr, &hashval)) {
		spec.field_width = 2 * sizeof(ptr);
		return error_string(buf, end, "(____ptrval____)", spec);
	}
	return pointer_string(buf, end, (const void *)hashval, spec);
}

char *default_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	if (unlikely(no_hash_pointers))
		return pointer_string(buf, end, ptr, spec);
	return ptr_to_id(buf, end, ptr, spec);
}

/* Preemption-count fields that say which context the CPU is in. */
constexpr unsigned int SOFTIRQ_OFFSET_BIT = 1U << 8;
constexpr unsigned int HARDIRQ_BITS_MASK = 0xfU << 16;
constexpr unsigned int NMI_BITS_MASK = 0xfU << 20;

bool in_irq_or_nmi_context()
{
	unsigned int pc = preempt_count();

	return pc & (HARDIRQ_BITS_MASK | NMI_BITS_MASK | SOFTIRQ_OFFSET_BIT);
}

/*
 * Whether the current task may see real addresses under policy 1. That
 * needs the syslog capability and unchanged identities; until tasks carry
 * credentials no reader qualifies, which errs on the side of hiding.
 */
bool reader_may_see_kernel_addresses()
{
	return false;
}

char *restricted_pointer(char *buf, char *end, const void *ptr, struct printf_spec spec)
{
	switch (kptr_restrict) {
	case 0:
		return default_pointer(buf, end, ptr, spec);
	case 1:
		/* In interrupt context the reader's capability means nothing. */
		if (in_irq_or_nmi_context()) {
			if (spec.field_width == -1)
				spec.field_width = 2 * sizeof(ptr);
			return error_string(buf, end, "pK-error", spec);
		}
		if (!reader_may_see_kernel_addresses())
			ptr = nullptr;
		break;
	case 2:
	default:
		ptr = nullptr;
		break;
	}
	return pointer_string(buf, end, ptr, spec);
}

char *err_ptr(char *buf, char *end, void *ptr, struct printf_spec spec)
{
	int err = PTR_ERR(ptr);
	const char *sym = errname(err);

	if (sym)
		return string_nocheck(buf, end, sym, spec);
	spec.flags |= SPEC_SIGN;
	spec.base = 10;
	return number(buf, end, (long long)err, spec);
}

char *symbol_string(char *buf, char *end, void *ptr, struct printf_spec spec, const char *fmt)
{
	unsigned long value = (unsigned long)ptr;
	char sym[KSYM_SYMBOL_LEN];

	/* "R" (untangle a return address) changes nothing on this architecture. */
	if (*fmt == 'B' && sprint_backtrace)
		sprint_backtrace(sym, value);
	else if (*fmt == 's' && sprint_symbol_no_offset)
		sprint_symbol_no_offset(sym, value);
	else if (*fmt != 'B' && *fmt != 's' && sprint_symbol)
		sprint_symbol(sym, value);
	else
		snprintf(sym, sizeof(sym), "0x%lx", value);
	return string_nocheck(buf, end, sym, spec);
}

/* Resource type and attribute bits that "%pR" decodes, as struct resource holds them. */
constexpr unsigned long RES_IO = 0x00000100;
constexpr unsigned long RES_MEM = 0x00000200;
constexpr unsigned long RES_IRQ = 0x00000400;
constexpr unsigned long RES_DMA = 0x00000800;
constexpr unsigned long RES_BUS = 0x00001000;
constexpr unsigned long RES_PREFETCH = 0x00002000;
constexpr unsigned long RES_MEM_64 = 0x00100000;
constexpr unsigned long RES_WINDOW = 0x00200000;
constexpr unsigned long RES_DISABLED = 0x10000000;
constexpr unsigned long RES_UNSET = 0x20000000;

char *resource_string(char *buf, char *end, const struct resource *res, struct printf_spec spec,
		      const char *fmt)
{
	constexpr printf_spec io_spec =
		make_spec(SPEC_SPECIAL | SPEC_SMALL | SPEC_ZEROPAD, 16, 6, -1);
	constexpr printf_spec mem_spec =
		make_spec(SPEC_SPECIAL | SPEC_SMALL | SPEC_ZEROPAD, 16, 10, -1);
	constexpr printf_spec bus_spec = make_spec(SPEC_SMALL | SPEC_ZEROPAD, 16, 2, -1);
	constexpr printf_spec str_spec = make_spec(SPEC_LEFT, 10, -1, 10);

	/* "[", the type word, two 18-character numbers and the longest tail. */
	char sym[75];
	char *p = sym, *pend = sym + sizeof(sym);
	bool decode = fmt[0] == 'R';
	const struct printf_spec *specp;

	if (check_pointer(&buf, end, res, spec))
		return buf;

	*p++ = '[';
	if (res->flags & RES_IO) {
		p = string_nocheck(p, pend, "io  ", str_spec);
		specp = &io_spec;
	} else if (res->flags & RES_MEM) {
		p = string_nocheck(p, pend, "mem ", str_spec);
		specp = &mem_spec;
	} else if (res->flags & RES_IRQ) {
		p = string_nocheck(p, pend, "irq ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & RES_DMA) {
		p = string_nocheck(p, pend, "dma ", str_spec);
		specp = &default_dec_spec;
	} else if (res->flags & RES_BUS) {
		p = string_nocheck(p, pend, "bus ", str_spec);
		specp = &bus_spec;
	} else {
		p = string_nocheck(p, pend, "??? ", str_spec);
		specp = &mem_spec;
		decode = false;
	}
	if (decode && (res->flags & RES_UNSET)) {
		p = string_nocheck(p, pend, "size ", str_spec);
		p = number(p, pend, res->end - res->start + 1, *specp);
	} else {
		p = number(p, pend, res->start, *specp);
		if (res->start != res->end) {
			*p++ = '-';
			p = number(p, pend, res->end, *specp);
		}
	}
	if (decode) {
		if (res->flags & RES_MEM_64)
			p = string_nocheck(p, pend, " 64bit", str_spec);
		if (res->flags & RES_PREFETCH)
			p = string_nocheck(p, pend, " pref", str_spec);
		if (res->flags & RES_WINDOW)
			p = string_nocheck(p, pend, " window", str_spec);
		if (res->flags & RES_DISABLED)
			p = string_nocheck(p, pend, " disabled", str_spec);
	} else {
		p = string_nocheck(p, pend, " flags ", str_spec);
		p = number(p, pend, res->flags, default_flag_spec);
	}
	*p++ = ']';
	*p = '\0';
	return string_nocheck(buf, end, sym, spec);
}

/* The field width is the byte count here, not a padding width. */
char *hex_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	int i, len = 1;
	char separator;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'C':
		separator = ':';
		break;
	case 'D':
		separator = '-';
		break;
	case 'N':
		separator = 0;
		break;
	default:
		separator = ' ';
		break;
	}
	if (spec.field_width > 0)
		len = min_t(int, spec.field_width, 64);

	for (i = 0; i < len; ++i) {
		emit(&buf, end, hex_asc_hi(addr[i]));
		emit(&buf, end, hex_asc_lo(addr[i]));
		if (separator && i != len - 1)
			emit(&buf, end, separator);
	}
	return buf;
}

/* The field width is the bit count. */
char *bitmap_string(char *buf, char *end, const unsigned long *bitmap, struct printf_spec spec)
{
	constexpr int CHUNKSZ = 32;
	int nr_bits = max_t(int, spec.field_width, 0);
	int i, chunksz;
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	spec = make_spec(SPEC_SMALL | SPEC_ZEROPAD, 16, 0, -1);
	chunksz = nr_bits & (CHUNKSZ - 1);
	if (chunksz == 0)
		chunksz = CHUNKSZ;

	i = ALIGN(nr_bits, CHUNKSZ) - CHUNKSZ;
	for (; i >= 0; i -= CHUNKSZ) {
		u32 chunkmask = (u32)((1ULL << chunksz) - 1);
		int word = i / BITS_PER_LONG;
		int bit = i % BITS_PER_LONG;
		u32 val = (bitmap[word] >> bit) & chunkmask;

		if (!first)
			emit(&buf, end, ',');
		first = false;
		spec.field_width = DIV_ROUND_UP(chunksz, 4);
		buf = number(buf, end, val, spec);
		chunksz = CHUNKSZ;
	}
	return buf;
}

char *bitmap_list_string(char *buf, char *end, const unsigned long *bitmap,
			 struct printf_spec spec)
{
	unsigned long nr_bits = max_t(int, spec.field_width, 0);
	bool first = true;

	if (check_pointer(&buf, end, bitmap, spec))
		return buf;

	for (unsigned long rbot = find_next_bit(bitmap, nr_bits, 0); rbot < nr_bits;) {
		unsigned long rtop = find_next_zero_bit(bitmap, nr_bits, rbot + 1);

		if (!first)
			emit(&buf, end, ',');
		first = false;
		buf = number(buf, end, rbot, default_dec_spec);
		if (rtop != rbot + 1) {
			emit(&buf, end, '-');
			buf = number(buf, end, rtop - 1, default_dec_spec);
		}
		if (rtop >= nr_bits)
			break;
		rbot = find_next_bit(bitmap, nr_bits, rtop + 1);
	}
	return buf;
}

char *mac_address_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
			 const char *fmt)
{
	char mac_addr[sizeof("xx:xx:xx:xx:xx:xx")];
	char *p = mac_addr;
	char separator;
	bool reversed = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (fmt[1]) {
	case 'F':
		separator = '-';
		break;
	case 'R':
		reversed = true;
		fallthrough;
	default:
		separator = ':';
		break;
	}

	for (int i = 0; i < 6; i++) {
		p = hex_byte_pack(p, reversed ? addr[5 - i] : addr[i]);
		if (fmt[0] == 'M' && i != 5)
			*p++ = separator;
	}
	*p = '\0';
	return string_nocheck(buf, end, mac_addr, spec);
}

/* fmt[0] is 'I' or 'i' (pad to three digits), fmt[2] the byte order. */
char *ip4_string(char *p, const u8 *addr, const char *fmt)
{
	bool leading_zeros = (fmt[0] == 'i');
	int index, step;

	switch (fmt[2]) {
	case 'h':
		/* Host order is little-endian here. */
	case 'l':
		index = 3;
		step = -1;
		break;
	case 'n':
	case 'b':
	default:
		index = 0;
		step = 1;
		break;
	}
	for (int i = 0; i < 4; i++) {
		char temp[4] __aligned(2);
		int digits = put_dec_trunc8(temp, addr[index]) - temp;

		if (leading_zeros) {
			if (digits < 3)
				*p++ = '0';
			if (digits < 2)
				*p++ = '0';
		}
		/* put_dec_trunc8 wrote the digits in reverse. */
		while (digits--)
			*p++ = temp[digits];
		if (i < 3)
			*p++ = '.';
		index += step;
	}
	*p = '\0';
	return p;
}

inline u16 be16_at(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

bool ipv6_addr_v4mapped(const u8 *a)
{
	static const u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

	return memcmp(a, prefix, sizeof(prefix)) == 0;
}

bool ipv6_addr_is_isatap(const u8 *a)
{
	return (a[8] | 0x02) == 0x02 && a[9] == 0 && a[10] == 0x5e && a[11] == 0xfe;
}

char *ip6_compressed_string(char *p, const u8 *addr)
{
	int i, j, range;
	unsigned char zerolength[8];
	int longest = 1;
	int colonpos = -1;
	bool needcolon = false;
	bool use_ipv4 = ipv6_addr_v4mapped(addr) || ipv6_addr_is_isatap(addr);

	memset(zerolength, 0, sizeof(zerolength));
	range = use_ipv4 ? 6 : 8;

	/* The longest run of zero groups wins, the leftmost among equals. */
	for (i = 0; i < range; i++) {
		for (j = i; j < range; j++) {
			if (be16_at(addr + 2 * j) != 0)
				break;
			zerolength[i]++;
		}
	}
	for (i = 0; i < range; i++) {
		if (zerolength[i] > longest) {
			longest = zerolength[i];
			colonpos = i;
		}
	}
	/* A single zero group is printed, not compressed. */
	if (longest == 1)
		colonpos = -1;

	for (i = 0; i < range; i++) {
		if (i == colonpos) {
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			i += longest - 1;
			continue;
		}
		if (needcolon) {
			*p++ = ':';
			needcolon = false;
		}
		u16 word = be16_at(addr + 2 * i);
		u8 hi = word >> 8, lo = word & 0xff;

		if (hi) {
			if (hi > 0x0f)
				p = hex_byte_pack(p, hi);
			else
				*p++ = hex_asc_lo(hi);
			p = hex_byte_pack(p, lo);
		} else if (lo > 0x0f) {
			p = hex_byte_pack(p, lo);
		} else {
			*p++ = hex_asc_lo(lo);
		}
		needcolon = true;
	}

	if (use_ipv4) {
		if (needcolon)
			*p++ = ':';
		p = ip4_string(p, addr + 12, "I4");
	}
	*p = '\0';
	return p;
}

char *ip6_string(char *p, const u8 *addr, const char *fmt)
{
	for (int i = 0; i < 8; i++) {
		p = hex_byte_pack(p, *addr++);
		p = hex_byte_pack(p, *addr++);
		if (fmt[0] == 'I' && i != 7)
			*p++ = ':';
	}
	*p = '\0';
	return p;
}

char *ip6_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip6_addr[sizeof("xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255")];

	if (fmt[0] == 'I' && fmt[2] == 'c')
		ip6_compressed_string(ip6_addr, addr);
	else
		ip6_string(ip6_addr, addr, fmt);
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		      const char *fmt)
{
	char ip4_addr[sizeof("255.255.255.255")];

	ip4_string(ip4_addr, addr, fmt);
	return string_nocheck(buf, end, ip4_addr, spec);
}

/* Socket addresses as the network stack lays them out. */
struct sa_in {
	u16 sin_family;
	u16 sin_port; /* network order */
	u8 sin_addr[4];
};

struct sa_in6 {
	u16 sin6_family;
	u16 sin6_port;     /* network order */
	u32 sin6_flowinfo; /* network order */
	u8 sin6_addr[16];
	u32 sin6_scope_id; /* host order */
};

constexpr u16 AF_INET_FAMILY = 2;
constexpr u16 AF_INET6_FAMILY = 10;

char *ip6_addr_string_sa(char *buf, char *end, const struct sa_in6 *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false, have_s = false, have_f = false, have_c = false;
	char ip6_addr[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]") + sizeof(":12345") +
		      sizeof("/123456789") + sizeof("%1234567890")];
	char *p = ip6_addr, *pend = ip6_addr + sizeof(ip6_addr);
	const u8 *addr = sa->sin6_addr;
	char fmt6[2] = {fmt[0], '6'};
	bool bracket;

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'f':
			have_f = true;
			break;
		case 's':
			have_s = true;
			break;
		case 'c':
			have_c = true;
			break;
		}
	}

	bracket = have_p || have_s || have_f;
	if (bracket)
		*p = '[';
	if (fmt6[0] == 'I' && have_c)
		p = ip6_compressed_string(ip6_addr + bracket, addr);
	else
		p = ip6_string(ip6_addr + bracket, addr, fmt6);
	if (bracket)
		*p++ = ']';
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, __builtin_bswap16(sa->sin6_port), default_dec_spec);
	}
	if (have_f) {
		*p++ = '/';
		p = number(p, pend, __builtin_bswap32(sa->sin6_flowinfo) & 0x0fffffff,
			   default_dec_spec);
	}
	if (have_s) {
		*p++ = '%';
		p = number(p, pend, sa->sin6_scope_id, default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip6_addr, spec);
}

char *ip4_addr_string_sa(char *buf, char *end, const struct sa_in *sa, struct printf_spec spec,
			 const char *fmt)
{
	bool have_p = false;
	char ip4_addr[sizeof("255.255.255.255") + sizeof(":12345")];
	char *p, *pend = ip4_addr + sizeof(ip4_addr);
	char fmt4[3] = {fmt[0], '4', 0};

	fmt++;
	while (isalpha(*++fmt)) {
		switch (*fmt) {
		case 'p':
			have_p = true;
			break;
		case 'h':
		case 'l':
		case 'n':
		case 'b':
			fmt4[2] = *fmt;
			break;
		}
	}

	p = ip4_string(ip4_addr, sa->sin_addr, fmt4);
	if (have_p) {
		*p++ = ':';
		p = number(p, pend, __builtin_bswap16(sa->sin_port), default_dec_spec);
	}
	*p = '\0';
	return string_nocheck(buf, end, ip4_addr, spec);
}

char *ip_addr_string(char *buf, char *end, const void *ptr, struct printf_spec spec,
		     const char *fmt)
{
	if (check_pointer(&buf, end, ptr, spec))
		return buf;

	switch (fmt[1]) {
	case '6':
		return ip6_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case '4':
		return ip4_addr_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'S': {
		u16 family;

		__builtin_memcpy(&family, ptr, sizeof(family));
		switch (family) {
		case AF_INET_FAMILY:
			return ip4_addr_string_sa(buf, end, static_cast<const sa_in *>(ptr), spec, fmt);
		case AF_INET6_FAMILY:
			return ip6_addr_string_sa(buf, end, static_cast<const sa_in6 *>(ptr), spec,
						  fmt);
		default:
			return error_string(buf, end, "(einval)", spec);
		}
	}
	}
	return error_string(buf, end, fmt[0] == 'i' ? "(%pi?)" : "(%pI?)", spec);
}

char *escaped_string(char *buf, char *end, const u8 *addr, struct printf_spec spec,
		     const char *fmt)
{
	bool found = true;
	int count = 1;
	unsigned int flags = 0;
	int len;

	if (spec.field_width == 0)
		return buf;
	if (check_pointer(&buf, end, addr, spec))
		return buf;

	do {
		switch (fmt[count++]) {
		case 'a':
			flags |= ESC_ANY;
			break;
		case 'c':
			flags |= ESC_SPECIAL;
			break;
		case 'h':
			flags |= ESC_HEX;
			break;
		case 'n':
			flags |= ESC_NULL;
			break;
		case 'o':
			flags |= ESC_OCTAL;
			break;
		case 'p':
			flags |= ESC_NP;
			break;
		case 's':
			flags |= ESC_SPACE;
			break;
		default:
			found = false;
			break;
		}
	} while (found);

	if (!flags)
		flags = ESC_ANY_NP;

	len = spec.field_width < 0 ? 1 : spec.field_width;
	buf += string_escape_mem((const char *)addr, len, buf, buf < end ? end - buf : 0, flags,
				 nullptr);
	return buf;
}

const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

char *uuid_string(char *buf, char *end, const u8 *addr, struct printf_spec spec, const char *fmt)
{
	char uuid[36 + 1];
	char *p = uuid;
	const u8 *index = uuid_index;
	bool uc = false;

	if (check_pointer(&buf, end, addr, spec))
		return buf;

	switch (*(++fmt)) {
	case 'L':
		uc = true;
		fallthrough;
	case 'l':
		index = guid_index;
		break;
	case 'B':
		uc = true;
		break;
	}

	for (int i = 0; i < 16; i++) {
		if (uc)
			p = hex_byte_pack_upper(p, addr[index[i]]);
		else
			p = hex_byte_pack(p, addr[index[i]]);
		switch (i) {
		case 3:
		case 5:
		case 7:
		case 9:
			*p++ = '-';
			break;
		}
	}
	*p = 0;
	return string_nocheck(buf, end, uuid, spec);
}

char *va_format(char *buf, char *end, struct va_format *va_fmt, struct printf_spec spec)
{
	va_list va;

	if (check_pointer(&buf, end, va_fmt, spec))
		return buf;

	va_copy(va, *va_fmt->va);
	buf += vsnprintf(buf, end > buf ? end - buf : 0, va_fmt->fmt, va);
	va_end(va);
	return buf;
}

char *netdev_bits(char *buf, char *end, const void *addr, struct printf_spec spec,
		  const char *fmt)
{
	u64 num;

	if (check_pointer(&buf, end, addr, spec))
		return buf;
	if (fmt[1] != 'F')
		return error_string(buf, end, "(%pN?)", spec);
	__builtin_memcpy(&num, addr, sizeof(num));
	return special_hex_number(buf, end, num, sizeof(num));
}

char *fourcc_string(char *buf, char *end, const u32 *fourcc, struct printf_spec spec,
		    const char *fmt)
{
	char output[sizeof("0123 little-endian (0x01234567)")];
	char *p = output;
	u32 orig, val;

	if (fmt[1] != 'c' || fmt[2] != 'c')
		return error_string(buf, end, "(%p4?)", spec);
	if (check_pointer(&buf, end, fourcc, spec))
		return buf;

	__builtin_memcpy(&orig, fourcc, sizeof(orig));
	val = orig & ~(1U << 31);

	for (unsigned int i = 0; i < sizeof(u32); i++) {
		unsigned char c = val >> (i * 8);

		*p++ = isascii(c) && isprint(c) ? c : '.';
	}
	*p++ = ' ';
	strcpy(p, orig & (1U << 31) ? "big-endian" : "little-endian");
	p += strlen(p);
	*p++ = ' ';
	*p++ = '(';
	p = special_hex_number(p, output + sizeof(output) - 2, orig, sizeof(u32));
	*p++ = ')';
	*p = '\0';
	return string(buf, end, output, spec);
}

char *address_val(char *buf, char *end, const void *addr, struct printf_spec spec,
		  const char *fmt)
{
	unsigned long long num;

	if (check_pointer(&buf, end, addr, spec))
		return buf;
	/* Physical and DMA addresses are both 64 bits here. */
	__builtin_memcpy(&num, addr, sizeof(num));
	return special_hex_number(buf, end, num, sizeof(num));
}

/* Dispatch on the letter after "%p". */
char *pointer(const char *fmt, char *buf, char *end, void *ptr, struct printf_spec spec)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'B':
		return symbol_string(buf, end, ptr, spec, fmt);
	case 'R':
	case 'r':
		return resource_string(buf, end, static_cast<const struct resource *>(ptr), spec, fmt);
	case 'h':
		return hex_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'b':
		if (fmt[1] == 'l')
			return bitmap_list_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
		return bitmap_string(buf, end, static_cast<const unsigned long *>(ptr), spec);
	case 'M':
	case 'm':
		return mac_address_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'I':
	case 'i':
		return ip_addr_string(buf, end, ptr, spec, fmt);
	case 'E':
		return escaped_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'U':
		return uuid_string(buf, end, static_cast<const u8 *>(ptr), spec, fmt);
	case 'V':
		return va_format(buf, end, static_cast<struct va_format *>(ptr), spec);
	case 'K':
		return restricted_pointer(buf, end, ptr, spec);
	case 'N':
		return netdev_bits(buf, end, ptr, spec, fmt);
	case '4':
		return fourcc_string(buf, end, static_cast<const u32 *>(ptr), spec, fmt);
	case 'a':
		return address_val(buf, end, ptr, spec, fmt);
	case 't':
		return time_and_date(buf, end, ptr, spec, fmt);
	case 'G':
		return flags_string(buf, end, ptr, spec, fmt);
	case 'O':
		return device_node_string(buf, end, spec, fmt + 1);
	case 'd':
		return dentry_name(buf, end, static_cast<const struct dentry *>(ptr), spec, fmt);
	case 'D':
		return file_dentry_name(buf, end, static_cast<const struct file *>(ptr), spec, fmt);
	case 'g':
		return bdev_name(buf, end, static_cast<struct block_device *>(ptr), spec, fmt);
	case 'C':
		return clock(buf, end, static_cast<struct clk *>(ptr), spec, fmt);
	case 'f':
		return fwnode_string(buf, end, static_cast<struct fwnode_handle *>(ptr), spec, fmt + 1);
	case 'A':
		WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
		return error_string(buf, end, "(%pA?)", spec);
	case 'x':
		return pointer_string(buf, end, ptr, spec);
	case 'e':
		if (!IS_ERR(ptr))
			return default_pointer(buf, end, ptr, spec);
		return err_ptr(buf, end, ptr, spec);
	case 'u':
	case 'k':
		if (fmt[1] == 's')
			return string(buf, end, static_cast<const char *>(ptr), spec);
		return error_string(buf, end, "(einval)", spec);
	default:
		return default_pointer(buf, end, ptr, spec);
	}
}

/* Decimal digits with no overflow check: the bit-fields take what fits. */
int skip_atoi(const char **s)
{
	int i = 0;

	do {
		i = i * 10 + *((*s)++) - '0';
	} while (isdigit(**s));
	return i;
}

/*
 * Decodes one directive (or one run of literal text) and returns the
 * number of format bytes it consumed. A "*" width or precision returns
 * early; the caller stores the argument and calls again to continue.
 */
int format_decode(const char *fmt, struct printf_spec *spec)
{
	const char *start = fmt;
	char qualifier;

	if (spec->type == FORMAT_TYPE_WIDTH) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= SPEC_LEFT;
		}
		spec->type = FORMAT_TYPE_NONE;
		goto precision;
	}
	if (spec->type == FORMAT_TYPE_PRECISION) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->type = FORMAT_TYPE_NONE;
		goto qualifier;
	}

	spec->type = FORMAT_TYPE_NONE;
	for (; *fmt; ++fmt) {
		if (*fmt == '%')
			break;
	}
	if (fmt != start || !*fmt)
		return fmt - start;

	spec->flags = 0;
	while (1) {
		bool found = true;

		++fmt;
		switch (*fmt) {
		case '-':
			spec->flags |= SPEC_LEFT;
			break;
		case '+':
			spec->flags |= SPEC_PLUS;
			break;
		case ' ':
			spec->flags |= SPEC_SPACE;
			break;
		case '#':
			spec->flags |= SPEC_SPECIAL;
			break;
		case '0':
			spec->flags |= SPEC_ZEROPAD;
			break;
		default:
			found = false;
		}
		if (!found)
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->type = FORMAT_TYPE_WIDTH;
		return ++fmt - start;
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		++fmt;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->type = FORMAT_TYPE_PRECISION;
			return ++fmt - start;
		}
	}

qualifier:
	qualifier = 0;
	if (*fmt == 'h' || _tolower(*fmt) == 'l' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		if (unlikely(qualifier == *fmt)) {
			if (qualifier == 'l') {
				qualifier = 'L';
				++fmt;
			} else if (qualifier == 'h') {
				qualifier = 'H';
				++fmt;
			}
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->type = FORMAT_TYPE_CHAR;
		return ++fmt - start;
	case 's':
		spec->type = FORMAT_TYPE_STR;
		return ++fmt - start;
	case 'p':
		spec->type = FORMAT_TYPE_PTR;
		return ++fmt - start;
	case '%':
		spec->type = FORMAT_TYPE_PERCENT_CHAR;
		return ++fmt - start;
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= SPEC_SMALL;
		fallthrough;
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= SPEC_SIGN;
		break;
	case 'u':
		break;
	case 'n':
		/* Writing through %n is never allowed. */
		fallthrough;
	default:
		WARN_ONCE(1, "Please remove unsupported %%%c in format string\n", *fmt);
		spec->type = FORMAT_TYPE_INVALID;
		return fmt - start;
	}

	if (qualifier == 'L')
		spec->type = FORMAT_TYPE_LONG_LONG;
	else if (qualifier == 'l')
		spec->type = FORMAT_TYPE_ULONG + (spec->flags & SPEC_SIGN);
	else if (qualifier == 'z')
		spec->type = FORMAT_TYPE_SIZE_T;
	else if (qualifier == 't')
		spec->type = FORMAT_TYPE_PTRDIFF;
	else if (qualifier == 'H')
		spec->type = FORMAT_TYPE_UBYTE + (spec->flags & SPEC_SIGN);
	else if (qualifier == 'h')
		spec->type = FORMAT_TYPE_USHORT + (spec->flags & SPEC_SIGN);
	else
		spec->type = FORMAT_TYPE_UINT + (spec->flags & SPEC_SIGN);
	return ++fmt - start;
}

void set_field_width(struct printf_spec *spec, int width)
{
	spec->field_width = width;
	if (WARN_ONCE(spec->field_width != width, "field width %d too large", width))
		spec->field_width = clamp(width, -FIELD_WIDTH_MAX, FIELD_WIDTH_MAX);
}

void set_precision(struct printf_spec *spec, int prec)
{
	spec->precision = prec;
	if (WARN_ONCE(spec->precision != prec, "precision %d too large", prec))
		spec->precision = clamp(prec, 0, PRECISION_MAX);
}

} // namespace vsprintf_impl

using namespace vsprintf_impl;

extern "C" {

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	unsigned long long num;
	char *str, *end;
	struct printf_spec spec = {};

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buf + size;
	/* A buffer that runs to the top of the address space ends there. */
	if ((unsigned long)buf + size < (unsigned long)buf) {
		end = (char *)-1L;
		size = end - buf;
	}

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;

		switch (spec.type) {
		case FORMAT_TYPE_NONE: {
			int copy = read;

			if (str < end) {
				if (copy > end - str)
					copy = end - str;
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, va_arg(args, int));
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, va_arg(args, int));
			break;
		case FORMAT_TYPE_CHAR: {
			char c;

			if (!(spec.flags & SPEC_LEFT)) {
				while (--spec.field_width > 0)
					emit(&str, end, ' ');
			}
			c = (unsigned char)va_arg(args, int);
			emit(&str, end, c);
			while (--spec.field_width > 0)
				emit(&str, end, ' ');
			break;
		}
		case FORMAT_TYPE_STR:
			str = string(str, end, va_arg(args, char *), spec);
			break;
		case FORMAT_TYPE_PTR:
			str = pointer(fmt, str, end, va_arg(args, void *), spec);
			/* The extension letters belong to the directive. */
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			emit(&str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			/* The remaining directives can no longer be matched to arguments. */
			goto out;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = va_arg(args, long long);
				break;
			case FORMAT_TYPE_ULONG:
				num = va_arg(args, unsigned long);
				break;
			case FORMAT_TYPE_LONG:
				num = va_arg(args, long);
				break;
			case FORMAT_TYPE_SIZE_T:
				if (spec.flags & SPEC_SIGN)
					num = va_arg(args, ssize_t);
				else
					num = va_arg(args, size_t);
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = va_arg(args, ptrdiff_t);
				break;
			case FORMAT_TYPE_UBYTE:
				num = (unsigned char)va_arg(args, int);
				break;
			case FORMAT_TYPE_BYTE:
				num = (signed char)va_arg(args, int);
				break;
			case FORMAT_TYPE_USHORT:
				num = (unsigned short)va_arg(args, int);
				break;
			case FORMAT_TYPE_SHORT:
				num = (short)va_arg(args, int);
				break;
			case FORMAT_TYPE_INT:
				num = (int)va_arg(args, int);
				break;
			default:
				num = va_arg(args, unsigned int);
			}
			str = number(str, end, num, spec);
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return str - buf;
}

int vscnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	int i;

	if (unlikely(!size))
		return 0;
	i = vsnprintf(buf, size, fmt, args);
	if (likely(i < (int)size))
		return i;
	return size - 1;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int scnprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

int vsprintf(char *buf, const char *fmt, va_list args)
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...)
{
	va_list args;
	int i;

	va_start(args, fmt);
	i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	unsigned int first, second;
	char *p;
	va_list aq;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = static_cast<char *>(kmalloc(first + 1, gfp));
	if (!p)
		return nullptr;

	second = vsnprintf(p, first + 1, fmt, ap);
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	char *p;

	va_start(ap, fmt);
	p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

/*
 * A constant format, or "%s" of a constant, needs no copy: the caller
 * frees the result with kfree_const(), which leaves read-only data alone.
 */
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (kstrdup_const) {
		if (!strchr(fmt, '%'))
			return kstrdup_const(fmt, gfp);
		if (!strcmp(fmt, "%s"))
			return kstrdup_const(va_arg(ap, const char *), gfp);
	}
	return kvasprintf(gfp, fmt, ap);
}

/*
 * Binary printf. Stage one packs the arguments into 32-bit words, each
 * value aligned to its own size but never more than 4 bytes; whatever
 * could not be read later (strings, the objects behind most pointer
 * extensions) is captured as text now. Stage two formats the same format
 * string against the words.
 */
extern "C++" {
namespace {

struct bin_writer {
	char *pos;
	char *end;

	template <typename T> void save(T value)
	{
		constexpr size_t align = sizeof(T) < 4 ? sizeof(T) : 4;

		pos = (char *)ALIGN((unsigned long)pos, align);
		if (pos + sizeof(T) <= end)
			__builtin_memcpy(pos, &value, sizeof(T));
		pos += sizeof(T);
	}
};

struct bin_reader {
	const char *pos;

	template <typename T> T load()
	{
		constexpr size_t align = sizeof(T) < 4 ? sizeof(T) : 4;
		T value;

		pos = (const char *)ALIGN((unsigned long)pos, align);
		__builtin_memcpy(&value, pos, sizeof(T));
		pos += sizeof(T);
		return value;
	}
};

/* These extensions need only the pointer value, so it is kept for stage two. */
bool pointer_kept_as_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !isalnum(*fmt);
	}
}

} // namespace
} // extern "C++"

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	struct printf_spec spec = {};
	bin_writer w = {(char *)bin_buf, (char *)(bin_buf + size)};

	while (*fmt) {
		int read = format_decode(fmt, &spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE:
		case FORMAT_TYPE_PERCENT_CHAR:
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		case FORMAT_TYPE_WIDTH:
		case FORMAT_TYPE_PRECISION: {
			int width = va_arg(args, int);

			w.save<int>(width);
			/* A pointer extension is formatted now and needs the value. */
			if (*fmt == 'p')
				set_field_width(&spec, width);
			break;
		}
		case FORMAT_TYPE_CHAR:
			w.save<char>((char)va_arg(args, int));
			break;
		case FORMAT_TYPE_STR: {
			const char *save_str = va_arg(args, char *);
			const char *err_msg = check_pointer_msg(save_str);
			size_t len;

			if (err_msg)
				save_str = err_msg;
			len = strlen(save_str) + 1;
			if (w.pos + len < w.end)
				memcpy(w.pos, save_str, len);
			w.pos += len;
			break;
		}
		case FORMAT_TYPE_PTR:
			if (pointer_kept_as_value(fmt)) {
				w.save<unsigned long>((unsigned long)va_arg(args, void *));
			} else {
				/*
				 * The terminator is counted even when it does not fit,
				 * so a retry with the returned size holds the whole text.
				 */
				w.pos = pointer(fmt, w.pos, w.end, va_arg(args, void *), spec);
				if (w.pos < w.end)
					*w.pos = '\0';
				else if (w.end > (char *)bin_buf)
					w.end[-1] = '\0';
				w.pos++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				w.save<long long>(va_arg(args, long long));
				break;
			case FORMAT_TYPE_ULONG:
			case FORMAT_TYPE_LONG:
				w.save<unsigned long>(va_arg(args, unsigned long));
				break;
			case FORMAT_TYPE_SIZE_T:
				w.save<size_t>(va_arg(args, size_t));
				break;
			case FORMAT_TYPE_PTRDIFF:
				w.save<ptrdiff_t>(va_arg(args, ptrdiff_t));
				break;
			case FORMAT_TYPE_UBYTE:
			case FORMAT_TYPE_BYTE:
				w.save<char>((char)va_arg(args, int));
				break;
			case FORMAT_TYPE_USHORT:
			case FORMAT_TYPE_SHORT:
				w.save<short>((short)va_arg(args, int));
				break;
			default:
				w.save<int>(va_arg(args, int));
				break;
			}
		}
	}
out:
	return (ALIGN((unsigned long)w.pos, sizeof(u32)) - (unsigned long)bin_buf) / sizeof(u32);
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	struct printf_spec spec = {};
	bin_reader r = {(const char *)bin_buf};
	unsigned long long num;
	char *str, *end;

	if (WARN_ON_ONCE(size > INT_MAX))
		return 0;

	str = buf;
	end = buf + size;
	if ((unsigned long)buf + size < (unsigned long)buf) {
		end = (char *)-1L;
		size = end - buf;
	}

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);

		fmt += read;
		switch (spec.type) {
		case FORMAT_TYPE_NONE: {
			int copy = read;

			if (str < end) {
				if (copy > end - str)
					copy = end - str;
				memcpy(str, old_fmt, copy);
			}
			str += read;
			break;
		}
		case FORMAT_TYPE_WIDTH:
			set_field_width(&spec, r.load<int>());
			break;
		case FORMAT_TYPE_PRECISION:
			set_precision(&spec, r.load<int>());
			break;
		case FORMAT_TYPE_CHAR: {
			char c;

			if (!(spec.flags & SPEC_LEFT)) {
				while (--spec.field_width > 0)
					emit(&str, end, ' ');
			}
			c = r.load<char>();
			emit(&str, end, c);
			while (--spec.field_width > 0)
				emit(&str, end, ' ');
			break;
		}
		case FORMAT_TYPE_STR: {
			const char *str_arg = r.pos;

			r.pos += strlen(str_arg) + 1;
			str = string(str, end, str_arg, spec);
			break;
		}
		case FORMAT_TYPE_PTR:
			if (pointer_kept_as_value(fmt)) {
				str = pointer(fmt, str, end, (void *)r.load<unsigned long>(), spec);
			} else {
				/*
				 * Formatted at packing time. The argument position moves
				 * past the text even when the output is full, so later
				 * arguments are still read from the right place.
				 */
				size_t len = strlen(r.pos);

				if (str < end)
					memcpy(str, r.pos, min(len, (size_t)(end - str)));
				str += len;
				r.pos += len + 1;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		case FORMAT_TYPE_PERCENT_CHAR:
			emit(&str, end, '%');
			break;
		case FORMAT_TYPE_INVALID:
			goto out;
		default:
			switch (spec.type) {
			case FORMAT_TYPE_LONG_LONG:
				num = r.load<long long>();
				break;
			case FORMAT_TYPE_ULONG:
				num = r.load<unsigned long>();
				break;
			case FORMAT_TYPE_LONG:
				num = r.load<long>();
				break;
			case FORMAT_TYPE_SIZE_T:
				if (spec.flags & SPEC_SIGN)
					num = r.load<ssize_t>();
				else
					num = r.load<size_t>();
				break;
			case FORMAT_TYPE_PTRDIFF:
				num = r.load<ptrdiff_t>();
				break;
			case FORMAT_TYPE_UBYTE:
				num = r.load<unsigned char>();
				break;
			case FORMAT_TYPE_BYTE:
				num = r.load<signed char>();
				break;
			case FORMAT_TYPE_USHORT:
				num = r.load<unsigned short>();
				break;
			case FORMAT_TYPE_SHORT:
				num = r.load<short>();
				break;
			case FORMAT_TYPE_INT:
				num = r.load<int>();
				break;
			default:
				num = r.load<unsigned int>();
			}
			str = number(str, end, num, spec);
		}
	}
out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	return str - buf;
}

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[sizeof(num) * 3] __aligned(2);
	int idx, len;

	if (num <= 9) {
		tmp[0] = '0' + num;
		len = 1;
	} else {
		len = put_dec(tmp, num) - tmp;
	}

	if (len > size || (long long)width > size)
		return 0;

	if ((int)width > len) {
		width = width - len;
		for (idx = 0; idx < (int)width; idx++)
			buf[idx] = ' ';
	} else {
		width = 0;
	}
	for (idx = 0; idx < len; ++idx)
		buf[idx + width] = tmp[len - idx - 1];
	return len + width;
}

int ptr_to_hashval(const void *ptr, unsigned long *hashval_out)
{
	return __ptr_to_hashval(ptr, hashval_out);
}

int __init debug_boot_weak_hash_enable(char *str)
{
	debug_boot_weak_hash = 1;
	pr_info("debug_boot_weak_hash enabled\n");
	return 0;
}
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

/*
 * Also called by the slab allocator's start-up when slab debugging is on,
 * so that its reports show real addresses; the banner is printed once.
 */
int __init no_hash_pointers_enable(char *str)
{
	if (no_hash_pointers)
		return 0;

	no_hash_pointers = true;

	pr_warn("**********************************************************\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** This system shows unhashed kernel memory addresses   **\n");
	pr_warn("** via the console, logs, and other interfaces. This    **\n");
	pr_warn("** might reduce the security of your system.            **\n");
	pr_warn("**                                                      **\n");
	pr_warn("** If you see this message and you are not debugging    **\n");
	pr_warn("** the kernel, report this immediately to your system   **\n");
	pr_warn("** administrator!                                       **\n");
	pr_warn("**                                                      **\n");
	pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
	pr_warn("**********************************************************\n");
	return 0;
}
early_param("no_hash_pointers", no_hash_pointers_enable);

/*
 * Runs once the random-number generator can supply good bytes. The key is
 * complete before the flag says so; readers test the flag first.
 */
int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data)
{
	if (READ_ONCE(filled_random_ptr_key) || !get_random_bytes)
		return 0;
	get_random_bytes(&ptr_key, sizeof(ptr_key));
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(filled_random_ptr_key, true);
	return 0;
}

/*
 * The key is filled as soon as the generator is ready: at once when it
 * already is, otherwise from its readiness callback. A kernel without the
 * generator keeps printing "(____ptrval____)".
 */
int __init vsprintf_init_hashval(void)
{
	static struct notifier_block fill_ptr_key_nb = {fill_ptr_key, nullptr, 0};

	if (execute_with_initialized_rng)
		execute_with_initialized_rng(&fill_ptr_key_nb);
	return 0;
}
subsys_initcall(vsprintf_init_hashval);

} // extern "C"
