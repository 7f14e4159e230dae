/*
 * Run-once blocks: the serialisation of the block itself, and the lazy
 * switch-off of the site's static key from a work item (disabling a key
 * patches code and may sleep, which the site's context may not allow).
 */
#include <kavro/bug.h>
#include <kavro/jump_label.h>
#include <kavro/mutex.h>
#include <kavro/once.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

extern "C" {
void __module_get(struct module *mod);
void module_put(struct module *mod);
}

struct once_work {
	struct work_struct work;
	struct static_key_true *key;
	struct module *module;
};

static void once_deferred(struct work_struct *w)
{
	struct once_work *work = container_of(w, struct once_work, work);

	/* Only this work item ever turns a run-once key off. */
	BUG_ON(!static_key_enabled(work->key));
	static_branch_disable(work->key);
	module_put(work->module);
	kfree(work);
}

static void once_disable_jump(struct static_key_true *key, struct module *mod)
{
	/* Without memory the key stays on; the done flag still holds the block off. */
	struct once_work *w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
	if (!w)
		return;

	INIT_WORK(&w->work, once_deferred);
	w->key = key;
	w->module = mod;
	__module_get(mod);
	schedule_work(&w->work);
}

static DEFINE_SPINLOCK(once_lock);

extern "C" bool __do_once_start(bool *done, unsigned long *flags)
{
	spin_lock_irqsave(&once_lock, *flags);
	if (*done) {
		spin_unlock_irqrestore(&once_lock, *flags);
		/* Keep the caller's flags defined on the path that does not run. */
		*flags = 0;
		return false;
	}
	return true;
}

extern "C" void __do_once_done(bool *done, struct static_key_true *once_key,
			       unsigned long *flags, struct module *mod)
{
	*done = true;
	spin_unlock_irqrestore(&once_lock, *flags);
	once_disable_jump(once_key, mod);
}

static DEFINE_MUTEX(once_mutex);

extern "C" bool __do_once_sleepable_start(bool *done)
{
	mutex_lock(&once_mutex);
	if (*done) {
		mutex_unlock(&once_mutex);
		return false;
	}
	return true;
}

extern "C" void __do_once_sleepable_done(bool *done, struct static_key_true *once_key,
					 struct module *mod)
{
	*done = true;
	mutex_unlock(&once_mutex);
	once_disable_jump(once_key, mod);
}
