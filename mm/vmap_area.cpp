// The vmalloc address space: non-overlapping intervals handed out lowest
// fit first from a free-space tree that knows the largest free block below
// every node, busy and lazily freed intervals spread over nodes by 64 KiB
// address zones, and purges that flush the TLB once for a whole batch and
// give the intervals back to per-node pools or to the free tree.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/mm.h>
#include <kavro/percpu-defs.h>
#include <kavro/mutex.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rbtree_augmented.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <asm/vmap.h>

#include "vmalloc-internal.h"

#define MAX_VMAP_NODES 128U

struct vm_struct *vmlist;

extern "C" {
struct vmap_node *vmap_nodes;
unsigned int nr_vmap_nodes = 1;
unsigned int vmap_zone_size = 1;
struct rb_root free_vmap_area_root = RB_ROOT;
struct list_head free_vmap_area_list = LIST_HEAD_INIT(free_vmap_area_list);
DEFINE_SPINLOCK(free_vmap_area_lock);
atomic_long_t vmap_lazy_nr;
}

static struct vmap_node single;
static struct kmem_cache *vmap_area_cachep;
static bool vmap_initialized;
static DEFINE_MUTEX(vmap_purge_lock);
static unsigned long purge_nodes[BITS_TO_LONGS(MAX_VMAP_NODES)];
static BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

// One spare descriptor per CPU, taken under free_vmap_area_lock when a
// request splits a free area in two and no sleeping allocation is allowed.
// Spares are kept once vmalloc_init has made the descriptor cache.
static DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);
static bool ne_fit_spares_ready;

static void drain_vmap_area_work(struct work_struct *work);
static DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

// ---------------------------------------------------------------------------
// Nodes and their ids

static inline unsigned int addr_to_node_id(unsigned long addr)
{
	return (addr / vmap_zone_size) % nr_vmap_nodes;
}

static inline struct vmap_node *addr_to_node(unsigned long addr)
{
	return &vmap_nodes[addr_to_node_id(addr)];
}

static inline struct vmap_node *id_to_node(unsigned int id)
{
	return &vmap_nodes[id % nr_vmap_nodes];
}

static inline bool is_vn_id_valid(unsigned int node_id)
{
	return node_id < nr_vmap_nodes;
}

// The pool node is kept in an area's flags as index + 1, so 0 means none.
static unsigned int encode_vn_id(unsigned int node_id)
{
	if (likely(node_id < nr_vmap_nodes))
		return (node_id + 1) << BITS_PER_BYTE;
	WARN_ONCE(1, "Encode wrong node id (%u)\n", node_id);
	return 0;
}

static unsigned int decode_vn_id(unsigned long val)
{
	unsigned int node_id = (unsigned int)(val >> BITS_PER_BYTE) - 1;

	if (likely(node_id < nr_vmap_nodes))
		return node_id;
	WARN_ONCE(node_id != -1U, "Decode wrong node id (%d)\n", (int)node_id);
	return nr_vmap_nodes;
}

// The node is only a placement hint for a small descriptor; the slab's
// CPU-local caches serve it well enough.
static struct vmap_area *va_alloc(gfp_t gfp, int node)
{
	return static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, gfp));
}

static void va_free(struct vmap_area *va)
{
	kmem_cache_free(vmap_area_cachep, va);
}

// ---------------------------------------------------------------------------
// Trees: plain ones for busy and lazy areas, the augmented free tree

static inline unsigned long get_subtree_max_size(struct rb_node *node)
{
	return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

static inline unsigned long compute_subtree_max_size(struct vmap_area *va)
{
	return kmax(va_size(va), kmax(get_subtree_max_size(va->rb_node.rb_left),
				      get_subtree_max_size(va->rb_node.rb_right)));
}

static void free_va_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct vmap_area *va = rb_entry(rb, struct vmap_area, rb_node);
		unsigned long augmented = compute_subtree_max_size(va);
		if (va->subtree_max_size == augmented)
			break;
		va->subtree_max_size = augmented;
		rb = rb_parent(&va->rb_node);
	}
}

static void free_va_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	rb_entry(rb_new, struct vmap_area, rb_node)->subtree_max_size =
		rb_entry(rb_old, struct vmap_area, rb_node)->subtree_max_size;
}

static void free_va_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct vmap_area *old = rb_entry(rb_old, struct vmap_area, rb_node);
	rb_entry(rb_new, struct vmap_area, rb_node)->subtree_max_size = old->subtree_max_size;
	old->subtree_max_size = compute_subtree_max_size(old);
}

static const struct rb_augment_callbacks free_vmap_area_rb_augment_cb = {
	free_va_propagate,
	free_va_copy,
	free_va_rotate,
};

