// The resource trees: who owns which range of physical memory and of the
// I/O-port space. Firmware tables, the memory map and drivers insert
// nested ranges; a driver claims a range by requesting a busy region.

#define pr_fmt(fmt) "resource: " fmt

#include <kavro/ioport.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/dump_stack.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sort.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/wait.h>

extern "C" {
struct resource ioport_resource = {
	.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO,
	.desc = IORES_DESC_NONE, .parent = nullptr, .sibling = nullptr, .child = nullptr};
struct resource iomem_resource = {
	.start = 0, .end = ~(resource_size_t)0, .name = "PCI mem", .flags = IORESOURCE_MEM,
	.desc = IORES_DESC_NONE, .parent = nullptr, .sibling = nullptr, .child = nullptr};

// Busy ranges may not be mapped from user space unless "iomem=relaxed".
int strict_iomem_checks = 1;

// The end of the direct-mapped physical memory, bounding free-region searches.
extern unsigned long max_pfn_mapped;
}

static DEFINE_RWLOCK(resource_lock);
static DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// The memory device's inode, through which claimed ranges are unmapped from
// user space; it comes with the pseudo file systems.
static void *iomem_inode;

namespace {

// Pre-order successor within the subtree of `root`; skip_children leaves
// out the subtree of p itself.
struct resource *next_resource(struct resource *p, bool skip_children, struct resource *root)
{
	if (!skip_children && p->child)
		return p->child;
	while (!p->sibling && p->parent) {
		p = p->parent;
		if (p == root)
			return nullptr;
	}
	return p->sibling;
}

struct resource *alloc_resource(gfp_t flags)
{
	return static_cast<struct resource *>(kzalloc(sizeof(struct resource), flags));
}

void free_resource(struct resource *res)
{
	kfree(res);
}

constexpr resource_size_t PAGE_MASK_RES = ~(resource_size_t)0xfff;

} // namespace

// Links new_res directly under root, or returns the node in the way (root
// itself when new_res does not fit inside it).
static struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start;
	resource_size_t end = new_res->end;

	if (end < start || start < root->start || end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

static int __release_resource(struct resource *old, bool release_child)
{
	if (!old->parent)
		return -EINVAL;
	struct resource **p = &old->parent->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				struct resource *chd;
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

static void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		pr_debug("release child resource %pR\n", tmp);
		resource_size_t size = resource_size(tmp);
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

extern "C" void release_child_resources(struct resource *r)
{
	WriteLockGuard g(&resource_lock);
	__release_child_resources(r);
}

extern "C" struct resource *request_resource_conflict(struct resource *root,
						       struct resource *new_res)
{
	WriteLockGuard g(&resource_lock);
	return __request_resource(root, new_res);
}

extern "C" int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

extern "C" int release_resource(struct resource *old)
{
	WriteLockGuard g(&resource_lock);
	return __release_resource(old, true);
}

extern "C" int remove_resource(struct resource *old)
{
	WriteLockGuard g(&resource_lock);
	return __release_resource(old, false);
}

// Reserved ranges of the architecture that allocations must avoid; none
// on x86 beyond what the tree already holds.
static void arch_remove_reservations(struct resource *avail) {}

static resource_size_t simple_align_resource(void *data, const struct resource *avail,
					     resource_size_t size, resource_size_t align)
{
	return avail->start;
}

static void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

static int __find_resource_space(struct resource *root, struct resource *old,
				 struct resource *new_res, resource_size_t size,
				 struct resource_constraint *constraint)
{
	struct resource *this_res = root->child;
	struct resource tmp = *new_res, avail, alloc;
	auto alignf = constraint->alignf ? constraint->alignf : simple_align_resource;

	tmp.start = root->start;
	// A first child at the very start leaves no gap before it.
	if (this_res && this_res->start == root->start) {
		tmp.start = (this_res == old) ? old->start : this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		if (this_res)
			tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
		else
			tmp.end = root->end;

		if (tmp.end >= tmp.start) {
			resource_clip(&tmp, constraint->min, constraint->max);
			arch_remove_reservations(&tmp);

			resource_size_t align = constraint->align ? constraint->align : 1;
			avail.start = ALIGN(tmp.start, align);
			avail.end = tmp.end;
			avail.flags = new_res->flags & ~IORESOURCE_UNSET;
			if (avail.start >= tmp.start) {
				alloc.flags = avail.flags;
				alloc.start = alignf(constraint->alignf_data, &avail, size,
						     constraint->align);
				alloc.end = alloc.start + size - 1;
				if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
					new_res->start = alloc.start;
					new_res->end = alloc.end;
					return 0;
				}
			}
		}
		if (!this_res || this_res->end == root->end)
			break;
		if (this_res != old)
			tmp.start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

extern "C" int find_resource_space(struct resource *root, struct resource *new_res,
				   resource_size_t size, struct resource_constraint *constraint)
{
	return __find_resource_space(root, nullptr, new_res, size, constraint);
}

extern "C" int reallocate_resource(struct resource *root, struct resource *old,
				   resource_size_t newsize, struct resource_constraint *constraint)
{
	struct resource new_res = *old;

	WriteLockGuard g(&resource_lock);
	int err = __find_resource_space(root, old, &new_res, newsize, constraint);
	if (err)
		return err;
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		return 0;
	}
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		__release_resource(old, true);
		*old = new_res;
		struct resource *conflict = __request_resource(root, old);
		BUG_ON(conflict);
	}
	return 0;
}

extern "C" int allocate_resource(struct resource *root, struct resource *new_res,
				 resource_size_t size, resource_size_t min, resource_size_t max,
				 resource_size_t align,
				 resource_size_t (*alignf)(void *, const struct resource *,
							   resource_size_t, resource_size_t),
				 void *alignf_data)
{
	struct resource_constraint constraint = {min, max, align, alignf, alignf_data};

	if (new_res->parent)
		return reallocate_resource(root, new_res, size, &constraint);

	WriteLockGuard g(&resource_lock);
	int err = find_resource_space(root, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	return err;
}

extern "C" struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	ReadLockGuard g(&resource_lock);
	for (struct resource *res = root->child; res; res = res->sibling)
		if (res->start == start)
			return res;
	return nullptr;
}

// Inserts new_res as deep as it fits, adopting the nodes it covers.
static struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	struct resource *first, *next;

	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return first;
		if (first == parent)
			return first;
		if (WARN_ON(first == new_res))
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	for (next = first;; next = next->sibling) {
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	new_res->sibling = next->sibling;
	new_res->child = first;

	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

extern "C" struct resource *insert_resource_conflict(struct resource *parent,
						      struct resource *new_res)
{
	WriteLockGuard g(&resource_lock);
	return __insert_resource(parent, new_res);
}

extern "C" int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

extern "C" void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	if (new_res->parent)
		return;

	WriteLockGuard g(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);
		if (!conflict)
			break;
		if (conflict == root)
			break;
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		pr_info("Expanded resource %s due to conflict with %s\n", new_res->name,
			conflict->name);
	}
}

