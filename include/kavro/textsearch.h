/*
 * Text search: string-matching algorithms register by name; callers
 * prepare a pattern once and search contiguous data, or data that a
 * callback hands over block by block (a match may span blocks).
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/list.h>
#include <kavro/slab.h>
#include <kavro/types.h>

struct module;
struct ts_config;

/* Load the algorithm's module when it is not registered. */
#define TS_AUTOLOAD 1
#define TS_IGNORECASE 2

/* Where a search continues, and scratch room for the data source. */
struct ts_state {
	unsigned int offset;
	/* Aligned, so that data sources can keep pointers here. */
	char cb[48] __aligned(sizeof(long));
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp, int flags);
	/* The offset of the match, or UINT_MAX when there is none. */
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf);
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list;
};

struct ts_config {
	struct ts_ops *ops;
	int flags;
	/* The next block from `consumed` bytes on; 0 at the end of the data. */
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state);
};

extern "C" {
[[nodiscard]] int textsearch_register(struct ts_ops *ops);
[[nodiscard]] int textsearch_unregister(struct ts_ops *ops);
struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags);
void textsearch_destroy(struct ts_config *conf);
unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len);
}

/* The next match after the previous one. */
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);

	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

/* The first match from the start of the data. */
static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf)
{
	return conf->ops->get_pattern(conf);
}

static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

#define TS_PRIV_ALIGNTO 8
#define TS_PRIV_ALIGN(len) (((len) + TS_PRIV_ALIGNTO - 1) & ~(TS_PRIV_ALIGNTO - 1))

/* A configuration with `payload` bytes of algorithm data after it. */
static inline struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp_mask)
{
	struct ts_config *conf = static_cast<struct ts_config *>(
		kzalloc(TS_PRIV_ALIGN(sizeof(*conf)) + payload, gfp_mask));

	if (!conf)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOMEM));
	return conf;
}

static inline void *ts_config_priv(struct ts_config *conf)
{
	return (u8 *)conf + TS_PRIV_ALIGN(sizeof(struct ts_config));
}

extern "C" {
/* Registers the Knuth-Morris-Pratt algorithm as "kmp". */
int ts_kmp_init(void);
/* Registers Boyer-Moore-Horspool as "bm"; it finds matches within a block only. */
int ts_bm_init(void);
}