// A node whose size shrank or grew in place: fix its ancestors until one
// already holds the right value.
static inline void augment_tree_propagate_from(struct vmap_area *va)
{
	free_va_propagate(&va->rb_node, nullptr);
}

// After an insertion every ancestor is recomputed: the rotations of the
// rebalancing may have summed the new node before it had its own value.
static void augment_tree_propagate_all(struct vmap_area *va)
{
	for (struct rb_node *rb = &va->rb_node; rb; rb = rb_parent(rb)) {
		struct vmap_area *cur = rb_entry(rb, struct vmap_area, rb_node);
		cur->subtree_max_size = compute_subtree_max_size(cur);
	}
}

// Where va goes in the tree (searching from `from` when given), or NULL
// when it overlaps an area already there.
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root,
				      struct rb_node *from, struct rb_node **parent)
{
	struct rb_node **link;

	if (root) {
		link = &root->rb_node;
		if (unlikely(!*link)) {
			*parent = nullptr;
			return link;
		}
	} else {
		link = &from;
	}

	do {
		struct vmap_area *tmp = rb_entry(*link, struct vmap_area, rb_node);

		// Touching intervals are fine: each end is exclusive.
		if (va->va_end <= tmp->va_start) {
			link = &(*link)->rb_left;
		} else if (va->va_start >= tmp->va_end) {
			link = &(*link)->rb_right;
		} else {
			WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start,
			     va->va_end, tmp->va_start, tmp->va_end);
			return nullptr;
		}
		*parent = &tmp->rb_node;
	} while (*link);

	return link;
}

// The list entry that follows the insertion point.
static inline struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link,
						    struct list_head *head)
{
	if (unlikely(!parent))
		return head;
	struct list_head *list = &rb_entry(parent, struct vmap_area, rb_node)->list;
	return (&parent->rb_right == link) ? list->next : list;
}

static void __link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent,
		      struct rb_node **link, struct list_head *head, bool augment)
{
	// The list mirrors the tree: insert after the parent when going right.
	if (likely(parent)) {
		head = &rb_entry(parent, struct vmap_area, rb_node)->list;
		if (&parent->rb_right != link)
			head = head->prev;
	}

	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add(&va->list, head);
}

static void __unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	if (WARN_ON(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

static inline void unlink_va(struct vmap_area *va, struct rb_root *root)
{
	__unlink_va(va, root, false);
}

static inline void unlink_va_augment(struct vmap_area *va, struct rb_root *root)
{
	__unlink_va(va, root, true);
}

extern "C" void insert_vmap_area(struct vmap_area *va, struct rb_root *root,
				 struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (link)
		__link_va(va, root, parent, link, head, false);
}

extern "C" void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from,
					 struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = from ? find_va_links(va, nullptr, from, &parent)
				     : find_va_links(va, root, nullptr, &parent);
	if (link) {
		__link_va(va, root, parent, link, head, true);
		augment_tree_propagate_all(va);
	}
}

// Returns va to a tree of free space, merging it with the neighbours it
// touches. The result is the area that now holds the interval, or NULL
// when the interval overlapped one already present (then va is freed).
static struct vmap_area *__merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						  struct list_head *head, bool augment)
{
	struct rb_node *parent;
	bool merged = false;

	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (!link) {
		va_free(va);
		return nullptr;
	}

	struct list_head *next = get_va_next_sibling(parent, link, head);
	if (next != head) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			va_free(va);
			va = sibling;
			merged = true;
		}
	}

	if (next->prev != head) {
		struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			// The grown next area is absorbed too: take it out first.
			if (merged)
				__unlink_va(va, root, augment);
			sibling->va_end = va->va_end;
			va_free(va);
			va = sibling;
			merged = true;
		}
	}

	if (!merged)
		__link_va(va, root, parent, link, head, augment);
	return va;
}

static inline struct vmap_area *merge_or_add_vmap_area(struct vmap_area *va,
						       struct rb_root *root,
						       struct list_head *head)
{
	return __merge_or_add_vmap_area(va, root, head, false);
}

static struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va,
							struct rb_root *root,
							struct list_head *head)
{
	va = __merge_or_add_vmap_area(va, root, head, true);
	if (va)
		augment_tree_propagate_all(va);
	return va;
}

// ---------------------------------------------------------------------------
// Lowest-fit search and clipping in the free tree

static inline bool is_within_this_va(struct vmap_area *va, unsigned long size,
				     unsigned long align, unsigned long vstart)
{
	unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align)
							: ALIGN(vstart, align);

	if (nva_start < vstart || nva_start + size < nva_start)
		return false;
	return nva_start + size <= va->va_end;
}

