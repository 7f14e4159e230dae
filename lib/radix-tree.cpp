// The radix-tree interface over the XArray's structures, the per-CPU node
// reserve behind preloading, and the node cache both interfaces share.
//
// Callers serialise writers; readers run under the RCU read lock. Every
// slot or head that a reader may follow is published with a release store,
// and nodes are freed only after a grace period.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/find.h>
#include <kavro/gfp.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/radix-tree.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>

namespace {

struct kmem_cache *radix_tree_node_cachep;

// One reserve per CPU, used by the running CPU with preemption off.
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

inline struct radix_tree_preload *this_cpu_preload()
{
	return this_cpu_ptr(&radix_tree_preloads);
}

inline bool in_interrupt_context()
{
	return preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK);
}

inline struct xa_node *entry_to_node(const void *ptr)
{
	return (struct xa_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}

inline void *node_to_entry(const void *ptr)
{
	return (void *)((unsigned long)ptr | RADIX_TREE_INTERNAL_NODE);
}

inline bool is_idr(const struct radix_tree_root *root)
{
	return !!(root->xa_flags & ROOT_IS_IDR);
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root)
{
	return root->xa_flags & RADIX_TREE_GFP_MASK;
}

inline void tag_set(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->tags[tag]);
}

inline void tag_clear(struct xa_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->tags[tag]);
}

inline bool tag_get(const struct xa_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->tags[tag]);
}

inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags |= (gfp_t)(1U << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
	root->xa_flags &= (gfp_t) ~(1U << (tag + ROOT_TAG_SHIFT));
}

inline void root_tag_clear_all(struct radix_tree_root *root)
{
	root->xa_flags &= (gfp_t)((1U << ROOT_TAG_SHIFT) - 1);
}

inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
	return !!(root->xa_flags & (gfp_t)(1U << (tag + ROOT_TAG_SHIFT)));
}

inline unsigned int root_tags_get(const struct radix_tree_root *root)
{
	return root->xa_flags >> ROOT_TAG_SHIFT;
}