static int __adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	struct resource *tmp, *parent = res->parent;
	resource_size_t end = start + size - 1;

	if (parent) {
		if (start < parent->start || end > parent->end)
			return -EBUSY;
		if (res->sibling && res->sibling->start <= end)
			return -EBUSY;
		tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
	for (tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;

	res->start = start;
	res->end = end;
	return 0;
}

extern "C" int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	WriteLockGuard g(&resource_lock);
	return __adjust_resource(res, start, size);
}

extern "C" void revoke_iomem(struct resource *res)
{
	// Without the memory device's inode nothing can be mapped through it.
	if (!__atomic_load_n(&iomem_inode, __ATOMIC_ACQUIRE))
		return;
	if (devmem_is_allowed(res->start >> 12) && devmem_is_allowed(res->end >> 12))
		return;
	WARN_ONCE(1, "revoke_iomem: user mappings of I/O memory cannot be revoked yet\n");
}

// Fills res as a busy region under parent, descending into the non-busy
// node that covers it; a shared region being held makes the caller wait.
static int __request_region_locked(struct resource *res, struct resource *parent,
				   resource_size_t start, resource_size_t n, const char *name,
				   int flags)
{
	lockdep_assert_held_write(&resource_lock);
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	for (;;) {
		res->flags = (parent->flags & (IORESOURCE_TYPE_BITS | IORESOURCE_SYSRAM)) |
			     IORESOURCE_BUSY | flags;
		res->desc = parent->desc;

		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			return 0;
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
			pr_warn("Unaddressable device %s %pR conflicts with %pR\n", conflict->name,
				conflict, res);
		}
		if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
			parent = conflict;
			continue;
		}
		if ((conflict->flags & flags & IORESOURCE_MUXED) && conflict != parent) {
			struct wait_queue_entry wait;
			init_waitqueue_entry(&wait, current);
			add_wait_queue(&muxed_resource_wait, &wait);
			write_unlock(&resource_lock);
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule();
			remove_wait_queue(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			continue;
		}
		return -EBUSY;
	}
}