// The lowest free area that can hold the request: a descent guided by the
// subtree maxima, with a climb back up when a promising left subtree held
// only areas below vstart.
static struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size,
						unsigned long align, unsigned long vstart,
						bool adjust_search_size)
{
	// With a larger alignment only an area of size + align - 1 surely holds
	// an aligned block.
	unsigned long length = adjust_search_size ? size + align - 1 : size;
	struct rb_node *node = root->rb_node;

	while (node) {
		struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);

		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
			continue;
		}
		if (is_within_this_va(va, size, align, vstart))
			return va;
		if (get_subtree_max_size(node->rb_right) >= length) {
			node = node->rb_right;
			continue;
		}

		// Everything on the left was tried; walk up for the first parent
		// that fits or has a right subtree worth visiting. vstart moves
		// past that parent, so its right subtree is entered only once.
		while ((node = rb_parent(node))) {
			va = rb_entry(node, struct vmap_area, rb_node);
			if (is_within_this_va(va, size, align, vstart))
				return va;
			if (get_subtree_max_size(node->rb_right) >= length &&
			    vstart <= va->va_start) {
				vstart = va->va_start + 1;
				node = node->rb_right;
				break;
			}
		}
	}
	return nullptr;
}

enum class fit_type { NOTHING_FIT, FL_FIT, LE_FIT, RE_FIT, NE_FIT };

static inline fit_type classify_va_fit_type(struct vmap_area *va, unsigned long nva_start,
					    unsigned long size)
{
	if (nva_start < va->va_start || nva_start + size > va->va_end)
		return fit_type::NOTHING_FIT;
	if (va->va_start == nva_start)
		return va->va_end == nva_start + size ? fit_type::FL_FIT : fit_type::LE_FIT;
	if (va->va_end == nva_start + size)
		return fit_type::RE_FIT;
	return fit_type::NE_FIT;
}

// Cuts [nva_start, nva_start + size) out of the free area va. Returns
// false (with a one-time warning) when it cannot.
static bool va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va,
		    unsigned long nva_start, unsigned long size)
{
	lockdep_assert_held(&free_vmap_area_lock);
	struct vmap_area *lva = nullptr;
	fit_type type = classify_va_fit_type(va, nva_start, size);

	switch (type) {
	case fit_type::NOTHING_FIT:
		WARN_ON_ONCE(1);
		return false;
	case fit_type::FL_FIT:
		unlink_va_augment(va, root);
		va_free(va);
		return true;
	case fit_type::LE_FIT:
		va->va_start += size;
		break;
	case fit_type::RE_FIT:
		va->va_end = nva_start;
		break;
	case fit_type::NE_FIT: {
		// The left part needs a descriptor of its own: the CPU's spare,
		// else one that can be had without sleeping.
		lva = __this_cpu_xchg(ne_fit_preload_node, nullptr);
		if (!lva) {
			lva = va_alloc(GFP_NOWAIT, NUMA_NO_NODE);
			if (WARN_ON_ONCE(!lva))
				return false;
		}
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_start + size;
		break;
	}
	}

	augment_tree_propagate_from(va);
	if (lva)
		insert_vmap_area_augment(lva, &va->rb_node, root, head);
	return true;
}

static unsigned long va_alloc_range(struct rb_root *root, struct list_head *head,
				    struct vmap_area *va, unsigned long size, unsigned long align,
				    unsigned long vstart, unsigned long vend)
{
	unsigned long nva_start = va->va_start > vstart ? ALIGN(va->va_start, align)
							: ALIGN(vstart, align);

	if (nva_start + size > vend)
		return vend;
	if (!va_clip(root, head, va, nva_start, size))
		return vend;
	return nva_start;
}

// The start of a fitting block, or vend when there is none.
static unsigned long __alloc_vmap_area(struct rb_root *root, struct list_head *head,
				       unsigned long size, unsigned long align,
				       unsigned long vstart, unsigned long vend)
{
	lockdep_assert_held(&free_vmap_area_lock);
	bool adjust_search_size = align > PAGE_SIZE && vend - vstart != size;

	struct vmap_area *va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);
	if (unlikely(!va))
		return vend;
	return va_alloc_range(root, head, va, size, align, vstart, vend);
}

// ---------------------------------------------------------------------------
// Pools of ready areas

static inline struct vmap_pool *size_to_va_pool(struct vmap_node *vn, unsigned long size)
{
	unsigned long idx = (size - 1) / PAGE_SIZE;
	return idx < MAX_VA_SIZE_PAGES ? &vn->pool[idx] : nullptr;
}

