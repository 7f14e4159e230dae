// Shrinkers: caches that give memory back on request (see <kavro/shrinker.h>).
//
// The registered shrinkers sit on one list under a mutex that is also held
// while they are called, so that shrinker_free returns only when no call
// of the one going away is running.

#include <kavro/shrinker.h>
#include <kavro/mutex.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/sched.h>
#include <kavro/printk.h>
#include <kavro/bug.h>

static DEFINE_MUTEX(shrinker_mutex);
static LIST_HEAD(shrinker_list);

#define SHRINK_BATCH 128

extern "C" struct shrinker *shrinker_alloc(unsigned int flags, const char *fmt, ...)
{
	struct shrinker *s = static_cast<struct shrinker *>(kzalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	va_list args;
	va_start(args, fmt);
	vsnprintf(s->name, sizeof(s->name), fmt, args);
	va_end(args);
	s->flags = flags & (SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE);
	s->seeks = DEFAULT_SEEKS;
	INIT_LIST_HEAD(&s->list);
	return s;
}

extern "C" void shrinker_register(struct shrinker *s)
{
	if (WARN_ON(!s->count_objects || !s->scan_objects))
		return;
	mutex_lock(&shrinker_mutex);
	list_add_tail(&s->list, &shrinker_list);
	s->flags |= SHRINKER_REGISTERED;
	mutex_unlock(&shrinker_mutex);
}

extern "C" void shrinker_free(struct shrinker *s)
{
	if (!s)
		return;
	mutex_lock(&shrinker_mutex);
	if (s->flags & SHRINKER_REGISTERED) {
		list_del(&s->list);
		s->flags &= ~SHRINKER_REGISTERED;
	}
	mutex_unlock(&shrinker_mutex);
	kfree(s);
}

// Everything one shrinker counts, scanned in batches; what it freed.
static unsigned long do_shrink(struct shrinker *s, gfp_t gfp_mask)
{
	struct shrink_control sc = {.gfp_mask = gfp_mask, .nid = 0, .nr_to_scan = 0,
				    .nr_scanned = 0, .memcg = nullptr};
	unsigned long count = s->count_objects(s, &sc);
	if (count == 0 || count == SHRINK_EMPTY)
		return 0;
	unsigned long batch = s->batch ? (unsigned long)s->batch : SHRINK_BATCH;
	unsigned long freed = 0;
	while (count) {
		unsigned long n = count < batch ? count : batch;
		sc.nr_to_scan = n;
		sc.nr_scanned = n;
		unsigned long ret = s->scan_objects(s, &sc);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count -= sc.nr_scanned < count ? sc.nr_scanned : count;
		cond_resched();
	}
	return freed;
}

extern "C" unsigned long shrink_slab_all(gfp_t gfp_mask)
{
	unsigned long freed = 0;
	struct shrinker *s;
	mutex_lock(&shrinker_mutex);
	list_for_each_entry(s, &shrinker_list, list)
		freed += do_shrink(s, gfp_mask);
	mutex_unlock(&shrinker_mutex);
	return freed;
}

extern "C" void drop_slab(void)
{
	// Freeing some objects may make others (their parents) unused: go
	// round again while a pass still frees more than a handful.
	for (int pass = 0; pass < 16; pass++)
		if (shrink_slab_all(GFP_KERNEL) <= 10)
			break;
}