extern "C" struct resource *__request_region(struct resource *parent, resource_size_t start,
					     resource_size_t n, const char *name, int flags)
{
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;

	write_lock(&resource_lock);
	int ret = __request_region_locked(res, parent, start, n, name, flags);
	write_unlock(&resource_lock);
	if (ret) {
		free_resource(res);
		return nullptr;
	}
	if (parent == &iomem_resource)
		revoke_iomem(res);
	return res;
}

extern "C" void __release_region(struct resource *parent, resource_size_t start,
				 resource_size_t n)
{
	resource_size_t end = start + n - 1;

	write_lock(&resource_lock);
	struct resource **p = &parent->child;
	for (;;) {
		struct resource *res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			write_unlock(&resource_lock);
			if (res->flags & IORESOURCE_MUXED)
				wake_up_all(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);
	pr_warn("Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

// The relation of [start, start + size) to the resources of one kind,
// looked at from the top level of the memory tree.
static int __region_intersects(struct resource *parent, resource_size_t start, size_t size,
			       unsigned long flags, unsigned long desc)
{
	lockdep_assert_held(&resource_lock);
	int type = 0, other = 0;
	struct resource res = {}, o;

	res.start = start;
	res.end = start + size - 1;

	auto is_type = [&](const struct resource *p) {
		return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
	};

	for (struct resource *p = parent->child; p; p = p->sibling) {
		if (!resource_overlaps(p, &res))
			continue;
		if (is_type(p)) {
			type++;
			continue;
		}
		// A window of another kind counts as matching where its own
		// matching descendants cover all of the overlap.
		o.start = p->start > res.start ? p->start : res.start;
		o.end = p->end < res.end ? p->end : res.end;
		bool covered = false;
		for (struct resource *dp = p->child; dp; dp = next_resource(dp, false, p)) {
			if (!resource_overlaps(dp, &o))
				continue;
			if (is_type(dp)) {
				type++;
				if (dp->start > o.start)
					break;
				if (dp->end >= o.end) {
					covered = true;
					break;
				}
				o.start = dp->end + 1;
			}
		}
		if (!covered)
			other++;
	}
	if (type == 0)
		return REGION_DISJOINT;
	if (other == 0)
		return REGION_INTERSECTS;
	return REGION_MIXED;
}

extern "C" int region_intersects(resource_size_t start, size_t size, unsigned long flags,
				 unsigned long desc)
{
	ReadLockGuard g(&resource_lock);
	return __region_intersects(&iomem_resource, start, size, flags, desc);
}

extern "C" int find_next_iomem_res(resource_size_t start, resource_size_t end,
				   unsigned long flags, unsigned long desc, struct resource *res)
{
	if (!res)
		return -EINVAL;
	if (start >= end)
		return -EINVAL;

	ReadLockGuard g(&resource_lock);
	struct resource *p;
	for (p = iomem_resource.child; p; p = next_resource(p, false, &iomem_resource)) {
		if (p->start > end) {
			p = nullptr;
			break;
		}
		if (p->end < start)
			continue;
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		break;
	}
	if (!p)
		return -ENODEV;
	*res = (struct resource){
		.start = p->start > start ? p->start : start,
		.end = p->end < end ? p->end : end,
		.name = p->name,
		.flags = p->flags,
		.desc = p->desc,
		.parent = p->parent,
		.sibling = nullptr,
		.child = nullptr,
	};
	return 0;
}

static int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags,
				 unsigned long desc, void *arg,
				 int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		ret = (*func)(&res, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

extern "C" int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end,
				   void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

extern "C" int walk_system_ram_res(u64 start, u64 end, void *arg,
				   int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY,
				     IORES_DESC_NONE, arg, func);
}

extern "C" int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_MEM | IORESOURCE_BUSY, IORES_DESC_NONE,
				     arg, func);
}

extern "C" int walk_system_ram_res_rev(u64 start, u64 end, void *arg,
				       int (*func)(struct resource *, void *))
{
	struct resource res, *rams = nullptr;
	int rams_size = 16, i = 0;
	int ret = -1;

	rams = static_cast<struct resource *>(kmalloc_array(rams_size, sizeof(*rams), GFP_KERNEL));
	if (!rams)
		return ret;

	unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
		if (i >= rams_size) {
			auto *grown = static_cast<struct resource *>(
				kmalloc_array(rams_size + 16, sizeof(*rams), GFP_KERNEL));
			if (!grown)
				goto out;
			memcpy(grown, rams, sizeof(*rams) * rams_size);
			kfree(rams);
			rams = grown;
			rams_size += 16;
		}
		rams[i++] = res;
		start = res.end + 1;
	}
	for (i--; i >= 0; i--) {
		ret = (*func)(&rams[i], arg);
		if (ret)
			break;
	}
out:
	kfree(rams);
	return ret;
}

