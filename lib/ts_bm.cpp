// Boyer-Moore-Horspool text search: compares the pattern from its end and
// skips ahead by the bad-character shift of the text byte under the
// pattern's last position. Each block of data is searched on its own, so
// a match that spans two blocks is not found; callers that hand out
// fragmented data and need such matches use "kmp".

#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/textsearch.h>

namespace {

constexpr unsigned int ASIZE = 256;

struct ts_bm {
	u8 *pattern;
	unsigned int patlen;
	unsigned int bad_shift[ASIZE];
	u8 pattern_data[];
};

u8 fold(u8 c, bool icase)
{
	return icase ? (u8)toupper(c) : c;
}

unsigned int bm_find(struct ts_config *conf, struct ts_state *state)
{
	struct ts_bm *bm = static_cast<struct ts_bm *>(ts_config_priv(conf));
	unsigned int consumed = state->offset;
	const bool icase = conf->flags & TS_IGNORECASE;
	const unsigned int last = bm->patlen - 1;
	const u8 *text;

	for (;;) {
		unsigned int text_len = conf->get_next_block(consumed, &text, conf, state);

		if (text_len == 0)
			break;

		for (unsigned int shift = 0; shift + bm->patlen <= text_len;) {
			unsigned int i = last;

			while (fold(text[shift + i], icase) == bm->pattern[i]) {
				if (i == 0) {
					state->offset = consumed + shift + bm->patlen;
					return consumed + shift;
				}
				i--;
			}
			shift += bm->bad_shift[fold(text[shift + last], icase)];
		}
		consumed += text_len;
	}
	return UINT_MAX;
}

struct ts_config *bm_init(const void *pattern, unsigned int len, gfp_t gfp_mask, int flags)
{
	struct ts_config *conf = alloc_ts_config(sizeof(struct ts_bm) + len, gfp_mask);

	if (IS_ERR(conf))
		return conf;

	conf->flags = flags;
	struct ts_bm *bm = static_cast<struct ts_bm *>(ts_config_priv(conf));
	bm->patlen = len;
	bm->pattern = bm->pattern_data;
	for (unsigned int i = 0; i < len; i++)
		bm->pattern[i] = fold(static_cast<const u8 *>(pattern)[i], flags & TS_IGNORECASE);

	// How far the pattern may move when a byte sits under its last
	// position: to align that byte's last earlier occurrence.
	for (unsigned int c = 0; c < ASIZE; c++)
		bm->bad_shift[c] = len;
	for (unsigned int i = 0; i + 1 < len; i++)
		bm->bad_shift[bm->pattern[i]] = len - 1 - i;
	if (flags & TS_IGNORECASE)
		for (unsigned int c = 0; c < ASIZE; c++)
			bm->bad_shift[c] = bm->bad_shift[fold((u8)c, true)];
	return conf;
}

void *bm_get_pattern(struct ts_config *conf)
{
	return static_cast<struct ts_bm *>(ts_config_priv(conf))->pattern;
}

unsigned int bm_get_pattern_len(struct ts_config *conf)
{
	return static_cast<struct ts_bm *>(ts_config_priv(conf))->patlen;
}

struct ts_ops bm_ops = {
	"bm", bm_init, bm_find, nullptr, bm_get_pattern, bm_get_pattern_len, nullptr, {},
};

} // namespace

extern "C" {

int ts_bm_init(void)
{
	return textsearch_register(&bm_ops);
}

} // extern "C"

device_initcall(ts_bm_init);
