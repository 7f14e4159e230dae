// Managed resources: records a device keeps while it is bound (memory,
// actions, mappings...), each with the routine that undoes it, released
// newest first when the driver goes or its probe fails. Groups mark a run
// of records that can be released or forgotten together.

#include "base.h"
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

struct devres_node {
	struct list_head entry;
	dr_release_t release;
	const char *name;
	size_t size;
};

struct devres {
	struct devres_node node;
	// The data is aligned for any type the caller keeps in it.
	u8 __aligned(16) data[];
};

struct devres_group {
	struct devres_node node[2];
	void *id;
	int color;
};

static void set_node_dbginfo(struct devres_node *node, const char *name, size_t size)
{
	node->name = name;
	node->size = size;
}

// A group's markers: only their identity matters.
static void group_open_release(struct device *, void *) {}
static void group_close_release(struct device *, void *) {}

static struct devres_group *node_to_group(struct devres_node *node)
{
	if (node->release == &group_open_release)
		return container_of(node, struct devres_group, node[0]);
	if (node->release == &group_close_release)
		return container_of(node, struct devres_group, node[1]);
	return nullptr;
}

static bool check_dr_size(size_t size, size_t *tot_size)
{
	if (__builtin_add_overflow(sizeof(struct devres), size, tot_size))
		return false;
	return true;
}

static struct devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp, int)
{
	size_t tot_size;
	if (!check_dr_size(size, &tot_size))
		return nullptr;
	auto *dr = static_cast<struct devres *>(kmalloc(tot_size, gfp));
	if (unlikely(!dr))
		return nullptr;
	// The data may be zeroed by the caller's flag; the header always is.
	if (!(gfp & __GFP_ZERO))
		memset(dr, 0, offsetof(struct devres, data));
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr;
}

static void add_dr(struct device *dev, struct devres_node *node)
{
	BUG_ON(!list_empty(&node->entry));
	list_add_tail(&node->entry, &dev->devres_head);
}

extern "C" void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
				     const char *name)
{
	struct devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO, nid);
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, name, size);
	return dr->data;
}

extern "C" void devres_free(void *res)
{
	if (res) {
		struct devres *dr = container_of(static_cast<u8 (*)[]>(res), struct devres, data);
		BUG_ON(!list_empty(&dr->node.entry));
		kfree(dr);
	}
}

extern "C" void devres_add(struct device *dev, void *res)
{
	struct devres *dr = container_of(static_cast<u8 (*)[]>(res), struct devres, data);
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	add_dr(dev, &dr->node);
}

static struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

extern "C" void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match,
				    void *match_data,
				    void (*fn)(struct device *, void *, void *), void *data)
{
	struct devres_node *node, *tmp;
	if (!fn)
		return;
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	list_for_each_entry_safe_reverse(node, tmp, &dev->devres_head, entry) {
		struct devres *dr = container_of(node, struct devres, node);
		if (node->release != release)
			continue;
		if (match && !match(dev, dr->data, match_data))
			continue;
		fn(dev, dr->data, data);
	}
}

extern "C" void *devres_find(struct device *dev, dr_release_t release, dr_match_t match,
			     void *match_data)
{
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	return dr ? dr->data : nullptr;
}

extern "C" void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
	struct devres *new_dr = container_of(static_cast<u8 (*)[]>(new_res), struct devres, data);
	struct devres *dr;
	{
		SpinLockIrqSaveGuard g(&dev->devres_lock);
		dr = find_dr(dev, new_dr->node.release, match, match_data);
		if (!dr) {
			add_dr(dev, &new_dr->node);
			dr = new_dr;
			new_res = nullptr;
		}
	}
	devres_free(new_res);
	return dr->data;
}

extern "C" void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match,
			       void *match_data)
{
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	struct devres *dr = find_dr(dev, release, match, match_data);
	if (dr) {
		list_del_init(&dr->node.entry);
		return dr->data;
	}
	return nullptr;
}