extern "C" int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
				     int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = (u64)start_pfn << 12;
	resource_size_t end = ((u64)(start_pfn + nr_pages) << 12) - 1;
	unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;
	struct resource res;
	int ret = -EINVAL;

	while (start < end && !find_next_iomem_res(start, end, flags, IORES_DESC_NONE, &res)) {
		unsigned long pfn = (res.start + 0xfff) >> 12;
		unsigned long end_pfn = (res.end + 1) >> 12;
		if (end_pfn > pfn)
			ret = (*func)(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

static int __is_ram(unsigned long pfn, unsigned long nr_pages, void *arg)
{
	return 1;
}

extern "C" int page_is_ram(unsigned long pfn)
{
	return walk_system_ram_range(pfn, 1, nullptr, __is_ram) == 1;
}

extern "C" bool resource_is_exclusive(struct resource *root, u64 addr, resource_size_t size)
{
	const unsigned int exclusive_system_ram =
		IORESOURCE_SYSTEM_RAM | IORESOURCE_EXCLUSIVE;
	bool skip_children = false;

	ReadLockGuard g(&resource_lock);
	for (struct resource *p = root->child; p; p = next_resource(p, skip_children, root)) {
		if (p->start >= addr + size)
			break;
		if (p->end < addr) {
			skip_children = true;
			continue;
		}
		skip_children = false;
		if ((p->flags & exclusive_system_ram) == exclusive_system_ram)
			return true;
		if (!strict_iomem_checks)
			continue;
		if (p->flags & IORESOURCE_BUSY)
			return true;
	}
	return false;
}

extern "C" bool iomem_is_exclusive(u64 addr)
{
	return resource_is_exclusive(&iomem_resource, addr & PAGE_MASK_RES, 4096);
}

extern "C" int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	resource_size_t end = addr + size - 1;

	ReadLockGuard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p;
	     p = next_resource(p, false, &iomem_resource)) {
		if (p->start > end)
			continue;
		if (p->end < addr)
			continue;
		if ((p->start & PAGE_MASK_RES) <= (addr & PAGE_MASK_RES) &&
		    (p->end & PAGE_MASK_RES) >= (end & PAGE_MASK_RES))
			continue;
		// Drivers claim busy regions and map parts of them at will.
		if (p->flags & IORESOURCE_BUSY)
			continue;
		pr_warn("resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &end, p->name, p);
		return -1;
	}
	return 0;
}

extern "C" resource_size_t resource_alignment(struct resource *res)
{
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

static bool system_ram_resources_mergeable(const struct resource *r1, const struct resource *r2)
{
	return r1->flags == r2->flags && r1->end + 1 == r2->start && r1->name == r2->name &&
	       r1->desc == r2->desc && !r1->child && !r2->child;
}

extern "C" void merge_system_ram_resource(struct resource *res)
{
	const unsigned long flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY;

	if (WARN_ON_ONCE((res->flags & flags) != flags))
		return;

	write_lock(&resource_lock);
	res->flags |= IORESOURCE_SYSRAM_MERGEABLE;

	struct resource *cur = res->sibling;
	if (cur && system_ram_resources_mergeable(res, cur)) {
		res->end = cur->end;
		res->sibling = cur->sibling;
		free_resource(cur);
	}
	cur = res->parent->child;
	while (cur && cur->sibling != res)
		cur = cur->sibling;
	if (cur && system_ram_resources_mergeable(cur, res)) {
		cur->end = res->end;
		cur->sibling = res->sibling;
		free_resource(res);
	}
	write_unlock(&resource_lock);
}

extern "C" void release_mem_region_adjustable(resource_size_t start, resource_size_t size)
{
	struct resource *parent = &iomem_resource;
	struct resource *new_res = nullptr;
	bool alloc_nofail = false;
	resource_size_t end = start + size - 1;

	if (WARN_ON_ONCE(start < parent->start || end > parent->end))
		return;

	new_res = alloc_resource(GFP_KERNEL);
retry:
	write_lock(&resource_lock);
	struct resource **p = &parent->child;
	struct resource *res;
	while ((res = *p)) {
		if (res->start >= end)
			break;
		if (res->start > start || res->end < end) {
			p = &res->sibling;
			continue;
		}
		if (!(res->flags & IORESOURCE_MEM))
			break;
		if (!(res->flags & IORESOURCE_BUSY)) {
			p = &res->child;
			continue;
		}

		if (res->start == start && res->end == end) {
			*p = res->sibling;
			free_resource(res);
		} else if (res->start == start && res->end != end) {
			WARN_ON_ONCE(__adjust_resource(res, end + 1, res->end - end));
		} else if (res->start != start && res->end == end) {
			WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start));
		} else {
			if (!new_res)
				new_res = alloc_resource(GFP_ATOMIC);
			if (!new_res) {
				alloc_nofail = true;
				write_unlock(&resource_lock);
				new_res = alloc_resource(GFP_KERNEL | __GFP_NOFAIL);
				goto retry;
			}
			new_res->name = res->name;
			new_res->start = end + 1;
			new_res->end = res->end;
			new_res->flags = res->flags;
			new_res->desc = res->desc;
			new_res->parent = res->parent;
			new_res->sibling = res->sibling;
			new_res->child = nullptr;

			if (WARN_ON_ONCE(__adjust_resource(res, res->start, start - res->start)))
				break;
			res->sibling = new_res;
			new_res = nullptr;
		}
		break;
	}
	write_unlock(&resource_lock);
	(void)alloc_nofail;
	free_resource(new_res);
}

