// The text-search registry: algorithms register by name, callers prepare
// a pattern with one of them and search contiguous data through the
// linear data source below.

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/textsearch.h>

// The registry. Beside the type of the same name, so at file scope.
static LIST_HEAD(ts_ops);
// Guards the registry. Lookups take it too: a lookup is rare (once per
// prepared pattern) and short.
static DEFINE_SPINLOCK(ts_mod_lock);

namespace {

struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;
	SpinLockGuard<spinlock_t> guard(&ts_mod_lock);

	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(name, o->name))
			return o;
	}
	return nullptr;
}

// The contiguous data source keeps its buffer in the state's scratch area.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb),
	      "linear source state fits the scratch area");

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	if (consumed < st->len) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

extern "C" {

int textsearch_register(struct ts_ops *ops)
{
	struct ts_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	SpinLockGuard<spinlock_t> guard(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail(&ops->list, &ts_ops);
	return 0;
}

int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;

	SpinLockGuard<spinlock_t> guard(&ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	struct ts_linear_state *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	struct ts_config *conf;
	struct ts_ops *ops;

	if (len == 0)
		return static_cast<struct ts_config *>(ERR_PTR(-EINVAL));

	// Algorithms are built in: there is no module to load for them.
	ops = lookup_ts_algo(algo);
	if (!ops)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOENT));

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf))
		return conf;
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops && conf->ops->destroy)
		conf->ops->destroy(conf);
	kfree(conf);
}

} // extern "C"