inline bool node_tag_get(const struct radix_tree_root *root, const struct xa_node *node,
			 unsigned int tag, unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

inline bool any_tag_set(const struct xa_node *node, unsigned int tag)
{
	for (unsigned int idx = 0; idx < RADIX_TREE_TAG_LONGS; idx++)
		if (node->tags[tag][idx])
			return true;
	return false;
}

inline void all_tag_set(struct xa_node *node, unsigned int tag)
{
	bitmap_fill(node->tags[tag], RADIX_TREE_MAP_SIZE);
}

inline unsigned long find_next_tag(const struct xa_node *node, unsigned int tag,
				   unsigned long offset)
{
	return find_next_bit(node->tags[tag], RADIX_TREE_MAP_SIZE, offset);
}

inline unsigned int iter_offset(const struct radix_tree_iter *iter)
{
	return iter->index & RADIX_TREE_MAP_MASK;
}

inline unsigned long shift_maxindex(unsigned int shift)
{
	return (RADIX_TREE_MAP_SIZE << shift) - 1;
}

inline unsigned long node_maxindex(const struct xa_node *node)
{
	return shift_maxindex(node->shift);
}

// First index of the slot at offset in node, on the path of index.
inline unsigned long next_index(unsigned long index, const struct xa_node *node,
				unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}

inline unsigned int get_slot_offset(const struct xa_node *parent, void **slot)
{
	return parent ? (unsigned int)(slot - parent->slots) : 0;
}

// Reads the head; returns the shift one above the top node (0 for none)
// and the largest index the tree covers.
unsigned int radix_tree_load_root(const struct radix_tree_root *root, struct xa_node **nodep,
				  unsigned long *maxindex)
{
	struct xa_node *node = (struct xa_node *)rcu_dereference(root->xa_head);

	*nodep = node;
	if (likely(radix_tree_is_internal_node(node))) {
		node = entry_to_node(node);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

// Moves to the slot of index in parent; a sibling entry stands for its
// canonical slot.
unsigned int radix_tree_descend(const struct xa_node *parent, struct xa_node **nodep,
				unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	void *entry = rcu_dereference(parent->slots[offset]);

	if (xa_is_sibling(entry)) {
		offset = (unsigned int)xa_to_sibling(entry);
		entry = rcu_dereference(parent->slots[offset]);
	}
	*nodep = (struct xa_node *)entry;
	return offset;
}

void set_iter_tags(struct radix_tree_iter *iter, const struct xa_node *node, unsigned int offset,
		   unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	iter->tags = node->tags[tag][0] >> offset;
}

struct xa_node *cache_alloc(gfp_t gfp)
{
	struct xa_node *node;

	if (radix_tree_node_cachep)
		return (struct xa_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	// Before the cache exists the general allocator stands in; the node
	// must still look as the constructor leaves it.
	node = (struct xa_node *)kzalloc(sizeof(*node), gfp);
	if (node)
		INIT_LIST_HEAD(&node->private_list);
	return node;
}

void cache_free(struct xa_node *node)
{
	if (radix_tree_node_cachep)
		kmem_cache_free(radix_tree_node_cachep, node);
	else
		kfree(node);
}

struct xa_node *radix_tree_node_alloc(gfp_t gfp_mask, struct xa_node *parent,
				      struct radix_tree_root *root, unsigned int shift,
				      unsigned int offset, unsigned int count,
				      unsigned int nr_values)
{
	struct xa_node *ret = nullptr;

	// A caller that cannot sleep may have preloaded: try the cache
	// quietly first, then this CPU's reserve. Interrupt context never
	// preloads and must not drain a reserve that a preempted writer of
	// this CPU is counting on.
	if (!gfpflags_allow_blocking(gfp_mask) && !in_interrupt_context()) {
		ret = cache_alloc(gfp_mask | __GFP_NOWARN);
		if (!ret) {
			preempt_disable();
			struct radix_tree_preload *rtp = this_cpu_preload();
			if (rtp->nr) {
				ret = rtp->nodes;
				rtp->nodes = ret->parent;
				rtp->nr--;
			}
			preempt_enable();
		}
	} else {
		ret = cache_alloc(gfp_mask);
	}
	if (ret) {
		ret->shift = (unsigned char)shift;
		ret->offset = (unsigned char)offset;
		ret->count = (unsigned char)count;
		ret->nr_values = (unsigned char)nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

void radix_tree_node_free(struct xa_node *node)
{
	// private_list shares its words with the RCU head: a user's list
	// still linked here would be corrupted by the free.
	WARN_ON_ONCE(!list_empty(&node->private_list));
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

int radix_tree_extend(struct radix_tree_root *root, gfp_t gfp, unsigned long index,
		      unsigned int shift)
{
	void *entry;
	unsigned int maxshift;
	unsigned int tag;

	maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	entry = rcu_dereference(root->xa_head);
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct xa_node *node =
			radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);

		if (!node)
			return -ENOMEM;
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			// The old tree was full: only its own slot is not free.
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}

		if (radix_tree_is_internal_node(entry))
			entry_to_node(entry)->parent = node;
		else if (xa_is_value(entry))
			node->nr_values = 1;
		// The old head is reachable from the new node before the node
		// is published.
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// While the top node has a single child in slot 0, make that child the
// head. Returns whether any node was freed.
bool radix_tree_shrink(struct radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		struct xa_node *node = (struct xa_node *)rcu_dereference(root->xa_head);
		struct xa_node *child;

		if (!radix_tree_is_internal_node(node))
			break;
		node = entry_to_node(node);
		if (node->count != 1)
			break;
		child = (struct xa_node *)rcu_dereference(node->slots[0]);
		if (!child)
			break;
		// An IDR keeps index 0 in a leaf: the head stays a node or NULL.
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			entry_to_node(child)->parent = nullptr;
		rcu_assign_pointer(root->xa_head, (void *)child);
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		// A reader that already reached this node finds the retry
		// entry where the item was and starts again from the head,
		// where the item now is.
		node->count = 0;
		if (!radix_tree_is_internal_node(child))
			WRITE_ONCE(node->slots[0], RADIX_TREE_RETRY);

		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

// Frees node and every ancestor that became empty, shrinking the tree at
// the first one that still holds something.
bool delete_node(struct radix_tree_root *root, struct xa_node *node)
{
	bool deleted = false;

	do {
		struct xa_node *parent;

		if (node->count) {
			if (node_to_entry(node) == rcu_dereference(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		parent = node->parent;
		if (parent) {
			WRITE_ONCE(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			// The tree is empty now; an IDR's free bit stays set.
			if (!is_idr(root))
				root_tag_clear_all(root);
			WRITE_ONCE(root->xa_head, nullptr);
		}
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}

// Builds the path to index. On success *nodep is the leaf (NULL for the
// head) and *slotp the slot for the item.
int __radix_tree_create(struct radix_tree_root *root, unsigned long index,
			struct xa_node **nodep, void ***slotp)
{
	struct xa_node *node = nullptr, *child;
	void **slot = (void **)&root->xa_head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);

	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);

		if (error < 0)
			goto nomem;
		shift = (unsigned int)error;
		child = (struct xa_node *)rcu_dereference(root->xa_head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				goto nomem;
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;

nomem:
	// Do not leave an empty partial path (or a pointless extension)
	// behind: nothing would ever free it.
	if (node && !node->count)
		delete_node(root, node);
	else if (radix_tree_is_internal_node(rcu_dereference(root->xa_head)))
		radix_tree_shrink(root);
	return -ENOMEM;
}

void replace_slot(void **slot, void *item, struct xa_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = (unsigned char)(node->count + count);
		node->nr_values = (unsigned char)(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

// How the number of occupied slots changes when old becomes item. In an
// IDR a slot whose free tag is clear is allocated, whatever it holds.
int calculate_count(const struct radix_tree_root *root, const struct xa_node *node,
		    void **slot, void *item, void *old)
{
	if (is_idr(root)) {
		unsigned int offset = get_slot_offset(node, slot);
		bool free = node_tag_get(root, node, IDR_FREE, offset);

		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void node_tag_clear(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
		    unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

void node_tag_set(struct radix_tree_root *root, struct xa_node *node, unsigned int tag,
		  unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

bool __radix_tree_delete(struct radix_tree_root *root, struct xa_node *node, void **slot)
{
	void *old = rcu_dereference(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = get_slot_offset(node, slot);
	unsigned int tag;

	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE, offset);
	else
		for (tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);

	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

// Frees a whole tree, depth first. The nodes stay readable until a grace
// period has passed.
void radix_tree_free_nodes(struct xa_node *top)
{
	unsigned int offset = 0;
	struct xa_node *node = top;

	for (;;) {
		void *entry = node->slots[offset];

		if (node->shift && radix_tree_is_internal_node(entry)) {
			node = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct xa_node *old = node;

			offset = node->offset + 1U;
			node = node->parent;
			radix_tree_node_free(old);
			if (old == top)
				return;
		}
	}
}

void radix_tree_node_ctor(void *arg)
{
	struct xa_node *node = (struct xa_node *)arg;

	__builtin_memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

} // namespace

extern "C" {

struct xa_node *xa_node_cache_alloc(gfp_t gfp, struct list_lru *lru)
{
	(void)lru;
	return cache_alloc(gfp);
}

void radix_tree_node_rcu_free(struct rcu_head *head)
{
	struct xa_node *node = container_of(head, struct xa_node, rcu_head);

	// Freeing a subtree can leave entries behind, and the tags must not
	// survive either. The header goes too, so that every node leaves the
	// cache exactly as the constructor made it, whoever allocates it.
	radix_tree_node_ctor(node);
	cache_free(node);
}

int __radix_tree_preload(gfp_t gfp_mask, unsigned int nr)
{
	struct radix_tree_preload *rtp;
	struct xa_node *node;

	// Reserve nodes serve whichever tree takes them; none is charged.
	gfp_mask &= ~__GFP_ACCOUNT;

	preempt_disable();
	rtp = this_cpu_preload();
	while (rtp->nr < nr) {
		preempt_enable();
		node = cache_alloc(gfp_mask);
		if (node == nullptr)
			return -ENOMEM;
		preempt_disable();
		// We may have moved to another CPU while allocating.
		rtp = this_cpu_preload();
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			cache_free(node);
		}
	}
	return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp_mask));
	return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
	if (gfpflags_allow_blocking(gfp_mask))
		return __radix_tree_preload(gfp_mask, RADIX_TREE_PRELOAD_SIZE);
	preempt_disable();
	return 0;
}

void idr_preload(gfp_t gfp_mask)
{
	if (__radix_tree_preload(gfp_mask, IDR_PRELOAD_SIZE))
		preempt_disable();
}

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node;
	void **slot;
	int error;

	if (WARN_ON_ONCE(radix_tree_is_internal_node(item)))
		return -EINVAL;

	error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;

	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = get_slot_offset(node, slot);

		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		WARN_ON_ONCE(tag_get(node, 0, offset) || tag_get(node, 1, offset) ||
			     tag_get(node, 2, offset));
	} else {
		WARN_ON_ONCE(root_tags_get(root) & ((1U << RADIX_TREE_MAX_TAGS) - 1));
	}
	return 0;
}

void *__radix_tree_lookup(const struct radix_tree_root *root, unsigned long index,
			  struct xa_node **nodep, void ***slotp)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;
	void **slot;

restart:
	parent = nullptr;
	slot = (void **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		if ((void *)node == RADIX_TREE_RETRY)
			goto restart;
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const struct radix_tree_root *root, unsigned long index)
{
	void **slot;

	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const struct radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void __radix_tree_replace(struct radix_tree_root *root, struct xa_node *node, void **slot,
			  void *item)
{
	void *old = rcu_dereference(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	// Without the node the counts cannot be kept: only the head slot,
	// which has none, may change between empty and occupied that way.
	WARN_ON_ONCE(!node && (slot != (void **)&root->xa_head) && (count || values));
	replace_slot(slot, item, node, count, values);

	if (!node)
		return;
	delete_node(root, node);
}

void radix_tree_replace_slot(struct radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			     void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;

	if (WARN_ON_ONCE(tag >= RADIX_TREE_MAX_TAGS))
		return nullptr;
	// Tagging an absent item would leave a path of tags leading nowhere.
	if (WARN_ON_ONCE(!__radix_tree_lookup(root, index, nullptr, nullptr)))
		return nullptr;

	radix_tree_load_root(root, &node, &maxindex);
	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}

	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent = nullptr;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}

	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

void radix_tree_iter_tag_clear(struct radix_tree_root *root, const struct radix_tree_iter *iter,
			       unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter_offset(iter));
}

int radix_tree_tag_get(const struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xa_node *node, *parent;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		unsigned int offset;

		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if ((void *)node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

int radix_tree_tagged(const struct radix_tree_root *root, unsigned int tag)
{
	return root_tag_get(root, tag);
}

void **radix_tree_next_chunk(const struct radix_tree_root *root, struct radix_tree_iter *iter,
			     unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct xa_node *node, *child;
	unsigned long index, maxindex;
	unsigned int offset;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	// next_index 0 with index not 0: the last chunk ended at ULONG_MAX.
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		// The single item in the head is a chunk of one slot.
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void **)&root->xa_head;
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;

			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = (unsigned int)find_next_tag(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE) {
					void *slot = rcu_dereference(node->slots[offset]);

					if (slot)
						break;
				}
			}
			index &= ~node_maxindex(node);
			index += (unsigned long)offset << node->shift;
			// Overflow after ULONG_MAX.
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = (struct xa_node *)rcu_dereference(node->slots[offset]);
		}

		if (!child)
			goto restart;
		if ((void *)child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | offset;
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;

	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);

	return node->slots + offset;
}

void **radix_tree_iter_resume(void **slot, struct radix_tree_iter *iter)
{
	// The index itself is kept: at ULONG_MAX the next lookup then sees
	// the wrap and ends instead of starting over at 0.
	iter->next_index = iter->index + 1;
	iter->tags = 0;
	return nullptr;
}

unsigned int radix_tree_gang_lookup(const struct radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_slot(slot, root, &iter, first_index) {
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const struct radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const struct radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag)
{
	struct radix_tree_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

void radix_tree_iter_delete(struct radix_tree_root *root, struct radix_tree_iter *iter,
			    void **slot)
{
	// With its node gone the rest of the chunk is stale: move on.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
	struct xa_node *node = nullptr;
	void **slot = nullptr;
	void *entry;

	entry = __radix_tree_lookup(root, index, &node, &slot);
	if (!slot)
		return nullptr;
	// An empty slot is still deletable in an IDR while it is allocated.
	if (!entry && (!is_idr(root) ||
		       node_tag_get(root, node, IDR_FREE, get_slot_offset(node, slot))))
		return nullptr;

	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void **idr_get_free(struct radix_tree_root *root, struct radix_tree_iter *iter, gfp_t gfp,
		    unsigned long max)
{
	struct xa_node *node = nullptr, *child;
	void **slot = (void **)&root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	if (!radix_tree_tagged(root, IDR_FREE))
		start = max(start, maxindex + 1);
	if (start > max)
		return (void **)ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);

		if (error < 0)
			return (void **)ERR_PTR(error);
		shift = (unsigned int)error;
		child = (struct xa_node *)rcu_dereference(root->xa_head);
	}
	// Identifier 0 lives in a leaf too, never in the head.
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return (void **)ERR_PTR(-ENOMEM);
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = (unsigned int)find_next_tag(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return (void **)ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1U;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			child = (struct xa_node *)rcu_dereference(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min(max, (start | node_maxindex(node)));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void idr_destroy(struct idr *idr)
{
	struct xa_node *node = (struct xa_node *)rcu_dereference(idr->idr_rt.xa_head);

	if (radix_tree_is_internal_node(node))
		radix_tree_free_nodes(entry_to_node(node));
	WRITE_ONCE(idr->idr_rt.xa_head, nullptr);
	root_tag_set(&idr->idr_rt, IDR_FREE);
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	struct radix_tree_preload *rtp;
	struct xa_node *node;

	if (cpu >= nr_cpu_ids)
		return 0;
	rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	while (rtp->nr) {
		node = rtp->nodes;
		rtp->nodes = node->parent;
		// The chain used the parent field; the cache wants it clean.
		node->parent = nullptr;
		cache_free(node);
		rtp->nr--;
	}
	return 0;
}

void radix_tree_init(void)
{
	static_assert(RADIX_TREE_MAX_TAGS + ROOT_TAG_SHIFT <= 32, "root tags fit in the flags");
	static_assert(ROOT_IS_IDR == XA_FLAGS_TRACK_FREE, "an IDR root tracks free slots");
	static_assert(XA_CHUNK_SIZE == BITS_PER_LONG, "one tag word per node");

	radix_tree_node_cachep = kmem_cache_create(
		"radix_tree_node", sizeof(struct xa_node), 0,
		SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
	// The teardown hook ("lib/radix:dead") is radix_tree_cpu_dead(); it is
	// registered by the CPU-hotplug core, which owns the state table.
}

} // extern "C"
