// Matching of option words with embedded arguments ("uid=%u"), the
// argument converters, the wildcard matchers and argv splitting.
#include <kavro/parser.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

/* Long enough for any int or u64 in any base, with sign and prefix. */
constexpr size_t NUMBER_BUF_LEN = 24;

/* The longest text argv_split() copies. */
constexpr size_t ARGV_SPLIT_MAX = 4194303;

bool match_one(char *s, const char *p, substring_t args[])
{
	char *meta;
	int argc = 0;

	if (!p)
		return true;

	while (1) {
		int len = -1;

		meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		if (strncmp(p, s, meta - p))
			return false;

		s += meta - p;
		p = meta + 1;

		if (isdigit(*p)) {
			len = simple_strtoul(p, (char **)&p, 10);
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;

		args[argc].from = s;
		switch (*p++) {
		case 's': {
			size_t str_len = strlen(s);

			if (str_len == 0)
				return false;
			if (len == -1 || (size_t)len > str_len)
				len = str_len;
			args[argc].to = s + len;
			break;
		}
		case 'd':
			simple_strtol(s, &args[argc].to, 0);
			goto num;
		case 'u':
			simple_strtoul(s, &args[argc].to, 0);
			goto num;
		case 'o':
			simple_strtoul(s, &args[argc].to, 8);
			goto num;
		case 'x':
			simple_strtoul(s, &args[argc].to, 16);
		num:
			if (args[argc].to == args[argc].from)
				return false;
			break;
		default:
			return false;
		}
		s = args[argc].to;
		argc++;
	}
}

int match_number(substring_t *s, int *result, int base)
{
	char *endp;
	char buf[NUMBER_BUF_LEN];
	long val;

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	val = simple_strtol(buf, &endp, base);
	if (endp == buf)
		return -EINVAL;
	if (val < (long)INT_MIN || val > (long)INT_MAX)
		return -ERANGE;
	*result = (int)val;
	return 0;
}

int count_argc(const char *str)
{
	int count = 0;
	bool was_space;

	for (was_space = true; *str; str++) {
		if (isspace(*str)) {
			was_space = true;
		} else if (was_space) {
			was_space = false;
			count++;
		}
	}
	return count;
}

} // namespace

extern "C" {

int match_token(char *s, const match_table_t table, substring_t args[])
{
	const struct match_token *p;

	for (p = table; !match_one(s, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(substring_t *s, int *result)
{
	return match_number(s, result, 0);
}

int match_octal(substring_t *s, int *result)
{
	return match_number(s, result, 8);
}

int match_hex(substring_t *s, int *result)
{
	return match_number(s, result, 16);
}

int match_uint(substring_t *s, unsigned int *result)
{
	char buf[NUMBER_BUF_LEN];

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	return kstrtouint(buf, 10, result);
}

int match_u64(substring_t *s, u64 *result)
{
	char buf[NUMBER_BUF_LEN];

	if (match_strlcpy(buf, s, NUMBER_BUF_LEN) >= NUMBER_BUF_LEN)
		return -ERANGE;
	return kstrtoull(buf, 0, result);
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str;
	const char *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				/* Retry one character further after the last star. */
				str++;
				s = str;
				p = pattern;
			}
			break;
		}
	}
	if (*p == '*')
		++p;
	return !*p;
}

size_t match_strlcpy(char *dest, const substring_t *src, size_t size)
{
	size_t ret = src->to - src->from;

	if (size) {
		size_t len = ret >= size ? size - 1 : ret;

		memcpy(dest, src->from, len);
		dest[len] = '\0';
	}
	return ret;
}

char *match_strdup(const substring_t *s)
{
	size_t len = s->to - s->from;
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));

	if (p) {
		memcpy(p, s->from, len);
		p[len] = '\0';
	}
	return p;
}

/*
 * Only the most recent '*' is ever revisited: since '*' matches every
 * character, '/' included, backing up further could not find a match
 * that this misses.
 */
bool glob_match(char const *pat, char const *str)
{
	char const *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			break;
		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str;
			break;
		case '[': {
			bool match = false, inverted = (*pat == '!');
			char const *cls = pat + inverted;
			unsigned char a = *cls++;

			/* A ']' first in the class is a member; an unclosed class is literal. */
			do {
				unsigned char b = a;

				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= (a <= c && c <= b);
			} while ((a = *cls++) != ']');

			if (match == inverted)
				goto backtrack;
			pat = cls;
			break;
		}
		case '\\':
			d = *pat++;
			fallthrough;
		default:
		literal:
			if (c == d) {
				if (d == '\0')
					return true;
				break;
			}
		backtrack:
			if (c == '\0' || !back_pat)
				return false;
			pat = back_pat;
			str = ++back_str;
			break;
		}
	}
}

void argv_free(char **argv)
{
	if (!argv)
		return;
	/* The copy of the text hides in the slot before the array. */
	argv--;
	kfree(argv[0]);
	kfree(argv);
}

char **argv_split(gfp_t gfp, const char *str, int *argcp)
{
	size_t len = strnlen(str, ARGV_SPLIT_MAX);
	char *argv_str = static_cast<char *>(kmalloc(len + 1, gfp));
	char **argv, **argv_ret;
	bool was_space;
	int argc;

	if (!argv_str)
		return nullptr;
	memcpy(argv_str, str, len);
	argv_str[len] = '\0';

	argc = count_argc(argv_str);
	argv = static_cast<char **>(kmalloc_array(argc + 2, sizeof(*argv), gfp));
	if (!argv) {
		kfree(argv_str);
		return nullptr;
	}

	*argv = argv_str;
	argv_ret = ++argv;
	for (was_space = true; *argv_str; argv_str++) {
		if (isspace(*argv_str)) {
			was_space = true;
			*argv_str = 0;
		} else if (was_space) {
			was_space = false;
			*argv++ = argv_str;
		}
	}
	*argv = nullptr;

	if (argcp)
		*argcp = argc;
	return argv_ret;
}

} // extern "C"
