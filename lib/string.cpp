// String and byte-array primitives. None of them allocates, sleeps or
// locks, so all may run in any context.
#include <kavro/string.h>
#include <kavro/ctype.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>

#ifndef __no_sanitize_address
#define __no_sanitize_address __attribute__((__no_sanitize_address__))
#endif

/*
 * The block operations below are the portable fallbacks; the architecture
 * links faster strong versions over them. The compiler must not turn their
 * loops back into calls to themselves.
 */
#define __no_libcall_pattern __attribute__((__optimize__("no-tree-loop-distribute-patterns")))

namespace {

constexpr unsigned long ones_word = 0x0101010101010101UL;
constexpr unsigned long high_bits = 0x8080808080808080UL;
constexpr unsigned long page_bytes = 4096;

inline unsigned long load_word(const void *p)
{
	unsigned long v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

inline void store_word(void *p, unsigned long v)
{
	__builtin_memcpy(p, &v, sizeof(v));
}

/* Non-zero exactly when some byte of word is zero (bit 7 of the first one set). */
inline unsigned long zero_bytes(unsigned long word)
{
	return (word + 0xFEFEFEFEFEFEFEFFUL) & ~word & high_bits;
}

} // namespace

extern "C" {

__weak __no_libcall_pattern void *memcpy(void *dest, const void *src, size_t count)
{
	char *d = static_cast<char *>(dest);
	const char *s = static_cast<const char *>(src);

	while (count--)
		*d++ = *s++;
	return dest;
}

__weak __no_libcall_pattern void *memmove(void *dest, const void *src, size_t count)
{
	char *d = static_cast<char *>(dest);
	const char *s = static_cast<const char *>(src);

	if (d <= s) {
		while (count--)
			*d++ = *s++;
	} else {
		d += count;
		s += count;
		while (count--)
			*--d = *--s;
	}
	return dest;
}

__weak __no_libcall_pattern void *memset(void *s, int c, size_t count)
{
	char *xs = static_cast<char *>(s);

	while (count--)
		*xs++ = (char)c;
	return s;
}

int memcmp(const void *cs, const void *ct, size_t count)
{
	const unsigned char *s1 = static_cast<const unsigned char *>(cs);
	const unsigned char *s2 = static_cast<const unsigned char *>(ct);

	while (count >= sizeof(unsigned long)) {
		if (load_word(s1) != load_word(s2))
			break;
		s1 += sizeof(unsigned long);
		s2 += sizeof(unsigned long);
		count -= sizeof(unsigned long);
	}
	for (; count; count--, s1++, s2++) {
		int res = *s1 - *s2;
		if (res)
			return res;
	}
	return 0;
}

int bcmp(const void *a, const void *b, size_t len)
{
	return memcmp(a, b, len);
}

void *memchr(const void *s, int c, size_t n)
{
	const unsigned char *p = static_cast<const unsigned char *>(s);

	while (n-- != 0) {
		if ((unsigned char)c == *p++)
			return (void *)(p - 1);
	}
	return nullptr;
}

void *memscan(void *addr, int c, size_t size)
{
	unsigned char *p = static_cast<unsigned char *>(addr);

	while (size) {
		if (*p == (unsigned char)c)
			return p;
		p++;
		size--;
	}
	return p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	while (bytes) {
		if (*start != value)
			return (void *)start;
		start++;
		bytes--;
	}
	return nullptr;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
	u8 value = (u8)c;
	const u8 *p = static_cast<const u8 *>(start);

	if (bytes <= 16)
		return check_bytes8(p, value, bytes);

	unsigned long value64 = value * ones_word;
	unsigned int prefix = (unsigned long)p % 8;
	if (prefix) {
		prefix = 8 - prefix;
		void *r = check_bytes8(p, value, prefix);
		if (r)
			return r;
		p += prefix;
		bytes -= prefix;
	}

	size_t words = bytes / 8;
	while (words) {
		if (load_word(p) != value64)
			return check_bytes8(p, value, 8);
		p += 8;
		words--;
	}
	return check_bytes8(p, value, bytes % 8);
}

size_t strlen(const char *s)
{
	const char *sc;

	for (sc = s; *sc != '\0'; ++sc)
		;
	return sc - s;
}

size_t strnlen(const char *s, size_t count)
{
	const char *sc;

	for (sc = s; count-- && *sc != '\0'; ++sc)
		;
	return sc - s;
}

char *strcpy(char *dest, const char *src)
{
	char *tmp = dest;

	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *stpcpy(char *__restrict__ dest, const char *__restrict__ src)
{
	while ((*dest++ = *src++) != '\0')
		;
	return --dest;
}

char *strncpy(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	while (count) {
		if ((*tmp = *src) != 0)
			src++;
		tmp++;
		count--;
	}
	return dest;
}

/*
 * Copies a word at a time. A word that would cross into the next page is
 * taken byte by byte instead, so the copy never touches a page the string
 * does not reach; bytes read past the terminator within the same page are
 * never used, which is why the sanitizer is kept out of this function.
 */
__no_sanitize_address ssize_t sized_strscpy(char *dest, const char *src, size_t count)
{
	size_t max = count;
	ssize_t res = 0;

	if (count == 0 || WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	while (max >= sizeof(unsigned long)) {
		if (((unsigned long)(src + res) & (page_bytes - 1)) <= page_bytes - sizeof(unsigned long)) {
			unsigned long c = load_word(src + res);
			unsigned long zeros = zero_bytes(c);

			if (zeros) {
				/* Little-endian: the first zero byte is the lowest flagged one. */
				unsigned int nul = __builtin_ctzl(zeros) / 8;
				unsigned long keep = nul ? (~0UL >> (64 - 8 * nul)) : 0;

				store_word(dest + res, c & keep);
				return res + nul;
			}
			store_word(dest + res, c);
		} else {
			for (unsigned int i = 0; i < sizeof(unsigned long); i++) {
				char ch = src[res + i];

				dest[res + i] = ch;
				if (!ch)
					return res + i;
			}
		}
		res += sizeof(unsigned long);
		max -= sizeof(unsigned long);
	}

	while (max) {
		char c = src[res];

		dest[res] = c;
		if (!c)
			return res;
		res++;
		max--;
	}

	/* Out of room: cut the string and say so. */
	if (res)
		dest[res - 1] = '\0';
	return -E2BIG;
}

char *strcat(char *dest, const char *src)
{
	char *tmp = dest;

	while (*dest)
		dest++;
	while ((*dest++ = *src++) != '\0')
		;
	return tmp;
}

char *strncat(char *dest, const char *src, size_t count)
{
	char *tmp = dest;

	if (count) {
		while (*dest)
			dest++;
		while ((*dest++ = *src++) != 0) {
			if (--count == 0) {
				*dest = '\0';
				break;
			}
		}
	}
	return tmp;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	/* A destination as long as its buffer is already corrupt. */
	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = 0;
	return res;
}

int strcmp(const char *cs, const char *ct)
{
	unsigned char c1, c2;

	while (1) {
		c1 = *cs++;
		c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

int strncmp(const char *cs, const char *ct, size_t count)
{
	unsigned char c1, c2;

	while (count) {
		c1 = *cs++;
		c2 = *ct++;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
		count--;
	}
	return 0;
}

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;

	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	unsigned char c1, c2;

	if (!len)
		return 0;

	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; ++s)
		if (*s == '\0')
			return nullptr;
	return (char *)s;
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strnchr(const char *s, size_t count, int c)
{
	while (count--) {
		if (*s == (char)c)
			return (char *)s;
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

char *strnchrnul(const char *s, size_t count, int c)
{
	while (count-- && *s && *s != (char)c)
		s++;
	return (char *)s;
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;

	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

size_t strspn(const char *s, const char *accept)
{
	const char *p;

	for (p = s; *p != '\0'; ++p) {
		if (!strchr(accept, *p))
			break;
	}
	return p - s;
}

size_t strcspn(const char *s, const char *reject)
{
	const char *p;

	for (p = s; *p != '\0'; ++p) {
		if (strchr(reject, *p))
			break;
	}
	return p - s;
}

char *strpbrk(const char *cs, const char *ct)
{
	for (const char *sc1 = cs; *sc1 != '\0'; ++sc1) {
		for (const char *sc2 = ct; *sc2 != '\0'; ++sc2) {
			if (*sc1 == *sc2)
				return (char *)sc1;
		}
	}
	return nullptr;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l1, l2;

	l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	l1 = strlen(s1);
	while (l1 >= l2) {
		l1--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return nullptr;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);

	if (!l2)
		return (char *)s1;
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return nullptr;
}

char *strsep(char **s, const char *ct)
{
	char *sbegin = *s;
	char *end;

	if (sbegin == nullptr)
		return nullptr;

	end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		++str;
	return (char *)str;
}

char *strim(char *s)
{
	size_t size;
	char *end;

	size = strlen(s);
	if (!size)
		return s;

	end = s + size;
	while (end > s && isspace(end[-1]))
		end--;
	*end = '\0';

	return skip_spaces(s);
}

} // extern "C"