extern "C" int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	devres_free(res);
	return 0;
}

extern "C" int devres_release(struct device *dev, dr_release_t release, dr_match_t match,
			      void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (unlikely(!res))
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

// Moves the records from first up to (not including) end to todo; groups
// opened and closed inside the span go as a whole, groups that only start
// or end in it keep their other marker. The caller holds devres_lock.
static int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end,
			struct list_head *todo)
{
	struct devres_node *node, *n;
	int cnt = 0, nr_groups = 0;

	// First pass: move normal records, count the group markers.
	node = list_entry(first, struct devres_node, entry);
	list_for_each_entry_safe_from(node, n, end, entry) {
		struct devres_group *grp = node_to_group(node);
		if (grp) {
			grp->color = 0;
			nr_groups++;
		} else {
			if (&node->entry == first)
				first = first->next;
			list_move_tail(&node->entry, todo);
			cnt++;
		}
	}
	if (!nr_groups)
		return cnt;

	// Second pass: a group with both markers in the span goes too.
	node = list_entry(first, struct devres_node, entry);
	list_for_each_entry_safe_from(node, n, end, entry) {
		struct devres_group *grp = node_to_group(node);
		BUG_ON(!grp || list_empty(&grp->node[0].entry));
		grp->color++;
		if (list_empty(&grp->node[1].entry))
			grp->color++;
		BUG_ON(grp->color <= 0 || grp->color > 2);
		if (grp->color == 2) {
			list_move_tail(&grp->node[0].entry, todo);
			list_del_init(&grp->node[1].entry);
		}
	}
	return cnt;
}

static void release_nodes(struct device *dev, struct list_head *todo)
{
	struct devres *dr, *tmp;
	// Newest first: later records may depend on earlier ones.
	list_for_each_entry_safe_reverse(dr, tmp, todo, node.entry) {
		list_del(&dr->node.entry);
		dr->node.release(dev, dr->data);
		kfree(dr);
	}
}

extern "C" int devres_release_all(struct device *dev)
{
	LIST_HEAD(todo);
	int cnt;

	// A device that was never added has no list to look at.
	if (WARN_ON(dev->devres_head.next == nullptr))
		return -ENODEV;
	if (list_empty(&dev->devres_head))
		return 0;
	{
		SpinLockIrqSaveGuard g(&dev->devres_lock);
		cnt = remove_nodes(dev, dev->devres_head.next, &dev->devres_head, &todo);
	}
	release_nodes(dev, &todo);
	return cnt;
}

extern "C" void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
	auto *grp = static_cast<struct devres_group *>(kmalloc(sizeof(struct devres_group), gfp));
	if (unlikely(!grp))
		return nullptr;
	grp->node[0].release = &group_open_release;
	grp->node[1].release = &group_close_release;
	INIT_LIST_HEAD(&grp->node[0].entry);
	INIT_LIST_HEAD(&grp->node[1].entry);
	set_node_dbginfo(&grp->node[0], "grp<", 0);
	set_node_dbginfo(&grp->node[1], "grp>", 0);
	grp->id = grp;
	if (id)
		grp->id = id;
	grp->color = 0;
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	add_dr(dev, &grp->node[0]);
	return grp->id;
}

static struct devres_group *find_group(struct device *dev, void *id)
{
	struct devres_node *node;
	list_for_each_entry_reverse(node, &dev->devres_head, entry) {
		if (node->release != &group_open_release)
			continue;
		struct devres_group *grp = container_of(node, struct devres_group, node[0]);
		if (id) {
			if (grp->id == id)
				return grp;
		} else if (list_empty(&grp->node[1].entry)) {
			return grp;
		}
	}
	return nullptr;
}

extern "C" void devres_close_group(struct device *dev, void *id)
{
	SpinLockIrqSaveGuard g(&dev->devres_lock);
	struct devres_group *grp = find_group(dev, id);
	if (grp)
		add_dr(dev, &grp->node[1]);
	else
		WARN_ON(1);
}

