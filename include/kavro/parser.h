/*
 * Option-word matching for mount options and similar small languages, the
 * two wildcard matchers, and splitting a string into an argument vector.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/types.h>

/* A pattern may capture at most this many arguments. */
enum { MAX_OPT_ARGS = 3 };

/* One table entry; a NULL pattern ends the table and matches anything. */
struct match_token {
	int token;
	const char *pattern;
};

typedef struct match_token match_table_t[];

/* An argument: the text from `from` up to, not including, `to`. */
typedef struct {
	char *from;
	char *to;
} substring_t;

extern "C" {
int match_token(char *s, const match_table_t table, substring_t args[]);
int __must_check match_int(substring_t *s, int *result);
int __must_check match_uint(substring_t *s, unsigned int *result);
int __must_check match_u64(substring_t *s, u64 *result);
int __must_check match_octal(substring_t *s, int *result);
int __must_check match_hex(substring_t *s, int *result);
bool match_wildcard(const char *pattern, const char *str);
size_t match_strlcpy(char *dest, const substring_t *src, size_t size);
char *match_strdup(const substring_t *s);

bool glob_match(char const *pat, char const *str);

char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
}