static bool node_pool_add_va(struct vmap_node *n, struct vmap_area *va)
{
	struct vmap_pool *vp = size_to_va_pool(n, va_size(va));
	if (!vp)
		return false;
	SpinLockGuard<spinlock_t> g(&n->pool_lock);
	list_add(&va->list, &vp->head);
	WRITE_ONCE(vp->len, vp->len + 1);
	return true;
}

static struct vmap_area *node_pool_del_va(struct vmap_node *vn, unsigned long size,
					  unsigned long align, unsigned long vstart,
					  unsigned long vend)
{
	struct vmap_pool *vp = size_to_va_pool(vn, size);
	if (!vp || list_empty(&vp->head))
		return nullptr;

	SpinLockGuard<spinlock_t> g(&vn->pool_lock);
	if (list_empty(&vp->head))
		return nullptr;

	struct vmap_area *va = list_first_entry(&vp->head, struct vmap_area, list);
	if (!IS_ALIGNED(va->va_start, align)) {
		// Keep it for a less demanding request.
		list_move_tail(&va->list, &vp->head);
		return nullptr;
	}
	bool err = va_size(va) != size || va->va_start < vstart || va->va_end > vend;
	if (WARN_ON_ONCE(err))
		return nullptr;
	list_del_init(&va->list);
	WRITE_ONCE(vp->len, vp->len - 1);
	return va;
}

// A pooled area for the default range, taken from this CPU's node; the
// node's id is what the area will carry either way.
static struct vmap_area *node_alloc(unsigned long size, unsigned long align,
				    unsigned long vstart, unsigned long vend,
				    unsigned long *addr, unsigned int *vn_id)
{
	*vn_id = 0;
	if (vstart != VMALLOC_START || vend != VMALLOC_END || nr_vmap_nodes == 1)
		return nullptr;

	// A hint: any pool serves, the caller's is only likelier to be warm.
	unsigned int id = raw_smp_processor_id() % nr_vmap_nodes;
	struct vmap_area *va = node_pool_del_va(id_to_node(id), size, align, vstart, vend);
	*vn_id = encode_vn_id(id);
	if (va)
		*addr = va->va_start;
	return va;
}

// Returns areas to the global free space in one locked pass.
static void reclaim_list_global(struct list_head *head)
{
	struct vmap_area *va, *n;

	if (list_empty(head))
		return;
	SpinLockGuard<spinlock_t> g(&free_vmap_area_lock);
	list_for_each_entry_safe(va, n, head, list) {
		list_del_init(&va->list);
		merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
	}
}

static void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	LIST_HEAD(decay_list);
	struct rb_root decay_root = RB_ROOT;

	for (unsigned int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		LIST_HEAD(tmp_list);
		unsigned long pool_len;

		if (list_empty(&vn->pool[i].head))
			continue;

		{
			SpinLockGuard<spinlock_t> g(&vn->pool_lock);
			list_splice_init(&vn->pool[i].head, &tmp_list);
			pool_len = vn->pool[i].len;
			WRITE_ONCE(vn->pool[i].len, 0);
		}

		// A quarter at a time, but a pool too small to have a quarter
		// goes entirely.
		unsigned long n_decay = full_decay ? pool_len : pool_len / 4;
		if (!n_decay)
			n_decay = pool_len;
		pool_len -= n_decay;

		struct vmap_area *va, *nva;
		list_for_each_entry_safe(va, nva, &tmp_list, list) {
			if (!n_decay--)
				break;
			list_del_init(&va->list);
			// Neighbours join here cheaply, before the global pass.
			merge_or_add_vmap_area(va, &decay_root, &decay_list);
		}

		if (!list_empty(&tmp_list)) {
			SpinLockGuard<spinlock_t> g(&vn->pool_lock);
			list_splice_tail_init(&tmp_list, &vn->pool[i].head);
			WRITE_ONCE(vn->pool[i].len, vn->pool[i].len + pool_len);
		}
	}

	reclaim_list_global(&decay_list);
}

// ---------------------------------------------------------------------------
// Purging lazily freed areas