extern "C" void devres_remove_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	{
		SpinLockIrqSaveGuard g(&dev->devres_lock);
		grp = find_group(dev, id);
		if (grp) {
			list_del_init(&grp->node[0].entry);
			list_del_init(&grp->node[1].entry);
		} else {
			WARN_ON(1);
		}
	}
	kfree(grp);
}

extern "C" int devres_release_group(struct device *dev, void *id)
{
	struct devres_group *grp;
	LIST_HEAD(todo);
	int cnt = 0;

	SpinLockIrqSaveGuard g(&dev->devres_lock);
	grp = find_group(dev, id);
	if (grp) {
		struct list_head *first = &grp->node[0].entry;
		struct list_head *end = &dev->devres_head;
		if (!list_empty(&grp->node[1].entry))
			end = grp->node[1].entry.next;
		cnt = remove_nodes(dev, first, end, &todo);
		g.unlock();
		release_nodes(dev, &todo);
	} else {
		WARN_ON(1);
		cnt = -ENOENT;
	}
	return cnt;
}

// ---- Managed actions ----

struct action_devres {
	void *data;
	void (*action)(void *);
};

static int devm_action_match(struct device *, void *res, void *p)
{
	auto *devres = static_cast<struct action_devres *>(res);
	auto *target = static_cast<struct action_devres *>(p);
	return devres->action == target->action && devres->data == target->data;
}

static void devm_action_release(struct device *, void *res)
{
	auto *devres = static_cast<struct action_devres *>(res);
	devres->action(devres->data);
}

extern "C" int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *devres = static_cast<struct action_devres *>(
		__devres_alloc_node(devm_action_release, sizeof(struct action_devres), GFP_KERNEL,
				    -1, "devm_action"));
	if (!devres)
		return -ENOMEM;
	devres->data = data;
	devres->action = action;
	devres_add(dev, devres);
	return 0;
}

extern "C" void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {.data = data, .action = action};
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

extern "C" void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
	struct action_devres devres = {.data = data, .action = action};
	WARN_ON(devres_release(dev, devm_action_release, devm_action_match, &devres));
}

// ---- Managed memory ----

static void devm_kmalloc_release(struct device *, void *) {}

static int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

extern "C" void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	struct devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, dev_to_node(dev));
	if (unlikely(!dr))
		return nullptr;
	set_node_dbginfo(&dr->node, "devm_kzalloc_release", size);
	devres_add(dev, dr->data);
	return dr->data;
}

extern "C" void devm_kfree(struct device *dev, const void *p)
{
	// Constant data and the zero-size pointer were never allocated here.
	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, (void *)p);
	WARN_ON(rc);
}

extern "C" void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp)
{
	if (!ptr)
		return devm_kmalloc(dev, new_size, gfp);
	if (!new_size) {
		devm_kfree(dev, ptr);
		return ZERO_SIZE_PTR;
	}
	void *new_ptr = devm_kmalloc(dev, new_size, gfp);
	if (!new_ptr)
		return nullptr;
	struct devres *old_dr = container_of(static_cast<u8 (*)[]>(ptr), struct devres, data);
	memcpy(new_ptr, ptr, min(old_dr->node.size, new_size));
	devm_kfree(dev, ptr);
	return new_ptr;
}

extern "C" char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t size = strlen(s) + 1;
	auto *buf = static_cast<char *>(devm_kmalloc(dev, size, gfp));
	if (buf)
		memcpy(buf, s, size);
	return buf;
}

extern "C" const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp)
{
	return devm_kstrdup(dev, s, gfp);
}

extern "C" char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	auto *p = static_cast<char *>(devm_kmalloc(dev, len + 1, gfp));
	if (!p)
		return nullptr;
	vsnprintf(p, len + 1, fmt, ap);
	return p;
}

extern "C" char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = devm_kvasprintf(dev, gfp, fmt, ap);
	va_end(ap);
	return p;
}

extern "C" void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
	void *p = devm_kmalloc(dev, len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