// Pieces of [start, end] not yet taken, each a busy node under root.
static void __reserve_region_with_split(struct resource *root, resource_size_t start,
					resource_size_t end, const char *name)
{
	struct resource *parent = root;
	struct resource *res = alloc_resource(GFP_ATOMIC);
	struct resource *next_res = nullptr;
	int type = resource_type(root);

	if (!res)
		return;

	res->name = name;
	res->start = start;
	res->end = end;
	res->flags = type | IORESOURCE_BUSY;
	res->desc = IORES_DESC_NONE;

	for (;;) {
		struct resource *conflict = __request_resource(parent, res);
		if (!conflict) {
			if (!next_res)
				break;
			res = next_res;
			next_res = nullptr;
			continue;
		}

		if (conflict->start <= res->start && conflict->end >= res->end) {
			free_resource(res);
			WARN_ON(next_res);
			break;
		}

		if (conflict->start > res->start) {
			end = res->end;
			res->end = conflict->start - 1;
			if (conflict->end < end) {
				next_res = alloc_resource(GFP_ATOMIC);
				if (!next_res) {
					free_resource(res);
					break;
				}
				next_res->name = name;
				next_res->start = conflict->end + 1;
				next_res->end = end;
				next_res->flags = type | IORESOURCE_BUSY;
				next_res->desc = IORES_DESC_NONE;
			}
		} else {
			res->start = conflict->end + 1;
		}
	}
}

extern "C" void __init reserve_region_with_split(struct resource *root, resource_size_t start,
						 resource_size_t end, const char *name)
{
	int abort = 0;

	write_lock(&resource_lock);
	if (root->start > start || root->end < end) {
		pr_err("requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
		       (unsigned long long)end, root);
		if (start > root->end || end < root->start) {
			abort = 1;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
			       (unsigned long long)end);
		}
		dump_stack();
	}
	if (!abort)
		__reserve_region_with_split(root, start, end, name);
	write_unlock(&resource_lock);
}