extern "C" unsigned long lazy_max_pages(void)
{
	// 32 MiB of 4 KiB pages per power-of-two step of online CPUs.
	return fls(kmax(num_online_cpus(), 1U)) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

static void purge_vmap_node(struct work_struct *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	struct vmap_area *va, *n_va;
	LIST_HEAD(local_list);

	vn->nr_purged = 0;
	list_for_each_entry_safe(va, n_va, &vn->purge_list, list) {
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		unsigned int vn_id = decode_vn_id(va->flags);

		list_del_init(&va->list);
		RB_CLEAR_NODE(&va->rb_node);
		nr_purged_pages += nr;
		vn->nr_purged++;

		if (is_vn_id_valid(vn_id) && !vn->skip_populate)
			if (node_pool_add_va(vn, va))
				continue;
		list_add(&va->list, &local_list);
	}

	atomic_long_sub(nr_purged_pages, &vmap_lazy_nr);
	reclaim_list_global(&local_list);
}

static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
{
	unsigned long nr_purged_areas = 0;
	unsigned int nr_purge_nodes = 0;

	bitmap_zero(purge_nodes, MAX_VMAP_NODES);

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		INIT_LIST_HEAD(&vn->purge_list);
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);

		if (RB_EMPTY_ROOT(&vn->lazy.root))
			continue;

		{
			SpinLockGuard<spinlock_t> g(&vn->lazy.lock);
			WRITE_ONCE(vn->lazy.root.rb_node, nullptr);
			list_splice_init(&vn->lazy.head, &vn->purge_list);
		}

		start = kmin(start, list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start);
		end = kmax(end, list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end);
		__set_bit(i, purge_nodes);
		nr_purge_nodes++;
	}

	if (nr_purge_nodes > 0) {
		// One flush for everything that was unmapped but not yet flushed.
		arch_flush_kernel_range(start, end);

		unsigned long helpers = atomic_long_read(&vmap_lazy_nr) / lazy_max_pages();
		unsigned int nr_purge_helpers = clamp(helpers, 1UL, (unsigned long)nr_purge_nodes) - 1;
		unsigned int i;

		for_each_set_bit(i, purge_nodes, nr_vmap_nodes) {
			struct vmap_node *vn = &vmap_nodes[i];

			if (nr_purge_helpers > 0) {
				INIT_WORK(&vn->purge_work, purge_vmap_node);
				queue_work_on(cpu_online(i) ? (int)i : WORK_CPU_UNBOUND, system_wq,
					      &vn->purge_work);
				nr_purge_helpers--;
			} else {
				vn->purge_work.func = nullptr;
				purge_vmap_node(&vn->purge_work);
				nr_purged_areas += vn->nr_purged;
			}
		}

		for_each_set_bit(i, purge_nodes, nr_vmap_nodes) {
			struct vmap_node *vn = &vmap_nodes[i];

			if (!vn->purge_work.func)
				continue;
			flush_work(&vn->purge_work);
			// Without running workers the item is still queued: take it
			// back and do the node here, or its areas would be lost.
			if (work_pending(&vn->purge_work) && cancel_work_sync(&vn->purge_work))
				purge_vmap_node(&vn->purge_work);
			nr_purged_areas += vn->nr_purged;
		}
	}

	return nr_purged_areas > 0;
}

static void drain_vmap_area_work(struct work_struct *work)
{
	MutexGuard g(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, false);
}

extern "C" void reclaim_and_purge_vmap_areas(void)
{
	// Fragmented vmap blocks would be released here first; no vm_map_ram
	// blocks exist yet.
	MutexGuard g(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, true);
}

extern "C" void vm_unmap_aliases(void)
{
	MutexGuard g(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0, false);
}

extern "C" unsigned long vmap_node_shrink_count(void)
{
	unsigned long count = 0;

	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++)
			count += READ_ONCE(vmap_nodes[i].pool[j].len);
	return count ? count : (unsigned long)-2;
}

extern "C" unsigned long vmap_node_shrink_scan(void)
{
	for (unsigned int i = 0; i < nr_vmap_nodes; i++)
		decay_va_pool_node(&vmap_nodes[i], true);
	return (unsigned long)-1;
}

extern "C" int register_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&vmap_notify_list, nb);
}

extern "C" int unregister_vmap_purge_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

// ---------------------------------------------------------------------------
// Allocation, lookup and lazy release

// Makes sure this CPU has a spare descriptor before the free-space lock is
// taken (allocating it may sleep), then takes the lock.
static void preload_this_cpu_lock(gfp_t gfp_mask, int node)
{
	struct vmap_area *va = nullptr;

	if (READ_ONCE(ne_fit_spares_ready) && !this_cpu_read(ne_fit_preload_node))
		va = va_alloc(gfp_mask, node);

	spin_lock(&free_vmap_area_lock);
	if (va) {
		struct vmap_area *none = nullptr;
		if (!__this_cpu_try_cmpxchg(ne_fit_preload_node, &none, va))
			va_free(va);
	}
}

