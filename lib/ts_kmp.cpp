// Knuth-Morris-Pratt text search. The matcher state is one integer, the
// length of the pattern prefix matched so far, so a match may span any
// number of data blocks.

#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/textsearch.h>

namespace {

struct ts_kmp {
	u8 *pattern;
	unsigned int pattern_len;
	// prefix_tbl[i]: length of the longest proper prefix of
	// pattern[0..i] that is also its suffix.
	unsigned int prefix_tbl[];
};

unsigned int kmp_find(struct ts_config *conf, struct ts_state *state)
{
	struct ts_kmp *kmp = static_cast<struct ts_kmp *>(ts_config_priv(conf));
	unsigned int q = 0, consumed = state->offset;
	const bool icase = conf->flags & TS_IGNORECASE;
	const u8 *text;

	for (;;) {
		unsigned int text_len = conf->get_next_block(consumed, &text, conf, state);

		if (text_len == 0)
			break;
		for (unsigned int i = 0; i < text_len; i++) {
			u8 c = icase ? (u8)toupper(text[i]) : text[i];

			while (q > 0 && kmp->pattern[q] != c)
				q = kmp->prefix_tbl[q - 1];
			if (kmp->pattern[q] == c)
				q++;
			if (q == kmp->pattern_len) {
				state->offset = consumed + i + 1;
				return state->offset - kmp->pattern_len;
			}
		}
		consumed += text_len;
	}
	return UINT_MAX;
}

void compute_prefix_tbl(const u8 *pattern, unsigned int len, unsigned int *prefix_tbl)
{
	unsigned int k = 0;

	prefix_tbl[0] = 0;
	for (unsigned int q = 1; q < len; q++) {
		while (k > 0 && pattern[k] != pattern[q])
			k = prefix_tbl[k - 1];
		if (pattern[k] == pattern[q])
			k++;
		prefix_tbl[q] = k;
	}
}

struct ts_config *kmp_init(const void *pattern, unsigned int len, gfp_t gfp_mask, int flags)
{
	size_t prefix_tbl_len = len * sizeof(unsigned int);
	size_t priv_size = sizeof(struct ts_kmp) + len + prefix_tbl_len;
	struct ts_config *conf = alloc_ts_config(priv_size, gfp_mask);

	if (IS_ERR(conf))
		return conf;

	conf->flags = flags;
	struct ts_kmp *kmp = static_cast<struct ts_kmp *>(ts_config_priv(conf));
	kmp->pattern_len = len;
	// The pattern is kept after the prefix table.
	kmp->pattern = (u8 *)kmp->prefix_tbl + prefix_tbl_len;
	if (flags & TS_IGNORECASE) {
		for (unsigned int i = 0; i < len; i++)
			kmp->pattern[i] = (u8)toupper(static_cast<const u8 *>(pattern)[i]);
	} else {
		memcpy(kmp->pattern, pattern, len);
	}
	compute_prefix_tbl(kmp->pattern, len, kmp->prefix_tbl);
	return conf;
}

void *kmp_get_pattern(struct ts_config *conf)
{
	return static_cast<struct ts_kmp *>(ts_config_priv(conf))->pattern;
}

unsigned int kmp_get_pattern_len(struct ts_config *conf)
{
	return static_cast<struct ts_kmp *>(ts_config_priv(conf))->pattern_len;
}

struct ts_ops kmp_ops = {
	"kmp", kmp_init, kmp_find, nullptr, kmp_get_pattern, kmp_get_pattern_len, nullptr, {},
};

} // namespace

extern "C" {

int ts_kmp_init(void)
{
	return textsearch_register(&kmp_ops);
}

} // extern "C"

device_initcall(ts_kmp_init);