// A free range of base for device memory, or an error pointer.
static struct resource *get_free_mem_region(struct device *dev, struct resource *base,
					    resource_size_t size, unsigned long align,
					    const char *name, unsigned long desc, int fr_flags)
{
	// Managed regions need the device model; no caller has a device yet.
	if (dev)
		return (struct resource *)ERR_PTR(-ENODEV);

	size = ALIGN(size, align);
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return (struct resource *)ERR_PTR(-ENOMEM);

	resource_size_t mapped_end = ((resource_size_t)max_pfn_mapped << 12) - 1;
	resource_size_t top = base->end < mapped_end ? base->end : mapped_end;
	resource_size_t addr;

	write_lock(&resource_lock);
	if (fr_flags & FREE_REGION_DESCENDING)
		addr = top + 1 - size;
	else
		addr = ALIGN(base->start > align ? base->start : align, align);

	for (;;) {
		if (fr_flags & FREE_REGION_DESCENDING) {
			if (!(addr > align && addr >= base->start))
				break;
		} else {
			if (addr > top)
				break;
		}

		if (__region_intersects(base, addr, size, 0, IORES_DESC_NONE) == REGION_DISJOINT) {
			if (fr_flags & FREE_REGION_REQUEST) {
				if (__request_region_locked(res, &iomem_resource, addr, size, name, 0))
					break;
				res->desc = desc;
				write_unlock(&resource_lock);
				revoke_iomem(res);
			} else {
				res->start = addr;
				res->end = addr + size - 1;
				res->name = name;
				res->desc = desc;
				res->flags = IORESOURCE_MEM;
				if (__insert_resource(base, res) || res->child)
					break;
				write_unlock(&resource_lock);
			}
			return res;
		}

		if (fr_flags & FREE_REGION_DESCENDING) {
			addr -= align;
		} else {
			resource_size_t next = addr + align;
			if (next < addr)
				break;
			addr = next;
		}
	}
	write_unlock(&resource_lock);

	if (res->parent)
		remove_resource(res);
	free_resource(res);
	return (struct resource *)ERR_PTR(-ERANGE);
}

extern "C" struct resource *alloc_free_mem_region(struct resource *base, unsigned long size,
						  unsigned long align, const char *name)
{
	return get_free_mem_region(nullptr, base, size, align, name, IORES_DESC_NONE, 0);
}

extern "C" struct resource *request_free_mem_region(struct resource *base, unsigned long size,
						    const char *name)
{
	return get_free_mem_region(nullptr, base, size, 0x8000000UL, name,
				   IORES_DESC_DEVICE_PRIVATE_MEMORY,
				   FREE_REGION_DESCENDING | FREE_REGION_REQUEST);
}

extern "C" void remove_free_mem_region(struct resource *res)
{
	if (res->parent)
		remove_resource(res);
	free_resource(res);
}

extern "C" struct resource_entry *resource_list_create_entry(struct resource *res,
							      size_t extra_size)
{
	auto *entry = static_cast<struct resource_entry *>(
		kzalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

extern "C" void resource_list_free(struct list_head *head)
{
	struct list_head *pos = head->next;
	while (pos != head) {
		struct list_head *next = pos->next;
		list_del(pos);
		kfree(container_of(pos, struct resource_entry, node));
		pos = next;
	}
}

extern "C" void subtract_range(struct range *range, int az, u64 start, u64 end)
{
	if (start >= end)
		return;

	for (int j = 0; j < az; j++) {
		if (!range[j].end)
			continue;
		if (start <= range[j].start && end >= range[j].end) {
			range[j].start = 0;
			range[j].end = 0;
			continue;
		}
		if (start <= range[j].start && end < range[j].end && range[j].start < end) {
			range[j].start = end;
			continue;
		}
		if (start > range[j].start && end >= range[j].end && range[j].end > start) {
			range[j].end = start;
			continue;
		}
		if (start > range[j].start && end < range[j].end) {
			int i;
			for (i = 0; i < az; i++)
				if (range[i].end == 0)
					break;
			if (i < az) {
				range[i].end = range[j].end;
				range[i].start = end;
			} else {
				pr_err("%s: run out of slot in ranges\n", "subtract_range");
			}
			range[j].end = start;
			continue;
		}
	}
}

static int cmp_range(const void *x1, const void *x2)
{
	const auto *r1 = static_cast<const struct range *>(x1);
	const auto *r2 = static_cast<const struct range *>(x2);

	if (r1->start < r2->start)
		return -1;
	if (r1->start > r2->start)
		return 1;
	return 0;
}

extern "C" void sort_range(struct range *range, int nr_range)
{
	sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
}

// "reserve=start,count[,start,count...]": keep ranges away from drivers
// that would probe them. At most four.
static int __init reserve_setup(char *str)
{
	static struct resource reserve[4];
	static int reserved;

	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;

		if (get_option(&str, (int *)&io_start) != 2)
			break;
		if (get_option(&str, (int *)&io_num) == 0)
			break;
		if (x < 4) {
			struct resource *parent = &iomem_resource;
			struct resource *res = reserve + x;

			if (io_start < 0x10000) {
				res->flags = IORESOURCE_IO;
				parent = &ioport_resource;
			} else {
				res->flags = IORESOURCE_MEM;
			}
			res->name = "reserved";
			res->start = io_start;
			res->end = (u32)(io_start + io_num - 1);
			res->flags |= IORESOURCE_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

static int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);