extern "C" struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
					     unsigned long vstart, unsigned long vend, int node,
					     gfp_t gfp_mask, unsigned long va_flags,
					     struct vm_struct *vm)
{
	static DEFINE_RATELIMIT_STATE(alloc_vmap_area_rs, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	struct vmap_area *va = nullptr;
	unsigned long addr = vend;
	unsigned int vn_id;
	bool purged = false;

	if (unlikely(!size || offset_in_page(size) || !is_power_of_2(align)))
		return (struct vmap_area *)ERR_PTR(-EINVAL);
	if (unlikely(!vmap_initialized))
		return (struct vmap_area *)ERR_PTR(-EBUSY);

	gfp_mask &= GFP_RECLAIM_MASK;

retry:
	{
		struct vmap_area *pooled = node_alloc(size, align, vstart, vend, &addr, &vn_id);
		if (pooled) {
			if (va)
				va_free(va);
			va = pooled;
		} else {
			if (!va) {
				va = va_alloc(gfp_mask, node);
				if (unlikely(!va))
					return (struct vmap_area *)ERR_PTR(-ENOMEM);
			}
			preload_this_cpu_lock(gfp_mask, node);
			addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size,
						 align, vstart, vend);
			spin_unlock(&free_vmap_area_lock);
		}
	}

	if (unlikely(addr == vend)) {
		if (!purged) {
			reclaim_and_purge_vmap_areas();
			purged = true;
			goto retry;
		}

		unsigned long freed = 0;
		blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
		if (freed > 0) {
			purged = false;
			goto retry;
		}

		if (!(gfp_mask & __GFP_NOWARN) && __ratelimit(&alloc_vmap_area_rs))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
				size, vstart, vend);
		va_free(va);
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags | vn_id;
	if (vm) {
		vm->addr = (void *)va->va_start;
		vm->size = va_size(va);
		va->vm = vm;
	}

	struct vmap_node *vn = addr_to_node(va->va_start);
	{
		SpinLockGuard<spinlock_t> g(&vn->busy.lock);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}

	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

extern "C" void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	unsigned int vn_id = decode_vn_id(va->flags);

	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;

	long nr_lazy = atomic_long_add_return(va_size(va) >> PAGE_SHIFT, &vmap_lazy_nr);

	// Back to the node whose pool it came from, so the purge can refill it.
	struct vmap_node *vn = is_vn_id_valid(vn_id) ? id_to_node(vn_id) : addr_to_node(va->va_start);
	{
		SpinLockGuard<spinlock_t> g(&vn->lazy.lock);
		insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
	}

	if (unlikely((unsigned long)nr_lazy > nr_lazy_max))
		schedule_work(&drain_vmap_work);
}

static struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

// An address inside an area may lie in another node's zone than the
// area's start: the owning node is tried first, then every other one.
static struct vmap_area *find_busy_area(unsigned long addr, bool unlink)
{
	if (!vmap_initialized)
		return nullptr;

	unsigned int i, j;
	i = j = addr_to_node_id(addr);
	do {
		struct vmap_node *vn = &vmap_nodes[i];
		SpinLockGuard<spinlock_t> g(&vn->busy.lock);
		struct vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
		if (va) {
			if (unlink)
				unlink_va(va, &vn->busy.root);
			return va;
		}
	} while ((i = (i + 1) % nr_vmap_nodes) != j);

	return nullptr;
}

extern "C" struct vmap_area *find_vmap_area(unsigned long addr)
{
	return find_busy_area(addr, false);
}

extern "C" struct vmap_area *find_unlink_vmap_area(unsigned long addr)
{
	return find_busy_area(addr, true);
}

// The lowest busy area of one tree that ends above addr.
static struct vmap_area *__find_vmap_area_exceed_addr(unsigned long addr, struct rb_root *root)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = root->rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
		if (tmp->va_end > addr) {
			va = tmp;
			if (tmp->va_start <= addr)
				break;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	return va;
}

extern "C" struct vmap_node *find_vmap_area_exceed_addr_lock(unsigned long addr,
							     struct vmap_area **va)
{
	if (!vmap_initialized) {
		*va = nullptr;
		return nullptr;
	}

	for (;;) {
		unsigned long va_start_lowest = 0;
		*va = nullptr;

		for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
			struct vmap_node *vn = &vmap_nodes[i];
			SpinLockGuard<spinlock_t> g(&vn->busy.lock);
			struct vmap_area *found = __find_vmap_area_exceed_addr(addr, &vn->busy.root);
			if (found && (!va_start_lowest || found->va_start < va_start_lowest))
				va_start_lowest = found->va_start;
		}
		if (!va_start_lowest)
			return nullptr;

		// Look it up again with its node locked: it may have gone meanwhile.
		struct vmap_node *vn = addr_to_node(va_start_lowest);
		spin_lock(&vn->busy.lock);
		*va = __find_vmap_area(va_start_lowest, &vn->busy.root);
		if (*va)
			return vn;
		spin_unlock(&vn->busy.lock);
	}
}

// ---------------------------------------------------------------------------
// Congruent areas for per-CPU chunks

// The free area that contains addr, or else the nearest one below it.
static struct vmap_area *pvm_find_va_enclose_addr(unsigned long addr)
{
	struct vmap_area *va = nullptr;
	struct rb_node *n = free_vmap_area_root.rb_node;

	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
		if (tmp->va_start <= addr) {
			va = tmp;
			if (tmp->va_end >= addr)
				break;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return va;
}

// Walking down from *va, the highest aligned end of a free area that still
// leaves room below it; 0 (and *va NULL) when there is none.
static unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align)
{
	unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);

	for (struct vmap_area *cur = *va; cur;) {
		unsigned long addr = cur->va_end & ~(align - 1);
		if (addr > vmalloc_end)
			addr = vmalloc_end;
		if (cur->va_start < addr) {
			*va = cur;
			return addr;
		}
		cur = cur->list.prev == &free_vmap_area_list
			      ? nullptr
			      : list_entry(cur->list.prev, struct vmap_area, list);
	}
	*va = nullptr;
	return 0;
}

static struct vmap_area *va_prev(struct vmap_area *va)
{
	struct rb_node *prev = rb_prev(&va->rb_node);
	return prev ? rb_entry(prev, struct vmap_area, rb_node) : nullptr;
}

extern "C" struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
						int nr_vms, size_t align)
{
	const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	struct vmap_area **vas, *va;
	struct vm_struct **vms;
	int area, area2, last_area, term_area;
	unsigned long base, start, size, end, last_end;
	bool purged = false;
	// Held from the search to the clipping; dropped to purge and retry.
	SpinLockGuard<spinlock_t> free_lock;

	BUG_ON(offset_in_page(align) || !is_power_of_2(align));
	for (last_area = 0, area = 0; area < nr_vms; area++) {
		start = offsets[area];
		end = start + sizes[area];
		BUG_ON(offsets[area] & (align - 1));
		BUG_ON(sizes[area] & (align - 1));
		if (start > offsets[last_area])
			last_area = area;
		for (area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	last_end = offsets[last_area] + sizes[last_area];

	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	vms = static_cast<struct vm_struct **>(kcalloc(nr_vms, sizeof(vms[0]), GFP_KERNEL));
	vas = static_cast<struct vmap_area **>(kcalloc(nr_vms, sizeof(vas[0]), GFP_KERNEL));
	if (!vas || !vms)
		goto err_free2;
	for (area = 0; area < nr_vms; area++) {
		vas[area] = static_cast<struct vmap_area *>(
			kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
		vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}

retry:
	free_lock.lock(&free_vmap_area_lock);

	// One base for all areas, searched from the top down: the last area
	// sets the first candidate, then every area in turn must fit at the
	// same base, and a misfit lowers the base and restarts the round.
	area = term_area = last_area;
	start = offsets[area];
	end = start + sizes[area];
	va = pvm_find_va_enclose_addr(vmalloc_end);
	base = pvm_determine_end_from_reverse(&va, align) - end;

	for (;;) {
		if (base + last_end < vmalloc_start + last_end)
			goto overflow;
		if (unlikely(!va))
			goto overflow;
		if (base + end > va->va_end) {
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}
		if (base + start < va->va_start) {
			va = va_prev(va);
			base = pvm_determine_end_from_reverse(&va, align) - end;
			term_area = area;
			continue;
		}
		area = (area + nr_vms - 1) % nr_vms;
		if (area == term_area)
			break;
		start = offsets[area];
		end = start + sizes[area];
		va = pvm_find_va_enclose_addr(base + end);
	}

	for (area = 0; area < nr_vms; area++) {
		start = base + offsets[area];
		size = sizes[area];
		va = pvm_find_va_enclose_addr(start);
		if (WARN_ON_ONCE(!va))
			goto recovery;
		if (WARN_ON_ONCE(!va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start, size)))
			goto recovery;
		vas[area]->va_start = start;
		vas[area]->va_end = start + size;
	}
	free_lock.unlock();

	for (area = 0; area < nr_vms; area++) {
		struct vmap_node *vn = addr_to_node(vas[area]->va_start);
		struct vm_struct *vm = vms[area];
		SpinLockGuard<spinlock_t> g(&vn->busy.lock);
		insert_vmap_area(vas[area], &vn->busy.root, &vn->busy.head);
		vm->flags = VM_VMALLOC;
		vm->addr = (void *)vas[area]->va_start;
		vm->size = va_size(vas[area]);
		vm->requested_size = vm->size;
		vm->caller = (const void *)pcpu_get_vm_areas;
		vas[area]->vm = vm;
	}
	kfree(vas);
	return vms;

recovery:
	// The areas clipped so far go back; none is in a busy tree yet.
	while (area--) {
		merge_or_add_vmap_area_augment(vas[area], &free_vmap_area_root, &free_vmap_area_list);
		vas[area] = nullptr;
	}
overflow:
	free_lock.unlock();
	if (!purged) {
		reclaim_and_purge_vmap_areas();
		purged = true;
		for (area = 0; area < nr_vms; area++) {
			if (vas[area])
				continue;
			vas[area] = static_cast<struct vmap_area *>(
				kmem_cache_zalloc(vmap_area_cachep, GFP_KERNEL));
			if (!vas[area])
				goto err_free;
		}
		goto retry;
	}

err_free:
	for (area = 0; area < nr_vms; area++) {
		if (vas[area])
			va_free(vas[area]);
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

extern "C" void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++)
		free_vm_area(vms[i]);
	kfree(vms);
}

// ---------------------------------------------------------------------------
// Early areas and start-up

extern "C" void vm_area_add_early(struct vm_struct *vm)
{
	struct vm_struct *tmp, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

extern "C" void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = ALIGN(VMALLOC_START, align);
	struct vm_struct *cur, **p;

	BUG_ON(vmap_initialized);
	for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
		unsigned long cur_start = (unsigned long)cur->addr;
		unsigned long cur_end = cur_start + cur->size;

		// Areas added below the range do not bound the search.
		if (cur_end <= addr)
			continue;
		if (cur_start >= addr && cur_start - addr >= vm->size)
			break;
		addr = ALIGN(cur_end, align);
	}

	BUG_ON(addr < VMALLOC_START || vm->size - 1 > VMALLOC_END - addr);
	vm->addr = (void *)addr;
	vm->next = *p;
	*p = vm;
}

static void vmap_init_nodes(void)
{
	unsigned int n = clamp(num_possible_cpus(), 1U, MAX_VMAP_NODES);

	if (n > 1) {
		auto *vn = static_cast<struct vmap_node *>(
			kmalloc_array(n, sizeof(struct vmap_node), GFP_NOWAIT));
		if (vn) {
			vmap_zone_size = (1 << 4) * PAGE_SIZE;
			nr_vmap_nodes = n;
			vmap_nodes = vn;
		} else {
			pr_err("Failed to allocate an array. Disable a node layer\n");
		}
	}
	if (!vmap_nodes)
		vmap_nodes = &single;

	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];

		vn->busy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->busy.head);
		spin_lock_init(&vn->busy.lock);
		vn->lazy.root = RB_ROOT;
		INIT_LIST_HEAD(&vn->lazy.head);
		spin_lock_init(&vn->lazy.lock);
		for (unsigned int j = 0; j < MAX_VA_SIZE_PAGES; j++) {
			INIT_LIST_HEAD(&vn->pool[j].head);
			WRITE_ONCE(vn->pool[j].len, 0);
		}
		spin_lock_init(&vn->pool_lock);
		vn->skip_populate = false;
		INIT_LIST_HEAD(&vn->purge_list);
		INIT_WORK(&vn->purge_work, purge_vmap_node);
		vn->nr_purged = 0;
	}
}

// The free space is everything from 1 to ULONG_MAX but the early areas;
// searches clip it to the range they are given.
static void vmap_init_free_space(void)
{
	unsigned long vmap_start = 1;
	const unsigned long vmap_end = ULONG_MAX;

	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		unsigned long busy_start = (unsigned long)busy->addr;
		if (busy_start > vmap_start) {
			struct vmap_area *free = static_cast<struct vmap_area *>(
				kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = busy_start;
				insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
							 &free_vmap_area_list);
			}
		}
		vmap_start = busy_start + busy->size;
	}

	if (vmap_end > vmap_start) {
		struct vmap_area *free =
			static_cast<struct vmap_area *>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = vmap_end;
			insert_vmap_area_augment(free, nullptr, &free_vmap_area_root,
						 &free_vmap_area_list);
		}
	}
}

extern "C" void vmalloc_init(void)
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 0, SLAB_PANIC,
					     nullptr);

	// Until now a split simply allocated without sleeping.
	WRITE_ONCE(ne_fit_spares_ready, true);
	vfree_deferred_init();
	vmap_init_nodes();

	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = static_cast<struct vmap_area *>(
			kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
		if (WARN_ON_ONCE(!va))
			continue;
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		struct vmap_node *vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}

	vmap_init_free_space();
	vmap_initialized = true;
	// The "vmap-node" shrinker (vmap_node_shrink_count/scan) is registered
	// once the shrinker facility exists.
}
