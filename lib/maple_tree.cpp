// The maple tree: node format, readers, writers, gap search, duplication.
//
// A write walks once to its leaf and is classified by what it does there.
// Stores that stay within a leaf change it in place where no reader can be
// hurt (one slot, or one slot and one pivot; outside RCU mode also appends
// and whole-leaf rewrites); in RCU mode a rewritten leaf is a new node
// swapped in with one pointer store. Splits, merges with a sibling and
// stores that cross node boundaries assemble the leaf's data with the
// write applied in an oversize scratch node (the big node) and spread it
// over new nodes level by level upwards: a split pushes into a sibling
// with room or makes two nodes per level, a short leaf takes in a
// neighbour, a spanning store joins its two ends. The new subtree is
// published with one pointer store; then the old nodes it reuses are
// adopted and the ones it replaces are marked dead and freed (after a
// grace period in RCU mode). One writer runs at a time under the tree's
// lock.
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/maple_tree.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>

namespace {

constexpr unsigned char mt_slots[] = {MAPLE_NODE_SLOTS, MAPLE_RANGE64_SLOTS,
				      MAPLE_RANGE64_SLOTS, MAPLE_ARANGE64_SLOTS};
constexpr unsigned char mt_pivots[] = {0, MAPLE_RANGE64_SLOTS - 1, MAPLE_RANGE64_SLOTS - 1,
				       MAPLE_ARANGE64_SLOTS - 1};
constexpr unsigned char mt_min_slots[] = {MAPLE_NODE_SLOTS / 2, MAPLE_RANGE64_SLOTS / 2 - 2,
					  MAPLE_RANGE64_SLOTS / 2 - 2,
					  MAPLE_ARANGE64_SLOTS / 2 - 1};

constexpr unsigned long MA_ROOT_PARENT = 1;
constexpr unsigned long MAPLE_PARENT_RANGE64 = 0x06;
constexpr unsigned long MAPLE_ENODE_NULL = 0x04;
constexpr unsigned long MAPLE_ROOT_NODE = 0x02;
constexpr int MT_PATH_MAX = 24;
// The big node: two nodes' worth of slots and the pointer to a third, and
// the gaps of two allocation-range nodes and one more.
constexpr int MAPLE_BIG_NODE_SLOTS = MAPLE_RANGE64_SLOTS * 2 + 2;
constexpr int MAPLE_BIG_NODE_GAPS = MAPLE_ARANGE64_SLOTS * 2 + 1;

inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	return (struct maple_node *)((unsigned long)entry & ~MAPLE_NODE_MASK);
}

inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	return (enum maple_type)(((unsigned long)entry >> 3) & 0xF);
}

inline bool ma_is_leaf(enum maple_type type)
{
	return type < maple_range_64;
}

inline bool mte_is_leaf(const struct maple_enode *entry)
{
	return ma_is_leaf(mte_node_type(entry));
}

inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << 3) |
				      MAPLE_ENODE_NULL);
}

inline void *mte_mk_root(const struct maple_enode *node)
{
	return (void *)((unsigned long)node | MAPLE_ROOT_NODE);
}

inline struct maple_enode *mte_safe_root(const void *node)
{
	return (struct maple_enode *)((unsigned long)node & ~MAPLE_ROOT_NODE);
}

inline unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.pivot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.pivot;
	case maple_dense:
		return nullptr;
	}
	return nullptr;
}

inline void **ma_slots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.slot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.slot;
	case maple_dense:
		return node->slot;
	}
	return nullptr;
}

inline enum maple_type mt_internal_type(const struct maple_tree *mt)
{
	return mt_is_alloc(mt) ? maple_arange_64 : maple_range_64;
}

inline bool ma_dead_node(const struct maple_node *node)
{
	struct maple_node *parent;

	smp_rmb();
	parent = (struct maple_node *)((unsigned long)READ_ONCE(node->parent) & ~MAPLE_NODE_MASK);
	return parent == node;
}

inline void mte_set_node_dead(struct maple_node *node)
{
	WRITE_ONCE(node->parent, (struct maple_pnode *)node);
	smp_wmb();
}

inline bool mte_is_root_node(const struct maple_node *node)
{
	return (unsigned long)node->parent & MA_ROOT_PARENT;
}

inline struct maple_node *mte_parent(const struct maple_node *node)
{
	return (struct maple_node *)((unsigned long)node->parent & ~MAPLE_NODE_MASK);
}

inline unsigned int mte_parent_slot(const struct maple_node *node)
{
	unsigned long val = (unsigned long)node->parent;
	if (val & MA_ROOT_PARENT)
		return 0;
	return (val & 0xF8) >> 3;
}

inline void mte_set_parent(struct maple_node *node, struct maple_node *parent, unsigned int slot)
{
	WRITE_ONCE(node->parent, (struct maple_pnode *)((unsigned long)parent | (slot << 3) |
							MAPLE_PARENT_RANGE64));
}

inline void mt_set_height(struct maple_tree *mt, unsigned int height)
{
	unsigned int flags = mt->ma_flags & ~MT_FLAGS_HEIGHT_MASK;
	BUG_ON(height > MAPLE_HEIGHT_MAX);
	mt->ma_flags = flags | (height << MT_FLAGS_HEIGHT_OFFSET);
}

// The offset of the last used slot.
inline unsigned char ma_data_end(struct maple_node *node, enum maple_type type,
				 unsigned long *pivots, unsigned long max)
{
	unsigned char offset;

	if (!pivots)
		return 0;
	if (type == maple_arange_64)
		return node->ma64.meta.end;
	offset = mt_pivots[type] - 1;
	if (likely(!pivots[offset]))
		return node->mr64.meta.end;
	if (likely(pivots[offset] == max))
		return offset;
	return mt_pivots[type];
}

inline unsigned char mas_data_end(struct ma_state *mas)
{
	struct maple_node *node = mte_to_node(mas->node);
	enum maple_type type = mte_node_type(mas->node);
	unsigned char end = ma_data_end(node, type, ma_pivots(node, type), mas->max);

	if (ma_dead_node(node))
		return 0;
	return end;
}

inline void mas_set_err(struct ma_state *mas, long err)
{
	mas->node = (struct maple_enode *)xa_mk_internal((unsigned long)err);
	mas->status = ma_error;
}

inline bool mas_is_active(const struct ma_state *mas)
{
	return mas->status == ma_active;
}

// Every node comes from one cache of 256-byte objects aligned to 256: the
// kind travels in the low byte of every pointer to a node. Code that runs
// without maple_tree_init (host tests of the library alone) carves aligned
// nodes out of the general allocator instead, the block's address kept
// just before the node.
struct kmem_cache *maple_node_cache;

constexpr unsigned long MT_NODE_RAW = 256 + 255 + sizeof(void *);

struct maple_node *mt_node_alloc(gfp_t gfp)
{
	void *raw;
	unsigned long aligned;

	// Not zeroed: a spare node is zeroed when it is taken for use.
	if (likely(maple_node_cache))
		return (struct maple_node *)kmem_cache_alloc(maple_node_cache, gfp & ~__GFP_ZERO);
	raw = kmalloc(MT_NODE_RAW, gfp & ~__GFP_ZERO);
	if (!raw)
		return nullptr;
	aligned = ((unsigned long)raw + sizeof(void *) + 255) & ~255UL;
	((void **)aligned)[-1] = raw;
	return (struct maple_node *)aligned;
}

void mt_node_free(struct maple_node *node)
{
	if (likely(maple_node_cache))
		kmem_cache_free(maple_node_cache, node);
	else
		kfree(((void **)node)[-1]);
}

// Up to count nodes into nodes[]; all of them or none.
size_t mt_node_alloc_bulk(gfp_t gfp, size_t count, void **nodes)
{
	if (likely(maple_node_cache))
		return (size_t)kmem_cache_alloc_bulk(maple_node_cache, gfp & ~__GFP_ZERO, count, nodes);
	for (size_t i = 0; i < count; i++) {
		nodes[i] = mt_node_alloc(gfp);
		if (!nodes[i]) {
			while (i--)
				mt_node_free((struct maple_node *)nodes[i]);
			return 0;
		}
	}
	return count;
}

void mt_node_free_bulk(size_t count, void **nodes)
{
	if (likely(maple_node_cache)) {
		kmem_cache_free_bulk(maple_node_cache, count, nodes);
		return;
	}
	for (size_t i = 0; i < count; i++)
		mt_node_free((struct maple_node *)nodes[i]);
}

// Nodes move to and from the cache this many at a time.
constexpr size_t MT_BULK = 16;

// The cursor's spare nodes: a chain through slot 0 of the alloc layout,
// with the count and any pending request in the head; with none held an
// odd alloc word records the request.
unsigned long mas_allocated(const struct ma_state *mas)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 1))
		return 0;
	return mas->alloc->total;
}

unsigned long mas_alloc_req(const struct ma_state *mas)
{
	if ((unsigned long)mas->alloc & 1)
		return (unsigned long)mas->alloc >> 1;
	if (mas->alloc)
		return mas->alloc->request_count;
	return 0;
}

void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
	if (!mas->alloc || ((unsigned long)mas->alloc & 1)) {
		mas->alloc = count ? (struct maple_alloc *)((count << 1) | 1) : nullptr;
		return;
	}
	mas->alloc->request_count = (unsigned int)count;
}

void mas_push_node(struct ma_state *mas, struct maple_node *node)
{
	unsigned long req = mas_alloc_req(mas);
	unsigned long held = mas_allocated(mas);
	struct maple_alloc *head = &node->alloc;

	// Only the list fields: the node is zeroed when it is taken again.
	head->node_count = 0;
	head->request_count = 0;
	head->slot[0] = held ? mas->alloc : nullptr;
	head->total = held + 1;
	mas->alloc = head;
	mas_set_alloc_req(mas, req > 1 ? req - 1 : 0);
}

struct maple_node *mas_pop_node(struct ma_state *mas)
{
	unsigned long held = mas_allocated(mas);
	unsigned long req = mas_alloc_req(mas);
	struct maple_alloc *head;

	if (WARN_ON(!held))
		return nullptr;
	head = mas->alloc;
	if (held == 1) {
		mas->alloc = nullptr;
	} else {
		mas->alloc = head->slot[0];
		mas->alloc->total = held - 1;
		mas->alloc->request_count = 0;
	}
	if (req)
		mas_set_alloc_req(mas, req + 1);
	__builtin_memset(head, 0, sizeof(struct maple_node));
	return (struct maple_node *)head;
}

// Tops the cursor's spare nodes up to count; on failure the shortfall is
// recorded and the cursor holds -ENOMEM.
void mas_node_count_gfp(struct ma_state *mas, unsigned long count, gfp_t gfp)
{
	void *batch[MT_BULK];

	while (mas_allocated(mas) < count) {
		size_t want = kmin<size_t>(count - mas_allocated(mas), MT_BULK);
		size_t got = mt_node_alloc_bulk(gfp, want, batch);

		if (!got) {
			mas_set_alloc_req(mas, count - mas_allocated(mas));
			mas_set_err(mas, -ENOMEM);
			return;
		}
		for (size_t i = 0; i < got; i++)
			mas_push_node(mas, (struct maple_node *)batch[i]);
	}
	mas_set_alloc_req(mas, 0);
}

// Frees a node that has left the tree: after a grace period in RCU mode
// (readers may still be inside it); otherwise back onto the writer's spare
// list, where the same write may reuse it and mas_destroy frees the rest.
void mas_free_node(struct ma_state *mas, struct maple_node *node)
{
	if (mt_in_rcu(mas->tree)) {
		WARN_ON(!ma_dead_node(node));
		call_rcu(&node->rcu, mt_free_rcu);
	} else {
		mas_push_node(mas, node);
	}
}

// ----- Readers -----

void *mas_start(struct ma_state *mas)
{
	if (likely(mas->status == ma_start)) {
		void *root;

		mas->min = 0;
		mas->max = ULONG_MAX;
retry:
		mas->depth = 0;
		root = rcu_dereference(mas->tree->ma_root);
		if (likely(xa_is_node(root))) {
			mas->depth = 1;
			mas->status = ma_active;
			mas->node = mte_safe_root(root);
			mas->offset = 0;
			if (ma_dead_node(mte_to_node(mas->node)))
				goto retry;
			return nullptr;
		}
		mas->node = nullptr;
		mas->offset = MAPLE_NODE_SLOTS;
		if (!root) {
			mas->status = ma_none;
			return nullptr;
		}
		mas->status = ma_root;
		if (mas->index > 0)
			return nullptr;
		return root;
	}
	return nullptr;
}

void *mtree_range_walk(struct ma_state *mas)
{
	unsigned long *pivots;
	unsigned char offset, end;
	struct maple_node *node;
	struct maple_enode *next, *last;
	enum maple_type type;
	void **slots;
	unsigned long max, min, prev_max, prev_min;

	next = mas->node;
	min = mas->min;
	max = mas->max;
	do {
		last = next;
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		prev_min = min;
		prev_max = max;
		if (pivots[0] >= mas->index) {
			offset = 0;
			max = pivots[0];
			goto next;
		}
		offset = 1;
		while (offset < end) {
			if (pivots[offset] >= mas->index) {
				max = pivots[offset];
				break;
			}
			offset++;
		}
		min = pivots[offset - 1] + 1;
next:
		slots = ma_slots(node, type);
		next = (struct maple_enode *)rcu_dereference(slots[offset]);
		if (unlikely(ma_dead_node(node)))
			goto dead;
		mas->depth++;
	} while (!ma_is_leaf(type));

	mas->end = end;
	mas->offset = offset;
	mas->index = min;
	mas->last = max;
	mas->min = prev_min;
	mas->max = prev_max;
	mas->node = last;
	return (void *)next;
dead:
	mas_reset(mas);
	return nullptr;
}

void *mas_state_walk(struct ma_state *mas)
{
	void *entry = mas_start(mas);

	if (mas->status == ma_none)
		return nullptr;
	if (mas->status == ma_root)
		return entry;
	return mtree_range_walk(mas);
}

void *mtree_lookup_walk(struct ma_state *mas)
{
	unsigned long *pivots;
	unsigned char offset, end;
	struct maple_node *node;
	struct maple_enode *next;
	enum maple_type type;
	void **slots;

	next = mas->node;
	do {
		node = mte_to_node(next);
		type = mte_node_type(next);
		pivots = ma_pivots(node, type);
		end = mt_pivots[type];
		offset = 0;
		do {
			if (pivots[offset] >= mas->index)
				break;
		} while (++offset < end);
		slots = ma_slots(node, type);
		next = (struct maple_enode *)rcu_dereference(slots[offset]);
		if (unlikely(ma_dead_node(node)))
			goto dead;
	} while (!ma_is_leaf(type));
	return (void *)next;
dead:
	mas_reset(mas);
	return nullptr;
}

// Re-walks to index after the cursor's node died under it.
void mas_rewalk(struct ma_state *mas, unsigned long index)
{
	do {
		mas_set(mas, index);
		mas_state_walk(mas);
	} while (mas->status == ma_start);
}

__always_inline void *mas_slot_entry(struct ma_state *mas)
{
	struct maple_node *node = mte_to_node(mas->node);
	void **slots = ma_slots(node, mte_node_type(mas->node));
	return rcu_dereference(slots[mas->offset]);
}

// Moves the cursor from its leaf to the next leaf through parent pointers:
// up while the node is its parent's last child, one slot right, then down
// the first slots. Returns false when that cannot be done safely (a node
// on the way died or was moved, or a bound is implied rather than stored);
// the caller then walks from the root.
bool mas_next_leaf(struct ma_state *mas)
{
	struct maple_node *node = mte_to_node(mas->node);
	enum maple_type ptype = mt_internal_type(mas->tree);
	unsigned char npiv = mt_pivots[ptype];
	unsigned long min = mas->max + 1, max;
	struct maple_enode *enode;
	int levels = 0;

	if (mas->max == ULONG_MAX || ma_dead_node(node))
		return false;
	for (;;) {
		unsigned long pw = (unsigned long)READ_ONCE(node->parent);
		struct maple_node *parent;
		unsigned long *pp;
		unsigned char slot;
		bool next;

		if (pw & MA_ROOT_PARENT)
			return false;
		parent = (struct maple_node *)(pw & ~MAPLE_NODE_MASK);
		slot = (unsigned char)((pw & 0xF8) >> 3);
		pp = ma_pivots(parent, ptype);
		if (slot + 1 >= npiv) {
			// The next slot's bound, if there is one, is implied.
			if (slot + 1 == npiv)
				return false;
			next = false;
		} else if (ptype == maple_arange_64) {
			next = slot < parent->ma64.meta.end;
		} else {
			// Pivots past the data end are 0; a used one never is.
			next = READ_ONCE(pp[slot + 1]) != 0;
		}
		if (next) {
			max = READ_ONCE(pp[slot + 1]);
			enode = (struct maple_enode *)rcu_dereference(ma_slots(parent, ptype)[slot + 1]);
		}
		if (ma_dead_node(parent) || (unsigned long)READ_ONCE(node->parent) != pw)
			return false;
		levels++;
		if (next)
			break;
		node = parent;
	}
	// Down the first slots to the leaf.
	while (--levels > 0) {
		struct maple_node *n = mte_to_node(enode);
		enum maple_type t = mte_node_type(enode);
		unsigned long first = READ_ONCE(ma_pivots(n, t)[0]);
		struct maple_enode *child =
			(struct maple_enode *)rcu_dereference(ma_slots(n, t)[0]);
		if (ma_dead_node(n))
			return false;
		// A single-slot node stores its max as pivot 0 too.
		max = first;
		enode = child;
	}
	struct maple_node *leaf = mte_to_node(enode);
	enum maple_type lt = mte_node_type(enode);
	if (!ma_is_leaf(lt))
		return false;
	unsigned long *lp = ma_pivots(leaf, lt);
	unsigned char end = ma_data_end(leaf, lt, lp, max);
	unsigned long last = end ? READ_ONCE(lp[0]) : max;
	if (ma_dead_node(leaf))
		return false;
	mas->node = enode;
	mas->min = min;
	mas->max = max;
	mas->end = end;
	mas->offset = 0;
	mas->index = min;
	mas->last = last;
	return true;
}

void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	unsigned long save_point = mas->last;
	void *entry;

again:
	if (ma_dead_node(mte_to_node(mas->node))) {
		mas_rewalk(mas, save_point);
		if (!mas_is_active(mas))
			return nullptr;
	}
	for (;;) {
		if (mas->last >= max) {
			mas->status = ma_overflow;
			return nullptr;
		}
		if (mas->offset < mas->end) {
			// Within the leaf: the same steps with the node's
			// arrays and the position held in locals, written
			// back when the scan stops.
			struct maple_node *node = mte_to_node(mas->node);
			enum maple_type type = mte_node_type(mas->node);
			unsigned long *pivots = ma_pivots(node, type);
			void **slots = ma_slots(node, type);
			unsigned char offset = mas->offset, end = mas->end;
			unsigned long last = mas->last, index;
			bool dead;

			do {
				index = last + 1;
				offset++;
				last = offset < end ? pivots[offset] : mas->max;
				entry = rcu_dereference(slots[offset]);
				dead = ma_dead_node(node);
			} while (likely(!dead) && !entry && !empty && last < max && offset < end);
			mas->index = index;
			mas->last = last;
			mas->offset = offset;
			if (unlikely(dead))
				goto again;
			if (entry || empty)
				return entry;
			continue;
		}
		if (!mas_next_leaf(mas)) {
			mas_rewalk(mas, mas->last + 1);
			if (!mas_is_active(mas))
				return nullptr;
		}
		entry = mas_slot_entry(mas);
		if (unlikely(ma_dead_node(mte_to_node(mas->node))))
			goto again;
		if (entry || empty)
			return entry;
	}
}

void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	unsigned long save_point = mas->index;
	void *entry;

again:
	if (ma_dead_node(mte_to_node(mas->node))) {
		mas_rewalk(mas, save_point);
		if (!mas_is_active(mas))
			return nullptr;
	}
	for (;;) {
		if (mas->index <= min) {
			mas->status = ma_underflow;
			return nullptr;
		}
		if (mas->offset > 0) {
			struct maple_node *node = mte_to_node(mas->node);
			unsigned long *pivots = ma_pivots(node, mte_node_type(mas->node));

			mas->offset--;
			mas->last = mas->index - 1;
			mas->index = mas->offset ? pivots[mas->offset - 1] + 1 : mas->min;
		} else {
			mas_rewalk(mas, mas->index - 1);
			if (!mas_is_active(mas))
				return nullptr;
		}
		entry = mas_slot_entry(mas);
		if (unlikely(ma_dead_node(mte_to_node(mas->node))))
			goto again;
		if (entry || empty)
			return entry;
	}
}

// Returns true when *entry is the answer and the search must not continue.
bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	bool was_none = mas->status == ma_none;

	if (unlikely(mas->last >= max)) {
		mas->status = ma_overflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		fallthrough;
	case ma_start:
		mas_walk(mas);
		break;
	case ma_overflow:
		mas->status = ma_active;
		break;
	case ma_underflow:
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (likely(mas_is_active(mas)))
		return false;

	if (mas->status == ma_root) {
		if (was_none && mas->index == 0) {
			mas->index = mas->last = 0;
			return true;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return true;
	}
	if (mas->status == ma_none)
		return true;
	return false;
}

bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	if (unlikely(mas->index <= min)) {
		mas->status = ma_underflow;
		return true;
	}

	switch (mas->status) {
	case ma_active:
		return false;
	case ma_start:
		break;
	case ma_none:
	case ma_pause:
		mas->status = ma_start;
		break;
	case ma_underflow:
		mas->status = ma_active;
		return false;
	case ma_overflow:
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas->status == ma_start)
		mas_walk(mas);

	if (unlikely(mas->status == ma_root)) {
		if (mas->index == 0) {
			mas->status = ma_none;
			return true;
		}
		mas->index = mas->last = 0;
		*entry = rcu_dereference(mas->tree->ma_root);
		return true;
	}
	if (mas->status == ma_none) {
		if (mas->index) {
			mas->index = mas->last = 0;
			mas->status = ma_root;
			*entry = rcu_dereference(mas->tree->ma_root);
			return true;
		}
		return true;
	}
	return false;
}

bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	switch (mas->status) {
	case ma_active:
		if (mas->last < max)
			return false;
		return true;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = ++mas->last;
		mas->status = ma_start;
		break;
	case ma_none:
		if (unlikely(mas->last >= max))
			return true;
		mas->index = mas->last;
		mas->status = ma_start;
		break;
	case ma_underflow:
		if (mas->index >= max) {
			mas->status = ma_overflow;
			return true;
		}
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_overflow:
		if (unlikely(mas->last >= max))
			return true;
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas->status == ma_start) {
		if (mas->index > max)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}

	if (unlikely(mas->status == ma_root)) {
		mas->status = ma_none;
		mas->index = 1;
		mas->last = ULONG_MAX;
		return true;
	}
	if (unlikely(mas->status == ma_none))
		return true;
	if (mas->index == max)
		return true;
	return false;
}

bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	switch (mas->status) {
	case ma_active:
		return mas->index < min;
	case ma_start:
		break;
	case ma_pause:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->last = --mas->index;
		mas->status = ma_start;
		break;
	case ma_none:
		if (mas->index <= min)
			return true;
		mas->last = mas->index;
		mas->status = ma_start;
		break;
	case ma_overflow:
		if (unlikely(mas->index <= min)) {
			mas->status = ma_underflow;
			return true;
		}
		mas->status = ma_active;
		break;
	case ma_underflow:
		if (unlikely(mas->index <= min))
			return true;
		mas->status = ma_active;
		break;
	case ma_root:
		break;
	case ma_error:
		return true;
	}

	if (mas->status == ma_start) {
		if (mas->index < min)
			return true;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
	}

	if (unlikely(mas->status == ma_root)) {
		mas->status = ma_none;
		return true;
	}
	if (unlikely(mas->status == ma_none)) {
		mas->index = mas->last = 0;
		mas->status = ma_root;
		*entry = rcu_dereference(mas->tree->ma_root);
		return true;
	}
	if (mas->index < min)
		return true;
	return false;
}

// ----- Writers -----

struct mt_path {
	int height;
	struct maple_node *node[MT_PATH_MAX];
	unsigned char type[MT_PATH_MAX];
	unsigned char off[MT_PATH_MAX];
	unsigned char end[MT_PATH_MAX];
	unsigned long min[MT_PATH_MAX];
	unsigned long max[MT_PATH_MAX];
};

// Walks (under the writer's lock) from the root to the leaf holding index.
void mt_path_walk(struct maple_tree *mt, unsigned long index, struct mt_path *p)
{
	struct maple_enode *enode = mte_safe_root(mt->ma_root);
	unsigned long min = 0, max = ULONG_MAX;
	int level = 0;

	for (;;) {
		struct maple_node *node = mte_to_node(enode);
		enum maple_type type = mte_node_type(enode);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		unsigned char off = 0;

		BUG_ON(level >= MT_PATH_MAX);
		while (off < end && pivots[off] < index)
			off++;
		p->node[level] = node;
		p->type[level] = (unsigned char)type;
		p->off[level] = off;
		p->end[level] = end;
		p->min[level] = min;
		p->max[level] = max;
		level++;
		if (ma_is_leaf(type))
			break;
		if (off)
			min = pivots[off - 1] + 1;
		if (off < end)
			max = pivots[off];
		enode = (struct maple_enode *)ma_slots(node, type)[off];
	}
	p->height = level;
}

// The largest number of indices in one empty range below a node.
unsigned long mt_node_max_gap(struct maple_enode *enode, unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	unsigned long *pivots = ma_pivots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);

	if (type == maple_arange_64) {
		unsigned long best = 0;
		for (int j = 0; j <= end; j++)
			best = kmax(best, node->ma64.gap[j]);
		return best;
	}
	if (!ma_is_leaf(type))
		return ULONG_MAX;

	unsigned long best = 0, start = min;
	void **slots = ma_slots(node, type);
	for (int j = 0; j <= end; j++) {
		unsigned long stop = j < end ? pivots[j] : max;
		if (!slots[j]) {
			unsigned long gap = stop - start + 1;
			if (!gap)
				gap = ULONG_MAX;
			best = kmax(best, gap);
		}
		start = stop + 1;
	}
	return best;
}

// Records the slot with the largest gap: scanning down from the data end,
// only a strictly larger gap replaces the best, so the highest slot wins
// a tie.
void ma_set_meta_gap(struct maple_node *node)
{
	unsigned char end = node->ma64.meta.end, best = end;
	for (int j = end - 1; j >= 0; j--)
		if (node->ma64.gap[j] > node->ma64.gap[best])
			best = (unsigned char)j;
	node->ma64.meta.gap = best;
}

// Stores a child's new largest gap in its parent's slot and carries the
// change upwards only as far as it changes a parent's largest gap.
void mas_parent_gap(struct maple_node *pnode, unsigned char offset, unsigned long new_gap)
{
	for (;;) {
		unsigned long *gaps = pnode->ma64.gap;
		unsigned char meta_gap = pnode->ma64.meta.gap;
		unsigned long max_gap = gaps[meta_gap];

		gaps[offset] = new_gap;
		if (max_gap == new_gap)
			return;
		if (offset != meta_gap) {
			if (new_gap < max_gap)
				return;
			pnode->ma64.meta.gap = offset;
		} else if (new_gap < max_gap) {
			ma_set_meta_gap(pnode);
			new_gap = gaps[pnode->ma64.meta.gap];
		}
		if (mte_is_root_node(pnode))
			return;
		offset = (unsigned char)mte_parent_slot(pnode);
		pnode = mte_parent(pnode);
	}
}

// ----- The store path -----
//
// A write walks once to the leaf (or, for a write that crosses a node
// boundary, to the node where it starts to span), is classified into a
// store type from what it does to that leaf, gets the worst-case node
// count of its type, and is then stored. Stores that stay within a leaf
// change it in place where readers cannot be hurt: an exact fit, a slot
// store and, outside RCU mode, an append or a node rebuilt in place; in
// RCU mode a rebuilt leaf is a new node swapped in with one pointer store.
// Splits, rebalances and spanning stores go through the big node below.

struct ma_wr_state {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long r_min;
	unsigned long r_max;
	enum maple_type type;
	unsigned char offset_end;
	unsigned long *pivots;
	void **slots;
	unsigned long end_piv;
	void *entry;
	void *content;
};

void mt_destroy_walk(struct maple_tree *mt, struct maple_enode *enode);

inline void mas_wr_init(struct ma_wr_state *wr, struct ma_state *mas, void *entry)
{
	*wr = {};
	wr->mas = mas;
	wr->entry = entry;
}

// Decides whether the cursor's position can be reused and starts the walk.
void mas_wr_prealloc_setup(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	switch (mas->status) {
	case ma_start:
		break;
	case ma_active:
		// Kept only while the write lies within the cursor's node and
		// that node is still in the tree.
		if (mas->last > mas->max || mas->index < mas->min ||
		    ma_dead_node(mte_to_node(mas->node))) {
			mas_reset(mas);
			break;
		}
		// A NULL written up to a leaf's end may have to join the next
		// leaf's range.
		if (!wr->entry && mte_is_leaf(mas->node) && mas->last == mas->max) {
			mas_reset(mas);
			break;
		}
		// The walk goes on from the cursor's slot while that slot
		// starts at or before the write (the next store of a run of
		// appends starts in the slot the previous one filled).
		if (mas->offset) {
			struct maple_node *node = mte_to_node(mas->node);
			enum maple_type type = mte_node_type(mas->node);
			unsigned long *pivots = ma_pivots(node, type);

			if (mas->offset > ma_data_end(node, type, pivots, mas->max) ||
			    pivots[mas->offset - 1] >= mas->index)
				mas->offset = 0;
		}
		break;
	default:
		// Paused, exhausted, single-entry and error cursors hold no node
		// to start from.
		mas_reset(mas);
		break;
	}
	wr->content = mas_start(mas);
}

// One node of the write walk: finds the slot holding index.
inline void mas_wr_node_walk(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned char off = mas->offset, end;

	wr->type = mte_node_type(mas->node);
	wr->node = mte_to_node(mas->node);
	wr->pivots = ma_pivots(wr->node, wr->type);
	wr->slots = ma_slots(wr->node, wr->type);
	end = ma_data_end(wr->node, wr->type, wr->pivots, mas->max);
	mas->end = end;
	while (off < end && wr->pivots[off] < mas->index)
		off++;
	wr->r_max = off < end ? wr->pivots[off] : mas->max;
	wr->r_min = off ? wr->pivots[off - 1] + 1 : mas->min;
	mas->offset = off;
	wr->offset_end = off;
}

// Whether the write reaches past the slot (internal node) or the leaf, or
// writes NULL up to a leaf's end where it would have to join the next
// leaf's empty range.
inline bool mas_is_span_wr(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned long max = wr->r_max, last = mas->last;

	if (last < max)
		return false;
	if (ma_is_leaf(wr->type)) {
		max = mas->max;
		if (last < max)
			return false;
	}
	if (last == max && (wr->entry || last == ULONG_MAX))
		return false;
	return true;
}

// Returns false when the write spans; the cursor then stays on the node
// where it started to span.
bool mas_wr_walk(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	for (;;) {
		mas_wr_node_walk(wr);
		if (mas_is_span_wr(wr)) {
			mas->store_type = wr_spanning_store;
			return false;
		}
		wr->content = wr->slots[mas->offset];
		if (ma_is_leaf(wr->type))
			return true;
		mas->max = wr->r_max;
		mas->min = wr->r_min;
		mas->node = (struct maple_enode *)wr->content;
		mas->offset = 0;
		mas->depth++;
	}
}

inline void mas_wr_end_piv(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	while (wr->offset_end < mas->end && mas->last > wr->pivots[wr->offset_end])
		wr->offset_end++;
	wr->end_piv = wr->offset_end < mas->end ? wr->pivots[wr->offset_end] : mas->max;
}

// A NULL write takes over the empty ranges on both sides of it, so that
// no two empty ranges ever sit side by side.
inline void mas_wr_extend_null(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	if (wr->entry)
		return;
	if (!wr->slots[wr->offset_end]) {
		mas->last = wr->end_piv;
	} else if (mas->last == wr->end_piv && wr->offset_end != mas->end &&
		   !wr->slots[wr->offset_end + 1]) {
		wr->offset_end++;
		mas->last = wr->offset_end == mas->end ? mas->max : wr->pivots[wr->offset_end];
		wr->end_piv = mas->last;
	}
	if (!wr->content) {
		mas->index = wr->r_min;
	} else if (mas->index == wr->r_min && mas->offset && !wr->slots[mas->offset - 1]) {
		mas->offset--;
		wr->r_min = mas->index =
			mas->offset ? wr->pivots[mas->offset - 1] + 1 : mas->min;
		wr->r_max = wr->pivots[mas->offset];
	}
}

// The leaf's data end after the write: a write inside one range adds up to
// two slots, and each boundary it shares with the old ranges saves one.
inline unsigned char mas_wr_new_end(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	int new_end = mas->end + 2 - (wr->offset_end - mas->offset);

	if (wr->r_min == mas->index)
		new_end--;
	if (wr->end_piv == mas->last)
		new_end--;
	return (unsigned char)new_end;
}

void mas_wr_store_type(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned char new_end;

	if (mas->status == ma_none || mas->status == ma_root) {
		mas->store_type = wr_store_root;
		return;
	}
	if (!mas_wr_walk(wr))
		return;
	mas_wr_end_piv(wr);
	mas_wr_extend_null(wr);
	if (wr->r_min == mas->index && wr->r_max == mas->last) {
		mas->store_type = wr_exact_fit;
		return;
	}
	if (mas->index == 0 && mas->last == ULONG_MAX) {
		mas->store_type = wr_new_root;
		return;
	}
	new_end = mas_wr_new_end(wr);
	if (new_end < mt_min_slots[wr->type]) {
		if (mte_is_root_node(wr->node) || (mas->mas_flags & MAS_BULK))
			mas->store_type = wr_node_store;
		else
			mas->store_type = wr_rebalance;
		return;
	}
	if (new_end >= mt_slots[wr->type]) {
		mas->store_type = wr_split_store;
		return;
	}
	if (!mt_in_rcu(mas->tree) && mas->offset == mas->end) {
		mas->store_type = wr_append;
		return;
	}
	if (new_end == mas->end &&
	    (!mt_in_rcu(mas->tree) || wr->offset_end - mas->offset == 1)) {
		mas->store_type = wr_slot_store;
		return;
	}
	mas->store_type = wr_node_store;
}

// The most nodes a store of the classified type can consume.
unsigned long mas_prealloc_calc(struct ma_wr_state *wr, void *entry)
{
	struct ma_state *mas = wr->mas;
	unsigned long h = mt_height(mas->tree);

	switch (mas->store_type) {
	case wr_invalid:
		WARN_ON_ONCE(1);
		return 3 * h + 1;
	case wr_new_root:
		return 1;
	case wr_store_root:
		if (mas->index || mas->last)
			return 1;
		return xa_is_internal(entry) ? 1 : 0;
	case wr_exact_fit:
	case wr_append:
	case wr_slot_store:
		return 0;
	case wr_node_store:
		return mt_in_rcu(mas->tree) ? 1 : 0;
	case wr_split_store:
		return 2 * h + 1;
	case wr_rebalance:
		return 2 * h - 1;
	case wr_spanning_store:
		return 3 * h + 1;
	}
	return 3 * h + 1;
}

// Carries a leaf's changed largest gap into its ancestors.
void mas_update_gap(struct ma_state *mas)
{
	struct maple_node *node;
	unsigned long gap;
	unsigned char slot;

	if (!mt_is_alloc(mas->tree))
		return;
	node = mte_to_node(mas->node);
	if (mte_is_root_node(node))
		return;
	gap = mt_node_max_gap(mas->node, mas->min, mas->max);
	slot = (unsigned char)mte_parent_slot(node);
	if (mte_parent(node)->ma64.gap[slot] != gap)
		mas_parent_gap(mte_parent(node), slot, gap);
}

// Points the parent's slot (or the tree's root) at a rebuilt node and
// retires the old one.
void mas_replace_node(struct ma_state *mas, struct maple_node *old, struct maple_enode *enew)
{
	struct maple_node *nn = mte_to_node(enew);

	nn->parent = old->parent;
	if (mte_is_root_node(old)) {
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(enew));
	} else {
		struct maple_node *parent = mte_parent(old);
		void **pslots = ma_slots(parent, mt_internal_type(mas->tree));
		rcu_assign_pointer(pslots[mte_parent_slot(old)], (void *)enew);
	}
	mte_set_node_dead(old);
	mas_free_node(mas, old);
}

// Exact fit: one slot changes.
void mas_wr_exact_fit(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
	if (!wr->entry != !wr->content)
		mas_update_gap(mas);
}

// Slot store: the leaf keeps its layout, one slot and one or two pivots
// change in place.
void mas_wr_slot_store(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned char offset = mas->offset;
	void **slots = wr->slots;
	bool gap = false;

	gap |= !slots[offset];
	gap |= !slots[offset + 1];
	if (wr->offset_end - offset == 1) {
		if (mas->index == wr->r_min) {
			// The first range grows over part of the second.
			rcu_assign_pointer(slots[offset], wr->entry);
			wr->pivots[offset] = mas->last;
		} else {
			// The second range grows over the end of the first.
			rcu_assign_pointer(slots[offset + 1], wr->entry);
			wr->pivots[offset] = mas->index - 1;
			mas->offset++;
		}
	} else {
		// Three ranges: the middle one is replaced, its neighbours
		// shrink. Never in RCU mode: a reader could see a mix.
		gap |= !slots[offset + 2];
		slots[offset + 1] = wr->entry;
		wr->pivots[offset] = mas->index - 1;
		wr->pivots[offset + 1] = mas->last;
		mas->offset++;
	}
	if (!wr->entry || gap)
		mas_update_gap(mas);
}

// Append: the write starts in the leaf's last range; outside RCU mode the
// new slots are added in place.
void mas_wr_append(struct ma_wr_state *wr, unsigned char new_end)
{
	struct ma_state *mas = wr->mas;
	unsigned char end = mas->end;
	unsigned long *pivots = wr->pivots;
	void **slots = wr->slots;

	if (new_end < mt_pivots[wr->type]) {
		pivots[new_end] = pivots[end];
		wr->node->mr64.meta.end = new_end;
		wr->node->mr64.meta.gap = 0;
	}
	if (new_end == end + 1) {
		if (mas->last == wr->r_max) {
			// The write takes the tail of the last range.
			slots[new_end] = wr->entry;
			pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			// The write takes the head of the last range.
			slots[new_end] = wr->content;
			pivots[end] = mas->last;
			slots[end] = wr->entry;
		}
	} else {
		// The write sits inside the last range.
		slots[new_end] = wr->content;
		pivots[end + 1] = mas->last;
		slots[end + 1] = wr->entry;
		pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}
	if (!wr->content || !wr->entry)
		mas_update_gap(mas);
	mas->end = new_end;
}

// Node store: the leaf rebuilt with the write applied; in place outside
// RCU mode, in a new node swapped in otherwise.
void mas_wr_node_store(struct ma_wr_state *wr, unsigned char new_end)
{
	struct ma_state *mas = wr->mas;
	enum maple_type type = wr->type;
	unsigned char npiv = mt_pivots[type];
	unsigned char offset = mas->offset, offset_end = wr->offset_end, dst;
	bool in_rcu = mt_in_rcu(mas->tree);
	struct maple_node buf, *dn;
	unsigned long *dpiv;
	void **dslots;

	if (mas->last == wr->end_piv)
		offset_end++;
	else if (wr->r_max == ULONG_MAX && (mas->mas_flags & MAS_BULK) &&
		 !mte_is_root_node(wr->node) && mas->end > mt_min_slots[type])
		mas->mas_flags &= ~MAS_REBALANCE_PENDING;

	if (in_rcu) {
		dn = mas_pop_node(mas);
		BUG_ON(!dn);
	} else {
		__builtin_memset(&buf, 0, sizeof(buf));
		dn = &buf;
	}
	dpiv = ma_pivots(dn, type);
	dslots = ma_slots(dn, type);
	dn->parent = wr->node->parent;
	__builtin_memcpy(dpiv, wr->pivots, offset * sizeof(*dpiv));
	__builtin_memcpy(dslots, wr->slots, offset * sizeof(*dslots));
	dst = offset;
	if (wr->r_min < mas->index) {
		// The old content keeps the part before the write.
		dslots[dst] = wr->content;
		dpiv[dst] = mas->index - 1;
		dst++;
	}
	if (dst < npiv)
		dpiv[dst] = mas->last;
	dslots[dst] = wr->entry;
	mas->offset = dst;
	if (offset_end <= mas->end) {
		unsigned char n = mas->end - offset_end + 1;
		__builtin_memcpy(&dslots[dst + 1], &wr->slots[offset_end], n * sizeof(*dslots));
		if (n > 1)
			__builtin_memcpy(&dpiv[dst + 1], &wr->pivots[offset_end],
					 (n - 1) * sizeof(*dpiv));
	}
	if (new_end < npiv)
		dpiv[new_end] = mas->max;
	if (new_end < MAPLE_RANGE64_SLOTS - 1) {
		dn->mr64.meta.end = new_end;
		dn->mr64.meta.gap = 0;
	}
	if (in_rcu) {
		struct maple_enode *enew = mt_mk_node(dn, type);
		mas->node = enew;
		mas_replace_node(mas, wr->node, enew);
		wr->node = dn;
		wr->pivots = dpiv;
		wr->slots = dslots;
	} else {
		__builtin_memcpy(wr->node, &buf, sizeof(buf));
	}
	mas_update_gap(mas);
	mas->end = new_end;
}

// A leaf for a tree that had no node: the old single entry, the empty
// range up to the write, the write, and an empty tail.
void mas_root_expand(struct ma_state *mas, void *entry)
{
	struct maple_tree *mt = mas->tree;
	void *old = mt->ma_root;
	struct maple_node *node = mas_pop_node(mas);
	unsigned long *pivots;
	void **slots;
	unsigned char slot = 0;

	BUG_ON(!node);
	pivots = ma_pivots(node, maple_leaf_64);
	slots = ma_slots(node, maple_leaf_64);
	node->parent = (struct maple_pnode *)((unsigned long)mt | MA_ROOT_PARENT);
	mas->node = mt_mk_node(node, maple_leaf_64);
	mas->status = ma_active;
	mas->min = 0;
	mas->max = ULONG_MAX;
	mas->depth = 1;
	if (mas->index) {
		if (old) {
			slots[0] = old;
			if (mas->index > 1)
				slot = 1;
		}
		if (!old || mas->index > 1) {
			pivots[slot] = mas->index - 1;
			slot++;
		} else {
			slot = 1;
		}
	}
	slots[slot] = entry;
	mas->offset = slot;
	pivots[slot] = mas->last;
	if (mas->last != ULONG_MAX) {
		pivots[slot + 1] = ULONG_MAX;
		slot++;
	}
	node->mr64.meta.end = slot;
	mas->end = slot;
	mt_set_height(mt, 1);
	rcu_assign_pointer(mt->ma_root, mte_mk_root(mas->node));
}

void mas_store_root(struct ma_state *mas, void *entry)
{
	if (!entry) {
		if (!mas->index)
			rcu_assign_pointer(mas->tree->ma_root, nullptr);
	} else if (mas->index || mas->last || xa_is_internal(entry)) {
		mas_root_expand(mas, entry);
	} else {
		rcu_assign_pointer(mas->tree->ma_root, entry);
		mas_reset(mas);
	}
}

// The write covers every index: the old tree goes whole.
void mas_new_root(struct ma_state *mas, void *entry)
{
	struct maple_tree *mt = mas->tree;
	void *root = mt->ma_root;

	if (!entry) {
		mas->depth = 0;
		mt_set_height(mt, 0);
		rcu_assign_pointer(mt->ma_root, nullptr);
		mas->status = ma_none;
		mas->node = nullptr;
		mas->offset = MAPLE_NODE_SLOTS;
	} else {
		struct maple_node *node = mas_pop_node(mas);
		BUG_ON(!node);
		node->parent = (struct maple_pnode *)((unsigned long)mt | MA_ROOT_PARENT);
		node->mr64.slot[0] = entry;
		node->mr64.pivot[0] = mas->last;
		mas->node = mt_mk_node(node, maple_leaf_64);
		mas->status = ma_active;
		mas->min = 0;
		mas->max = ULONG_MAX;
		mas->offset = 0;
		mas->end = 0;
		mas->depth = 1;
		mt_set_height(mt, 1);
		rcu_assign_pointer(mt->ma_root, mte_mk_root(mas->node));
	}
	if (xa_is_node(root))
		mt_destroy_walk(mt, mte_safe_root(root));
}

// ----- Split, rebalance and spanning store through the big node -----

struct maple_big_node {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_BIG_NODE_SLOTS - 1];
	union {
		struct maple_enode *slot[MAPLE_BIG_NODE_SLOTS];
		struct {
			unsigned long padding[MAPLE_BIG_NODE_GAPS];
			unsigned long gap[MAPLE_BIG_NODE_GAPS];
		};
	};
	unsigned char b_end;
	enum maple_type type;
};

struct maple_subtree_state {
	struct ma_state *orig_l; // old left and right nodes of the level
	struct ma_state *orig_r;
	struct ma_state *l; // new left, middle and right nodes
	struct ma_state *m;
	struct ma_state *r;
	struct maple_big_node *bn;
};

// Subtrees a write removed whole, chained through their dead top nodes.
struct ma_topiary {
	struct maple_enode *head;
	struct maple_enode *tail;
	struct maple_tree *mtree;
};

inline struct maple_node *mas_mn(const struct ma_state *mas)
{
	return mte_to_node(mas->node);
}

inline bool mte_is_root(const struct maple_enode *enode)
{
	return mte_is_root_node(mte_to_node(enode));
}

inline bool mas_is_root_limits(const struct ma_state *mas)
{
	return !mas->min && mas->max == ULONG_MAX;
}

inline unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? node->ma64.gap : nullptr;
}

// The end of the range of slot piv: past the last stored pivot it is the
// node's own max.
inline unsigned long mas_safe_pivot(const struct ma_state *mas, unsigned long *pivots,
				    unsigned char piv, enum maple_type type)
{
	if (piv >= mt_pivots[type])
		return mas->max;
	return pivots[piv];
}

inline void mas_set_parent(struct maple_enode *enode, struct maple_enode *parent,
			   unsigned char slot)
{
	// Only internal nodes can be parents.
	BUG_ON(ma_is_leaf(mte_node_type(parent)));
	mte_set_parent(mte_to_node(enode), mte_to_node(parent), slot);
}

// Moves the cursor to its node's parent, with the parent's range. Returns
// 1 when a dead node was met and the caller must walk again.
int mas_ascend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas), *p_node, *a_node;
	struct maple_enode *a_enode;
	enum maple_type a_type;
	unsigned long min = 0, max = ULONG_MAX;
	bool set_min, set_max;

	if (mte_is_root_node(node)) {
		mas->offset = 0;
		return 0;
	}
	p_node = mte_parent(node);
	if (unlikely(p_node == node))
		return 1;
	a_type = mt_internal_type(mas->tree);
	mas->offset = (unsigned char)mte_parent_slot(node);
	a_enode = mt_mk_node(p_node, a_type);
	if (p_node != mte_parent(node))
		return 1;
	mas->node = a_enode;
	if (mte_is_root_node(p_node)) {
		mas->min = 0;
		mas->max = ULONG_MAX;
		return 0;
	}
	// The parent's bounds come from the first ancestors whose slot has a
	// pivot on that side.
	set_min = !mas->min;
	set_max = mas->max == ULONG_MAX;
	a_node = p_node;
	do {
		struct maple_node *child = a_node;
		unsigned char a_slot = (unsigned char)mte_parent_slot(child);
		unsigned long *pivots;

		a_node = mte_parent(child);
		pivots = ma_pivots(a_node, a_type);
		if (unlikely(ma_dead_node(a_node)))
			return 1;
		if (!set_min && a_slot) {
			set_min = true;
			min = pivots[a_slot - 1] + 1;
		}
		if (!set_max && a_slot < mt_pivots[a_type]) {
			set_max = true;
			max = pivots[a_slot];
		}
		if (unlikely(ma_dead_node(a_node)))
			return 1;
		if (mte_is_root_node(a_node))
			break;
	} while (!set_min || !set_max);
	mas->min = min;
	mas->max = max;
	return 0;
}

// Moves the cursor into the child at its offset.
inline void mas_descend(struct ma_state *mas)
{
	enum maple_type type = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	unsigned long *pivots = ma_pivots(node, type);

	if (mas->offset)
		mas->min = pivots[mas->offset - 1] + 1;
	mas->max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (struct maple_enode *)ma_slots(node, type)[mas->offset];
}

bool mas_prev_sibling(struct ma_state *mas)
{
	unsigned char p_slot = (unsigned char)mte_parent_slot(mas_mn(mas));

	if (mte_is_root(mas->node) || !p_slot)
		return false;
	mas_ascend(mas);
	mas->offset = p_slot - 1;
	mas_descend(mas);
	return true;
}

bool mas_next_sibling(struct ma_state *mas)
{
	struct ma_state parent = *mas;

	if (mte_is_root(mas->node))
		return false;
	mas_ascend(&parent);
	parent.offset = (unsigned char)mte_parent_slot(mas_mn(mas)) + 1;
	if (parent.offset > mas_data_end(&parent))
		return false;
	*mas = parent;
	mas_descend(mas);
	return true;
}

// A node from the cursor's spares, encoded with the big node's kind.
struct maple_enode *mas_new_ma_node(struct ma_state *mas, struct maple_big_node *b_node)
{
	struct maple_node *node = mas_pop_node(mas);

	// The worst-case count was taken before the store began.
	BUG_ON(!node);
	return mt_mk_node(node, b_node->type);
}

// Copies slots mas_start..mas_end of the cursor's node into the big node
// from mab_start. The copy stops at the node's data end: a pivot of 0 past
// the data of a node that is not full, or the pivot that reaches its max.
// b_end becomes the index after the last entry copied.
void mas_mab_cp(struct ma_state *mas, unsigned char mas_start, unsigned char mas_end,
		struct maple_big_node *b_node, unsigned char mab_start)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type mt = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, mt);
	unsigned char i = mas_start, j = mab_start, piv_end;

	if (!i) {
		b_node->pivot[j] = pivots[i++];
		if (unlikely(i > mas_end))
			goto complete;
		j++;
	}
	piv_end = kmin(mas_end, mt_pivots[mt]);
	for (; i < piv_end; i++, j++) {
		b_node->pivot[j] = pivots[i];
		if (unlikely(!b_node->pivot[j]))
			goto complete;
		if (unlikely(mas->max == b_node->pivot[j]))
			goto complete;
	}
	b_node->pivot[j] = mas_safe_pivot(mas, pivots, i, mt);
complete:
	b_node->b_end = ++j;
	j -= mab_start;
	__builtin_memcpy(b_node->slot + mab_start, ma_slots(node, mt) + mas_start,
			 sizeof(void *) * j);
	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree))
		__builtin_memcpy(b_node->gap + mab_start, ma_gaps(node, mt) + mas_start,
				 sizeof(unsigned long) * j);
}

// Writes the data end into a node with room for the metadata.
inline void mas_leaf_set_meta(struct maple_node *node, enum maple_type type, unsigned char end)
{
	if (end < mt_slots[type] - 1) {
		node->mr64.meta.end = end;
		node->mr64.meta.gap = 0;
	}
}

// Copies big-node entries mab_start..mab_end into the cursor's (new) node;
// with new_max the cursor's max becomes the last pivot copied.
void mab_mas_cp(struct maple_big_node *b_node, unsigned char mab_start, unsigned char mab_end,
		struct ma_state *mas, bool new_max)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	void **slots = ma_slots(node, mt);
	unsigned long *pivots = ma_pivots(node, mt);
	unsigned char i = mab_start, j = 0, end;

	if (mab_end - mab_start > mt_pivots[mt])
		mab_end--;
	if (!pivots[mt_pivots[mt] - 1])
		slots[mt_pivots[mt]] = nullptr;
	do {
		// The last slot of a full node has no pivot: its end is the
		// node's max.
		if (j < mt_pivots[mt])
			pivots[j] = b_node->pivot[i];
		j++;
		i++;
	} while (i <= mab_end && likely(b_node->pivot[i]));
	__builtin_memcpy(slots, b_node->slot + mab_start, sizeof(void *) * (i - mab_start));
	if (new_max)
		mas->max = b_node->pivot[i - 1];
	end = j - 1;
	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree)) {
		unsigned long *gaps = ma_gaps(node, mt);
		unsigned long max_gap = 0;
		unsigned char offset = 0;

		// From the end down, a strictly larger gap wins: among equal
		// gaps the highest slot is recorded.
		do {
			gaps[--j] = b_node->gap[--i];
			if (gaps[j] > max_gap) {
				offset = j;
				max_gap = gaps[j];
			}
		} while (j);
		node->ma64.meta.end = end;
		node->ma64.meta.gap = offset;
	} else {
		mas_leaf_set_meta(node, mt, end);
	}
}

// Makes room for shift entries at the front of the big node.
void mab_shift_right(struct maple_big_node *b_node, unsigned char shift)
{
	unsigned long size = b_node->b_end * sizeof(unsigned long);

	__builtin_memmove(b_node->pivot + shift, b_node->pivot, size);
	__builtin_memmove(b_node->slot + shift, b_node->slot, size);
	if (b_node->type == maple_arange_64)
		__builtin_memmove(b_node->gap + shift, b_node->gap, size);
}

// A bulk fill whose last leaf is full enough needs no rebalance at the end.
inline void mas_bulk_rebalance(struct ma_state *mas, unsigned char end, enum maple_type type)
{
	if (!(mas->mas_flags & MAS_BULK))
		return;
	if (mte_is_root(mas->node))
		return;
	if (end > mt_min_slots[type])
		mas->mas_flags &= ~MAS_REBALANCE_PENDING;
}

// Fills the big node with the leaf's data and the write applied; b_end
// ends as the index of the last entry.
void mas_store_b_node(struct ma_wr_state *wr, struct maple_big_node *b_node,
		      unsigned char offset_end)
{
	struct ma_state *mas = wr->mas;
	unsigned char slot = mas->offset, b_end = 0;
	unsigned long piv;

	b_node->type = wr->type;
	if (slot) {
		mas_mab_cp(mas, 0, slot - 1, b_node, 0);
		b_end = b_node->b_end;
		piv = b_node->pivot[b_end - 1];
	} else {
		piv = mas->min - 1;
	}
	if (piv + 1 < mas->index) {
		// The old content keeps the part before the write.
		b_node->slot[b_end] = (struct maple_enode *)wr->content;
		if (!wr->content)
			b_node->gap[b_end] = mas->index - 1 - piv;
		b_node->pivot[b_end++] = mas->index - 1;
	}
	mas->offset = b_end;
	b_node->slot[b_end] = (struct maple_enode *)wr->entry;
	b_node->pivot[b_end] = mas->last;
	if (mas->last >= mas->max)
		goto b_end;

	piv = mas_safe_pivot(mas, wr->pivots, offset_end, wr->type);
	if (piv > mas->last) {
		// The tail of the range at offset_end survives the write.
		if (piv == ULONG_MAX)
			mas_bulk_rebalance(mas, b_node->b_end, wr->type);
		if (offset_end != slot)
			wr->content = wr->slots[offset_end];
		b_node->slot[++b_end] = (struct maple_enode *)wr->content;
		if (!wr->content)
			b_node->gap[b_end] = piv - mas->last + 1;
		b_node->pivot[b_end] = piv;
	}
	slot = offset_end + 1;
	if (slot > mas->end)
		goto b_end;
	mas_mab_cp(mas, slot, mas->end + 1, b_node, ++b_end);
	b_node->b_end--;
	return;
b_end:
	b_node->b_end = b_end;
}

// A three-way split is needed when two nodes cannot hold the data (or
// could only by ending one of them on an empty range).
inline bool mab_middle_node(struct maple_big_node *b_node, int split, unsigned char slot_count)
{
	unsigned char size = b_node->b_end;

	if (size >= 2 * slot_count)
		return true;
	if (!b_node->slot[split] && size >= 2 * slot_count - 1)
		return true;
	return false;
}

// No node ends on an empty range: the split moves right when the right
// node keeps enough data, else left.
inline int mab_no_null_split(struct maple_big_node *b_node, unsigned char split,
			     unsigned char slot_count)
{
	if (!b_node->slot[split]) {
		if (split < slot_count - 1 && b_node->b_end - split > mt_min_slots[b_node->type])
			split++;
		else
			split--;
	}
	return split;
}

// Where the big node (b_end its last index) divides; *mid_split is set for
// a three-way split.
int mab_calc_split(struct ma_state *mas, struct maple_big_node *bn, unsigned char *mid_split)
{
	unsigned char b_end = bn->b_end;
	int split = b_end / 2;
	unsigned char slot_count = mt_slots[bn->type];

	if (unlikely(mas->mas_flags & MAS_BULK)) {
		// An ascending fill goes on in the right node: fill the left
		// and leave the right at its minimum.
		*mid_split = 0;
		split = b_end - mt_min_slots[bn->type];
		if (!ma_is_leaf(bn->type))
			return split;
		mas->mas_flags |= MAS_REBALANCE_PENDING;
		if (!bn->slot[split])
			split--;
		return split;
	}
	if (unlikely(mab_middle_node(bn, split, slot_count))) {
		split = b_end / 3;
		*mid_split = split * 2;
	} else {
		*mid_split = 0;
	}
	split = mab_no_null_split(bn, split, slot_count);
	if (unlikely(*mid_split))
		*mid_split = mab_no_null_split(bn, *mid_split, slot_count);
	return split;
}

// Appends a new child with its max and largest gap to the big node.
inline unsigned char mab_set_b_end(struct maple_big_node *b_node, struct ma_state *mas,
				   struct maple_enode *entry)
{
	if (!entry)
		return 0;
	b_node->slot[b_node->b_end] = entry;
	if (mt_is_alloc(mas->tree))
		b_node->gap[b_node->b_end] = mt_node_max_gap(entry, mas->min, mas->max);
	b_node->pivot[b_node->b_end++] = mas->max;
	return b_node->b_end;
}

// Points a child of the previous level at the new left or right node by
// the running slot number.
inline void mas_set_split_parent(struct ma_state *mas, struct maple_enode *left,
				 struct maple_enode *right, unsigned char *slot,
				 unsigned char split)
{
	if (mas->status == ma_none)
		return;
	if (*slot <= split)
		mas_set_parent(mas->node, left, *slot);
	else if (right)
		mas_set_parent(mas->node, right, *slot - split - 1);
	(*slot)++;
}

// Divides the big node between the new left and right nodes.
void mast_split_data(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char split)
{
	unsigned char p_slot;

	mab_mas_cp(mast->bn, 0, split, mast->l, true);
	ma_pivots(mte_to_node(mast->r->node), mte_node_type(mast->r->node))[0] = mast->r->max;
	mab_mas_cp(mast->bn, split + 1, mast->bn->b_end, mast->r, false);
	mast->l->offset = (unsigned char)mte_parent_slot(mas_mn(mas));
	mast->l->max = mast->bn->pivot[split];
	mast->r->min = mast->l->max + 1;
	if (mte_is_leaf(mas->node))
		return;
	p_slot = mast->orig_l->offset;
	mas_set_split_parent(mast->orig_l, mast->l->node, mast->r->node, &p_slot, split);
	mas_set_split_parent(mast->orig_r, mast->l->node, mast->r->node, &p_slot, split);
}

// The parent level's big node: the parent's slots before the old node,
// the new left and right nodes, and the parent's slots after the skip
// replaced ones.
void mast_fill_bnode(struct maple_subtree_state *mast, struct ma_state *mas, unsigned char skip)
{
	bool cp = true;
	unsigned char split;

	__builtin_memset(mast->bn, 0, sizeof(*mast->bn));
	if (mte_is_root(mas->node))
		cp = false;
	else
		mas_ascend(mas);
	if (cp && mast->l->offset)
		mas_mab_cp(mas, 0, mast->l->offset - 1, mast->bn, 0);
	split = mast->bn->b_end;
	mab_set_b_end(mast->bn, mast->l, mast->l->node);
	mast->r->offset = mast->bn->b_end;
	mab_set_b_end(mast->bn, mast->r, mast->r->node);
	if (mast->bn->pivot[mast->bn->b_end - 1] == mas->max)
		cp = false;
	if (cp)
		mas_mab_cp(mas, split + skip, mt_slots[mte_node_type(mas->node)] - 1, mast->bn,
			   mast->bn->b_end);
	mast->bn->b_end--;
	mast->bn->type = mte_node_type(mas->node);
}

// The level that absorbs the split: one node above the new left and right.
void mas_split_final_node(struct maple_subtree_state *mast, struct ma_state *mas, int height)
{
	struct maple_enode *ancestor;

	if (mte_is_root(mas->node)) {
		mast->bn->type = mt_internal_type(mas->tree);
		mas->depth = (unsigned char)height;
	}
	ancestor = mas_new_ma_node(mas, mast->bn);
	mas_set_parent(mast->l->node, ancestor, mast->l->offset);
	mas_set_parent(mast->r->node, ancestor, mast->r->offset);
	mte_to_node(ancestor)->parent = mas_mn(mas)->parent;
	mast->l->node = ancestor;
	mab_mas_cp(mast->bn, 0, mt_slots[mast->bn->type] - 1, mast->l, true);
	mas->offset = mast->bn->b_end - 1;
}

// Shares the overflow with a sibling that has room, which ends the split
// at the parent without adding a node to it.
bool mas_push_data(struct ma_state *mas, int height, struct maple_subtree_state *mast, bool left)
{
	unsigned char slot_total = mast->bn->b_end, end, space, split;
	struct ma_state tmp_mas = *mas;

	tmp_mas.depth = mast->l->depth;
	if (left && !mas_prev_sibling(&tmp_mas))
		return false;
	if (!left && !mas_next_sibling(&tmp_mas))
		return false;
	end = mas_data_end(&tmp_mas);
	slot_total += end;
	// Room for two nodes less two, so that the push never needs a third.
	space = 2 * mt_slots[mte_node_type(mas->node)] - 2;
	if (ma_is_leaf(mast->bn->type))
		space--;
	if (mas->max == ULONG_MAX)
		space--;
	if (slot_total >= space)
		return false;

	mast->bn->b_end++;
	if (left) {
		mab_shift_right(mast->bn, end + 1);
		mas_mab_cp(&tmp_mas, 0, end, mast->bn, 0);
		mast->bn->b_end = slot_total + 1;
	} else {
		mas_mab_cp(&tmp_mas, 0, end, mast->bn, mast->bn->b_end);
	}
	split = mt_slots[mast->bn->type] - 2;
	if (left) {
		*mas = tmp_mas;
		tmp_mas.node = mast->l->node;
		*mast->l = tmp_mas;
	} else {
		tmp_mas.node = mast->r->node;
		*mast->r = tmp_mas;
		split = slot_total - split;
	}
	split = (unsigned char)mab_no_null_split(mast->bn, split, mt_slots[mast->bn->type]);
	if (left)
		mast->orig_l->offset += end + 1;
	mast_split_data(mast, mas, split);
	mast_fill_bnode(mast, mas, 2);
	mas_split_final_node(mast, mas, height + 1);
	return true;
}

// Removed subtrees are collected while the old nodes are walked and
// destroyed afterwards; each is chained through its dead top node.
inline void mat_add(struct ma_topiary *mat, struct maple_enode *dead_enode)
{
	struct maple_node *node = mte_to_node(dead_enode);

	mte_set_node_dead(node);
	node->mt.next = nullptr;
	if (!mat->tail) {
		mat->tail = mat->head = dead_enode;
		return;
	}
	mte_to_node(mat->tail)->mt.next = dead_enode;
	mat->tail = dead_enode;
}

void mas_mat_destroy(struct ma_state *mas, struct ma_topiary *mat)
{
	while (mat->head) {
		struct maple_enode *next = mte_to_node(mat->head)->mt.next;

		mt_destroy_walk(mas->tree, mat->head);
		mat->head = next;
	}
}

// Publishes the new top node with one pointer store, then marks the old
// one dead.
void mas_put_in_tree(struct ma_state *mas, struct maple_enode *old_enode)
{
	struct maple_node *node = mas_mn(mas);

	if (mte_is_root_node(node)) {
		node->parent = (struct maple_pnode *)((unsigned long)mas->tree | MA_ROOT_PARENT);
		rcu_assign_pointer(mas->tree->ma_root, mte_mk_root(mas->node));
		mt_set_height(mas->tree, mas->depth);
	} else {
		void **slots = ma_slots(mte_parent(node), mt_internal_type(mas->tree));
		rcu_assign_pointer(slots[mte_parent_slot(node)], (void *)mas->node);
	}
	mte_set_node_dead(mte_to_node(old_enode));
}

// The next child (from the cursor's offset) whose parent pointer names the
// cursor's node, as a cursor of its own.
bool mas_find_child(struct ma_state *mas, struct ma_state *child)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas);
	void **slots = ma_slots(node, mt);
	unsigned char end = ma_data_end(node, mt, ma_pivots(node, mt), mas->max);

	for (unsigned char offset = mas->offset; offset <= end; offset++) {
		struct maple_enode *entry = (struct maple_enode *)slots[offset];

		if (mte_parent(mte_to_node(entry)) == node) {
			*child = *mas;
			mas->offset = offset + 1;
			child->offset = offset;
			mas_descend(child);
			child->offset = 0;
			return true;
		}
	}
	return false;
}

// Every child of parent points back at it with its slot.
void mas_adopt_children(struct ma_state *mas, struct maple_enode *parent)
{
	enum maple_type type = mte_node_type(parent);
	struct maple_node *node = mte_to_node(parent);
	void **slots = ma_slots(node, type);
	unsigned char offset = ma_data_end(node, type, ma_pivots(node, type), mas->max);

	do {
		mas_set_parent((struct maple_enode *)slots[offset], parent, offset);
	} while (offset--);
}

// Releases one replaced node: after a grace period in RCU mode, else back
// to the writer's spares.
void mas_topiary_node(struct ma_state *mas, struct ma_state *tmp_mas, bool in_rcu)
{
	struct maple_node *node;

	if (tmp_mas->status == ma_none)
		return;
	node = mte_to_node(tmp_mas->node);
	mte_set_node_dead(node);
	if (in_rcu)
		call_rcu(&node->rcu, mt_free_rcu);
	else
		mas_push_node(mas, node);
}

// The walks below keep up to three cursors per level; the first starts at
// top with the cursor's range.
inline void mas_topiary_level_start(struct ma_state tmp[3], const struct ma_state *mas,
				    struct maple_enode *top)
{
	tmp[0] = *mas;
	tmp[0].offset = 0;
	tmp[0].node = top;
	tmp[1].status = ma_none;
	tmp[2].status = ma_none;
}

// Swaps the new subtree at the cursor in for old_enode: publish, adopt the
// old nodes the new subtree reuses, then free the replaced nodes and
// destroy the subtrees the write covered.
void mas_topiary_replace(struct ma_state *mas, struct maple_enode *old_enode)
{
	struct ma_state tmp[3], tmp_next[3];
	struct ma_topiary subtrees = {nullptr, nullptr, mas->tree};
	bool in_rcu;
	int i, n;

	mas_put_in_tree(mas, old_enode);

	// Adopt: the new nodes are found level by level (at most three per
	// level) and every child of each is pointed at it.
	mas_topiary_level_start(tmp, mas, mas->node);
	while (!mte_is_leaf(tmp[0].node)) {
		n = 0;
		for (i = 0; i < 3; i++) {
			if (tmp[i].status == ma_none)
				continue;
			while (n < 3) {
				if (!mas_find_child(&tmp[i], &tmp_next[n]))
					break;
				n++;
			}
			mas_adopt_children(&tmp[i], tmp[i].node);
		}
		if (WARN_ON(n == 0))
			break;
		while (n < 3)
			tmp_next[n++].status = ma_none;
		for (i = 0; i < 3; i++)
			tmp[i] = tmp_next[i];
	}

	if (mte_is_leaf(old_enode)) {
		mas_free_node(mas, mte_to_node(old_enode));
		return;
	}

	// Collect: old children still pointing at an old node were not
	// reused; those inside the write go whole, the others are the old
	// path on the write's boundary.
	mas_topiary_level_start(tmp, mas, old_enode);
	in_rcu = mt_in_rcu(mas->tree);
	do {
		n = 0;
		for (i = 0; i < 3; i++) {
			if (tmp[i].status == ma_none)
				continue;
			while (n < 3) {
				if (!mas_find_child(&tmp[i], &tmp_next[n]))
					break;
				if (tmp_next[n].min >= tmp_next->index &&
				    tmp_next[n].max <= tmp_next->last) {
					// Wholly overwritten: destroyed below.
					mat_add(&subtrees, tmp_next[n].node);
					tmp_next[n].status = ma_none;
				} else {
					n++;
				}
			}
		}
		if (WARN_ON(n == 0))
			break;
		while (n < 3)
			tmp_next[n++].status = ma_none;
		for (i = 0; i < 3; i++) {
			mas_topiary_node(mas, &tmp[i], in_rcu);
			tmp[i] = tmp_next[i];
		}
	} while (!mte_is_leaf(tmp[0].node));
	for (i = 0; i < 3; i++)
		mas_topiary_node(mas, &tmp[i], in_rcu);
	mas_mat_destroy(mas, &subtrees);
}

void mas_wmb_replace(struct ma_state *mas, struct maple_enode *old_enode)
{
	mas_topiary_replace(mas, old_enode);
	if (mte_is_leaf(mas->node))
		return;
	mas_update_gap(mas);
}

// Splits the leaf level by level upwards until a level absorbs the new
// node, or a sibling takes the overflow.
void mas_split(struct ma_state *mas, struct maple_big_node *b_node)
{
	struct maple_subtree_state mast;
	int height = 0;
	unsigned char mid_split, split = 0;
	struct maple_enode *old;
	MA_STATE(l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);
	MA_STATE(prev_l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(prev_r_mas, mas->tree, mas->index, mas->last);

	mas->depth = (unsigned char)mt_height(mas->tree);
	mast.l = &l_mas;
	mast.r = &r_mas;
	mast.m = nullptr;
	mast.orig_l = &prev_l_mas;
	mast.orig_r = &prev_r_mas;
	mast.bn = b_node;

	while (height++ <= mas->depth) {
		if (mt_slots[b_node->type] > b_node->b_end) {
			mas_split_final_node(&mast, mas, height);
			break;
		}
		l_mas = r_mas = *mas;
		l_mas.node = mas_new_ma_node(mas, b_node);
		r_mas.node = mas_new_ma_node(mas, b_node);
		if (mas_push_data(mas, height, &mast, true))
			break;
		if (mas_push_data(mas, height, &mast, false))
			break;
		split = (unsigned char)mab_calc_split(mas, b_node, &mid_split);
		mast_split_data(&mast, mas, split);
		// The copy into the right node left the left node's max in it.
		mast.r->max = mas->max;
		mast_fill_bnode(&mast, mas, 1);
		prev_l_mas = *mast.l;
		prev_r_mas = *mast.r;
	}
	old = mas->node;
	mas->node = l_mas.node;
	mas_wmb_replace(mas, old);
	mtree_range_walk(mas);
}

inline void mas_node_or_none(struct ma_state *mas, struct maple_enode *enode)
{
	if (enode) {
		mas->node = enode;
		mas->status = ma_active;
	} else {
		mas->node = nullptr;
		mas->status = ma_none;
	}
}

// Makes the new nodes of one level from the big node (b_end its last
// index): one, or two or three when it does not fit.
unsigned char mas_mab_to_node(struct ma_state *mas, struct maple_big_node *b_node,
			      struct maple_enode **left, struct maple_enode **right,
			      struct maple_enode **middle, unsigned char *mid_split)
{
	unsigned char split = 0;

	*left = mas_new_ma_node(mas, b_node);
	*right = nullptr;
	*middle = nullptr;
	*mid_split = 0;
	if (b_node->b_end < mt_slots[b_node->type]) {
		split = b_node->b_end;
	} else {
		split = (unsigned char)mab_calc_split(mas, b_node, mid_split);
		*right = mas_new_ma_node(mas, b_node);
	}
	if (*mid_split)
		*middle = mas_new_ma_node(mas, b_node);
	return split;
}

// Past the middle split, the middle node takes the left role and the
// right node the right one.
inline void mte_mid_split_check(struct maple_enode **l, struct maple_enode **r,
				struct maple_enode *right, unsigned char slot, unsigned char *split,
				unsigned char mid_split)
{
	if (*r == right)
		return;
	if (slot < mid_split)
		return;
	*l = *r;
	*r = right;
	*split = mid_split;
}

// Gives the previous level's new nodes their new parents.
void mast_set_split_parents(struct maple_subtree_state *mast, struct maple_enode *left,
			    struct maple_enode *middle, struct maple_enode *right,
			    unsigned char split, unsigned char mid_split)
{
	struct maple_enode *l = left, *r = right;
	unsigned char slot;

	if (mast->l->status == ma_none)
		return;
	if (middle)
		r = middle;
	slot = mast->l->offset;
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->l, l, r, &slot, split);
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->m, l, r, &slot, split);
	mte_mid_split_check(&l, &r, right, slot, &split, mid_split);
	mas_set_split_parent(mast->r, l, r, &slot, split);
}

void mast_cp_to_nodes(struct maple_subtree_state *mast, struct maple_enode *left,
		      struct maple_enode *middle, struct maple_enode *right, unsigned char split,
		      unsigned char mid_split)
{
	bool new_lmax = true;

	mas_node_or_none(mast->l, left);
	mas_node_or_none(mast->m, middle);
	mas_node_or_none(mast->r, right);
	mast->l->min = mast->orig_l->min;
	if (split == mast->bn->b_end) {
		mast->l->max = mast->orig_r->max;
		new_lmax = false;
	}
	mab_mas_cp(mast->bn, 0, split, mast->l, new_lmax);
	if (middle) {
		mab_mas_cp(mast->bn, 1 + split, mid_split, mast->m, true);
		mast->m->min = mast->bn->pivot[split] + 1;
		split = mid_split;
	}
	mast->r->max = mast->orig_r->max;
	if (right) {
		mab_mas_cp(mast->bn, 1 + split, mast->bn->b_end, mast->r, false);
		mast->r->min = mast->bn->pivot[split] + 1;
	}
}

// Moves both old cursors one level up, onto the slots holding the new
// nodes' bounds.
void mast_ascend(struct maple_subtree_state *mast)
{
	struct ma_wr_state wr;

	mas_ascend(mast->orig_l);
	mas_ascend(mast->orig_r);
	mast->orig_r->offset = 0;
	mast->orig_r->index = mast->r->max;
	if (mast->orig_r->last < mast->orig_r->index)
		mast->orig_r->last = mast->orig_r->index;
	mas_wr_init(&wr, mast->orig_r, nullptr);
	mas_wr_node_walk(&wr);
	mast->orig_l->offset = 0;
	mast->orig_l->index = mast->l->min;
	mas_wr_init(&wr, mast->orig_l, nullptr);
	mas_wr_node_walk(&wr);
	mast->bn->type = wr.type;
}

inline void mast_combine_cp_left(struct maple_subtree_state *mast)
{
	unsigned char l_slot = mast->orig_l->offset;

	if (!l_slot)
		return;
	mas_mab_cp(mast->orig_l, 0, l_slot - 1, mast->bn, 0);
}

inline void mast_combine_cp_right(struct maple_subtree_state *mast)
{
	if (mast->bn->pivot[mast->bn->b_end - 1] >= mast->orig_r->max)
		return;
	mas_mab_cp(mast->orig_r, mast->orig_r->offset + 1, mt_slots[mte_node_type(mast->orig_r->node)],
		   mast->bn, mast->bn->b_end);
	mast->orig_r->last = mast->orig_r->max;
}

inline void mast_rebalance_next(struct maple_subtree_state *mast)
{
	mas_mab_cp(mast->orig_r, 0, mt_slots[mte_node_type(mast->orig_r->node)], mast->bn,
		   mast->bn->b_end);
	mast->orig_r->last = mast->orig_r->max;
}

inline void mast_rebalance_prev(struct maple_subtree_state *mast)
{
	unsigned char end = mas_data_end(mast->orig_l) + 1;
	unsigned char b_end = mast->bn->b_end;

	mab_shift_right(mast->bn, end);
	mas_mab_cp(mast->orig_l, 0, end - 1, mast->bn, 0);
	mast->l->min = mast->orig_l->min;
	mast->orig_l->index = mast->orig_l->min;
	mast->bn->b_end = end + b_end;
	mast->l->offset += end;
}

// Too little data for a level: takes in the neighbour to the right (or,
// without one, to the left) at the same depth, found through the first
// ancestor that has one.
bool mast_spanning_rebalance(struct maple_subtree_state *mast)
{
	struct ma_state r_tmp = *mast->orig_r;
	struct ma_state l_tmp = *mast->orig_l;
	unsigned char depth = 0;

	do {
		mas_ascend(mast->orig_r);
		mas_ascend(mast->orig_l);
		depth++;
		if (mast->orig_r->offset < mas_data_end(mast->orig_r)) {
			mast->orig_r->offset++;
			do {
				mas_descend(mast->orig_r);
				mast->orig_r->offset = 0;
			} while (--depth);
			mast_rebalance_next(mast);
			*mast->orig_l = l_tmp;
			return true;
		} else if (mast->orig_l->offset != 0) {
			mast->orig_l->offset--;
			do {
				mas_descend(mast->orig_l);
				mast->orig_l->offset = mas_data_end(mast->orig_l);
			} while (--depth);
			mast_rebalance_prev(mast);
			*mast->orig_r = r_tmp;
			return true;
		}
	} while (!mte_is_root(mast->orig_r->node));
	*mast->orig_r = r_tmp;
	*mast->orig_l = l_tmp;
	return false;
}

inline bool mast_sufficient(struct maple_subtree_state *mast)
{
	return mast->bn->b_end > mt_min_slots[mte_node_type(mast->orig_l->node)];
}

inline bool mast_overflow(struct maple_subtree_state *mast)
{
	return mast->bn->b_end >= mt_slots[mte_node_type(mast->orig_l->node)];
}

// Rebuilds the levels from orig_l..orig_r upwards from the big node (b_end
// the entry count), count levels at most, and swaps the result in.
void mas_spanning_rebalance(struct ma_state *mas, struct maple_subtree_state *mast,
			    unsigned char count)
{
	unsigned char split, mid_split, slot = 0;
	struct maple_enode *left = nullptr, *middle = nullptr, *right = nullptr;
	struct maple_enode *old_enode;
	MA_STATE(l_mas, mas->tree, mas->index, mas->index);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);
	MA_STATE(m_mas, mas->tree, mas->index, mas->index);

	mast->l = &l_mas;
	mast->m = &m_mas;
	mast->r = &r_mas;
	l_mas.status = r_mas.status = m_mas.status = ma_none;

	if ((mast->orig_l->min != 0 || mast->orig_r->max != ULONG_MAX) &&
	    unlikely(mast->bn->b_end <= mt_min_slots[mast->bn->type]))
		mast_spanning_rebalance(mast);

	l_mas.depth = 0;
	while (count--) {
		mast->bn->b_end--;
		mast->bn->type = mte_node_type(mast->orig_l->node);
		split = mas_mab_to_node(mas, mast->bn, &left, &right, &middle, &mid_split);
		mast_set_split_parents(mast, left, middle, right, split, mid_split);
		mast_cp_to_nodes(mast, left, middle, right, split, mid_split);

		__builtin_memset(mast->bn, 0, sizeof(*mast->bn));
		mast->bn->type = mte_node_type(left);
		l_mas.depth++;
		if (mas_is_root_limits(mast->l))
			goto new_root;

		mast_ascend(mast);
		mast_combine_cp_left(mast);
		l_mas.offset = mast->bn->b_end;
		mab_set_b_end(mast->bn, &l_mas, left);
		mab_set_b_end(mast->bn, &m_mas, middle);
		mab_set_b_end(mast->bn, &r_mas, right);
		mast_combine_cp_right(mast);
		mast->orig_l->last = mast->orig_l->max;

		if (mast_sufficient(mast)) {
			if (mast_overflow(mast))
				continue;
			if (mast->orig_l->node == mast->orig_r->node) {
				// The level fits in one node of the tree.
				slot = mast->l->offset;
				break;
			}
			continue;
		}
		if (mas_is_root_limits(mast->orig_l))
			break;
		mast_spanning_rebalance(mast);
		// Data taken from a neighbour may need one more level.
		if (!count)
			count++;
	}

	l_mas.node = mt_mk_node(mas_pop_node(mas), mte_node_type(mast->orig_l->node));
	BUG_ON(!mte_to_node(l_mas.node));
	l_mas.depth++;
	mab_mas_cp(mast->bn, 0, mt_slots[mast->bn->type] - 1, &l_mas, true);
	mas_set_parent(left, l_mas.node, slot);
	if (middle)
		mas_set_parent(middle, l_mas.node, ++slot);
	if (right)
		mas_set_parent(right, l_mas.node, ++slot);

	if (mas_is_root_limits(mast->l)) {
new_root:
		mas_mn(mast->l)->parent =
			(struct maple_pnode *)((unsigned long)mas->tree | MA_ROOT_PARENT);
		while (!mte_is_root(mast->orig_l->node))
			mast_ascend(mast);
	} else {
		mas_mn(&l_mas)->parent = mas_mn(mast->orig_l)->parent;
	}

	old_enode = mast->orig_l->node;
	mas->depth = l_mas.depth;
	mas->node = l_mas.node;
	mas->min = l_mas.min;
	mas->max = l_mas.max;
	mas->offset = l_mas.offset;
	mas_wmb_replace(mas, old_enode);
	mtree_range_walk(mas);
}

// A leaf below its minimum occupancy takes in its right sibling, or its
// left one when it is the last child, and the levels above are rebuilt.
void mas_rebalance(struct ma_state *mas, struct maple_big_node *b_node)
{
	unsigned char empty_count = (unsigned char)mt_height(mas->tree);
	struct maple_subtree_state mast;
	unsigned char shift, b_end = ++b_node->b_end;
	MA_STATE(l_mas, mas->tree, mas->index, mas->last);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);

	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mast.bn = b_node;
	mast.bn->type = mte_node_type(mas->node);
	l_mas = r_mas = *mas;
	if (mas_next_sibling(&r_mas)) {
		mas_mab_cp(&r_mas, 0, mt_slots[mte_node_type(r_mas.node)], b_node, b_end);
		r_mas.last = r_mas.index = r_mas.max;
	} else {
		mas_prev_sibling(&l_mas);
		shift = mas_data_end(&l_mas) + 1;
		mab_shift_right(b_node, shift);
		mas->offset += shift;
		mas_mab_cp(&l_mas, 0, shift - 1, b_node, 0);
		b_node->b_end = shift + b_end;
		l_mas.index = l_mas.last = l_mas.min;
	}
	mas_spanning_rebalance(mas, &mast, empty_count);
}

// Walks down to the leaf holding the cursor's index, without the spanning
// test.
void mas_wr_walk_index(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;

	for (;;) {
		mas_wr_node_walk(wr);
		wr->content = wr->slots[mas->offset];
		if (ma_is_leaf(wr->type))
			return;
		mas->max = wr->r_max;
		mas->min = wr->r_min;
		mas->node = (struct maple_enode *)wr->content;
		mas->offset = 0;
		mas->depth++;
	}
}

// A NULL spanning write takes over the empty ranges at both of its ends.
void mas_extend_spanning_null(struct ma_wr_state *l_wr, struct ma_wr_state *r_wr)
{
	struct ma_state *r_mas = r_wr->mas, *l_mas = l_wr->mas;
	unsigned char l_slot = l_mas->offset;

	if (!l_wr->content)
		l_mas->index = l_wr->r_min;
	if (l_mas->index == l_wr->r_min && l_slot && !l_wr->slots[l_slot - 1]) {
		if (l_slot > 1)
			l_mas->index = l_wr->pivots[l_slot - 2] + 1;
		else
			l_mas->index = l_mas->min;
		l_mas->offset = l_slot - 1;
	}
	if (!r_wr->content) {
		if (r_mas->last < r_wr->r_max)
			r_mas->last = r_wr->r_max;
		r_mas->offset++;
	} else if (r_mas->last == r_wr->r_max && r_mas->last < r_mas->max &&
		   !r_wr->slots[r_mas->offset + 1]) {
		r_mas->last = mas_safe_pivot(r_mas, r_wr->pivots, r_mas->offset + 1, r_wr->type);
		r_mas->offset++;
	}
}

// A write that crosses node boundaries: the leaves at its two ends are
// joined with the write between them, and the levels above are rebuilt.
void mas_wr_spanning_store(struct ma_wr_state *wr)
{
	struct maple_subtree_state mast;
	struct maple_big_node b_node;
	struct ma_state *mas = wr->mas;
	unsigned char height;
	struct ma_state l_mas, r_mas;
	struct ma_wr_state r_wr, l_wr;

	if (unlikely(!mas->index && mas->last == ULONG_MAX)) {
		mas_new_root(mas, wr->entry);
		return;
	}
	// Three new nodes per level and a new root at most.
	height = (unsigned char)mt_height(mas->tree);

	// The right side walks to the slot after the write, so that both
	// ends' data can be joined.
	r_mas = *mas;
	if (r_mas.last + 1)
		r_mas.last++;
	r_mas.index = r_mas.last;
	mas_wr_init(&r_wr, &r_mas, wr->entry);
	mas_wr_walk_index(&r_wr);
	r_mas.last = r_mas.index = mas->last;

	l_mas = *mas;
	mas_wr_init(&l_wr, &l_mas, wr->entry);
	mas_wr_walk_index(&l_wr);

	if (!wr->entry) {
		mas_extend_spanning_null(&l_wr, &r_wr);
		mas->offset = l_mas.offset;
		mas->index = l_mas.index;
		mas->last = l_mas.last = r_mas.last;
	}
	if (!l_mas.index && r_mas.last == ULONG_MAX) {
		mas_set_range(mas, 0, ULONG_MAX);
		mas_new_root(mas, wr->entry);
		return;
	}

	__builtin_memset(&b_node, 0, sizeof(b_node));
	mas_store_b_node(&l_wr, &b_node, l_mas.end);
	if (r_mas.max > r_mas.last)
		mas_mab_cp(&r_mas, r_mas.offset, r_mas.end, &b_node, b_node.b_end + 1);
	else
		b_node.b_end++;

	// Later walks of the left side look for the index alone.
	l_mas.index = l_mas.last = mas->index;

	mast.bn = &b_node;
	mast.orig_l = &l_mas;
	mast.orig_r = &r_mas;
	mas_spanning_rebalance(mas, &mast, height + 1);
}

// A leaf that overflows or falls short: its data with the write is built
// in the big node, then split or rebalanced.
void mas_wr_bnode(struct ma_wr_state *wr)
{
	struct maple_big_node b_node;

	__builtin_memset(&b_node, 0, sizeof(b_node));
	mas_store_b_node(wr, &b_node, wr->offset_end);
	WARN_ON_ONCE(wr->mas->store_type != wr_rebalance &&
		     wr->mas->store_type != wr_split_store);
	if (wr->mas->store_type == wr_rebalance)
		mas_rebalance(wr->mas, &b_node);
	else
		mas_split(wr->mas, &b_node);
}

// The end of a bulk fill: a last leaf of n ranges, too short, takes the
// ranges after the middle of its left sibling.
void mas_destroy_rebalance(struct ma_state *mas, unsigned char n)
{
	enum maple_type mt = mte_node_type(mas->node);
	struct maple_node *node = mas_mn(mas), *pnode;
	unsigned long *pivots = ma_pivots(node, mt), *l_pivs;
	void **slots = ma_slots(node, mt), **l_slots;
	unsigned char split = mt_slots[mt] / 2, l_end, moved, offset, new_end;
	bool in_rcu = mt_in_rcu(mas->tree);
	struct ma_state parent = *mas, l_mas;
	struct maple_node buf;
	unsigned long l_max;

	if (mas_ascend(&parent) || !parent.offset)
		return;
	offset = parent.offset;
	pnode = mas_mn(&parent);
	l_mas = parent;
	l_mas.offset = offset - 1;
	mas_descend(&l_mas);
	l_end = mas_data_end(&l_mas);
	l_pivs = ma_pivots(mas_mn(&l_mas), mt);
	l_slots = ma_slots(mas_mn(&l_mas), mt);
	if (!l_slots[split])
		split++;
	if (split >= l_end)
		return;
	moved = l_end - split;
	l_max = l_pivs[split];

	// The moved ranges, the last ending at the sibling's max, then the
	// short leaf's own.
	__builtin_memset(&buf, 0, sizeof(buf));
	unsigned long *bp = ma_pivots(&buf, mt);
	void **bs = ma_slots(&buf, mt);
	for (unsigned char i = 0; i < moved; i++) {
		unsigned char from = split + 1 + i;
		bs[i] = l_slots[from];
		bp[i] = mas_safe_pivot(&l_mas, l_pivs, from, mt);
	}
	for (unsigned char j = 0; j < n; j++) {
		bs[moved + j] = slots[j];
		bp[moved + j] = mas_safe_pivot(mas, pivots, j, mt);
	}
	new_end = moved + n - 1;
	mas_leaf_set_meta(&buf, mt, new_end);

	if (!in_rcu) {
		buf.parent = node->parent;
		__builtin_memcpy(node, &buf, sizeof(buf));
		ma_pivots(pnode, mte_node_type(parent.node))[offset - 1] = l_max;
		for (unsigned char i = split + 1; i < mt_slots[mt]; i++)
			l_slots[i] = nullptr;
		for (unsigned char i = split + 1; i < mt_pivots[mt]; i++)
			l_pivs[i] = 0;
		mas_leaf_set_meta(mas_mn(&l_mas), mt, split);
	} else {
		// Readers may be inside all three: new copies are swapped in
		// with the parent.
		struct maple_node *nleaf = mas_pop_node(mas), *nleft = mas_pop_node(mas);
		struct maple_node *npar = mas_pop_node(mas);
		enum maple_type ptype = mte_node_type(parent.node);

		if (WARN_ON(!nleaf || !nleft || !npar)) {
			struct maple_node *got[] = {nleaf, nleft, npar};
			for (struct maple_node *x : got)
				if (x)
					mas_push_node(mas, x);
			return;
		}
		__builtin_memcpy(nleaf, &buf, sizeof(buf));
		__builtin_memcpy(ma_pivots(nleft, mt), l_pivs, (split + 1) * sizeof(unsigned long));
		__builtin_memcpy(ma_slots(nleft, mt), l_slots, (split + 1) * sizeof(void *));
		mas_leaf_set_meta(nleft, mt, split);
		__builtin_memcpy(npar, pnode, sizeof(*npar));
		ma_slots(npar, ptype)[offset - 1] = mt_mk_node(nleft, mt);
		ma_slots(npar, ptype)[offset] = mt_mk_node(nleaf, mt);
		ma_pivots(npar, ptype)[offset - 1] = l_max;
		struct maple_enode *enpar = mt_mk_node(npar, ptype);
		mas_replace_node(&parent, pnode, enpar);
		parent.node = enpar;
		pnode = npar;
		mas_adopt_children(&parent, enpar);
		mte_set_node_dead(node);
		mas_free_node(mas, node);
		mte_set_node_dead(mas_mn(&l_mas));
		mas_free_node(mas, mas_mn(&l_mas));
		node = nleaf;
	}
	if (mt_is_alloc(mas->tree)) {
		void **pslots = ma_slots(pnode, maple_arange_64);
		unsigned long l_min = offset > 1 ? pnode->ma64.pivot[offset - 2] + 1 : parent.min;

		pnode->ma64.gap[offset - 1] =
			mt_node_max_gap((struct maple_enode *)pslots[offset - 1], l_min, l_max);
		pnode->ma64.gap[offset] =
			mt_node_max_gap((struct maple_enode *)pslots[offset], l_max + 1, mas->max);
		ma_set_meta_gap(pnode);
		mas_update_gap(&parent);
	}
}

// Runs the classified store. Every node it may need is held beforehand.
void mas_wr_store_entry(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned char new_end;

	switch (mas->store_type) {
	case wr_invalid:
		BUG();
		break;
	case wr_new_root:
		mas_new_root(mas, wr->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr->entry);
		break;
	case wr_exact_fit:
		mas_wr_exact_fit(wr);
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr);
		break;
	case wr_append:
		mas_wr_append(wr, mas_wr_new_end(wr));
		break;
	case wr_node_store:
		new_end = mas_wr_new_end(wr);
		mas_wr_node_store(wr, new_end);
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr);
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr);
		break;
	}
}

// Prepares and classifies a write and takes its worst-case node count
// without blocking; false with -ENOMEM in the cursor on a shortfall.
bool mas_wr_preallocate(struct ma_wr_state *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned long need;

	mas_wr_prealloc_setup(wr);
	mas_wr_store_type(wr);
	need = mas_prealloc_calc(wr, wr->entry);
	if (need && mas_allocated(mas) < need) {
		mas_node_count_gfp(mas, need, GFP_NOWAIT);
		if (mas_is_err(mas))
			return false;
	}
	return true;
}

// Stores with nodes taken without blocking; 0 or -ENOMEM in the cursor
// for the caller's mas_nomem retry.
int mas_wr_try(struct ma_state *mas, void *entry)
{
	struct ma_wr_state wr;

	mas_wr_init(&wr, mas, entry);
	if (!mas_wr_preallocate(&wr))
		return -ENOMEM;
	mas_wr_store_entry(&wr);
	return mas_is_err(mas) ? xa_err(mas->node) : 0;
}

// Insert: only over a range that is wholly empty.
void *mas_insert(struct ma_state *mas, void *entry)
{
	struct ma_wr_state wr;

	unsigned long need;

	mas_wr_init(&wr, mas, entry);
	wr.content = mas_start(mas);
	if (wr.content)
		goto exists;
	// An occupied range is reported before any node is taken for it.
	mas_wr_prealloc_setup(&wr);
	mas_wr_store_type(&wr);
	if (mas->store_type == wr_spanning_store)
		goto exists;
	if (mas->store_type != wr_new_root && mas->store_type != wr_store_root) {
		wr.offset_end = mas->offset;
		wr.end_piv = wr.r_max;
		if (wr.content || mas->last > wr.r_max)
			goto exists;
	}
	need = mas_prealloc_calc(&wr, entry);
	if (need && mas_allocated(mas) < need) {
		mas_node_count_gfp(mas, need, GFP_NOWAIT);
		if (mas_is_err(mas))
			return nullptr;
	}
	mas_wr_store_entry(&wr);
	return wr.content;
exists:
	mas_set_err(mas, -EEXIST);
	return wr.content;
}

// The raw entry at index, under the writer's lock.
void *mt_locked_load(struct maple_tree *mt, unsigned long index, unsigned long *rmin,
		     unsigned long *rmax)
{
	void *root = mt->ma_root;

	if (!xa_is_node(root)) {
		if (!root) {
			*rmin = 0;
			*rmax = ULONG_MAX;
			return nullptr;
		}
		if (index == 0) {
			*rmin = *rmax = 0;
			return root;
		}
		*rmin = 1;
		*rmax = ULONG_MAX;
		return nullptr;
	}
	struct mt_path p;
	mt_path_walk(mt, index, &p);
	int leaf = p.height - 1;
	struct maple_node *node = p.node[leaf];
	enum maple_type type = (enum maple_type)p.type[leaf];
	unsigned long *pivots = ma_pivots(node, type);
	unsigned char off = p.off[leaf];
	*rmin = off ? pivots[off - 1] + 1 : p.min[leaf];
	*rmax = off < p.end[leaf] ? pivots[off] : p.max[leaf];
	return ma_slots(node, type)[off];
}

// Free ranges: the lowest (or highest) start s with [s, s + size - 1]
// empty and inside [min, max], found by descending only into slots whose
// recorded gap is large enough.
bool mt_gap_search(struct maple_tree *mt, struct maple_enode *enode, unsigned long nmin,
		   unsigned long nmax, unsigned long min, unsigned long max, unsigned long size,
		   bool rev, unsigned long *found)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, nmax);

	for (int step = 0; step <= end; step++) {
		int j = rev ? end - step : step;
		unsigned long smin = j ? pivots[j - 1] + 1 : nmin;
		unsigned long smax = j < end ? pivots[j] : nmax;

		if (smax < min || smin > max)
			continue;
		if (ma_is_leaf(type)) {
			if (slots[j])
				continue;
			unsigned long s = kmax(smin, min), e = kmin(smax, max);
			if (e - s < size - 1)
				continue;
			*found = rev ? e - size + 1 : s;
			return true;
		}
		if (type == maple_arange_64 && node->ma64.gap[j] < size)
			continue;
		if (mt_gap_search(mt, (struct maple_enode *)slots[j], smin, smax, min, max, size,
				  rev, found))
			return true;
	}
	return false;
}

int mas_gap_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size,
		 bool rev)
{
	struct maple_tree *mt = mas->tree;
	void *root = mt->ma_root;
	unsigned long found;

	if (min > max || size == 0 || max - min < size - 1)
		return -EINVAL;

	// A continued search looks past the free range it returned last.
	if (mas->status != ma_start) {
		unsigned long rmin, rmax;
		mt_locked_load(mt, rev ? mas->last : mas->index, &rmin, &rmax);
		if (rev) {
			if (rmin == 0 || rmin - 1 < min)
				return -EBUSY;
			max = rmin - 1;
		} else {
			if (rmax == ULONG_MAX || rmax + 1 > max)
				return -EBUSY;
			min = rmax + 1;
		}
		if (max - min < size - 1)
			return -EBUSY;
	}

	if (!xa_is_node(root)) {
		if (root && min == 0)
			min = 1;
		if (min > max || max - min + 1 < size)
			return -EBUSY;
		if (rev) {
			mas->last = max;
			mas->index = max - size + 1;
		} else {
			mas->index = min;
			mas->last = min + size - 1;
		}
		mas->status = ma_active;
		mas->node = nullptr;
		return 0;
	}
	if (!mt_gap_search(mt, mte_safe_root(root), 0, ULONG_MAX, min, max, size, rev, &found))
		return -EBUSY;
	mas->index = found;
	mas->last = found + size - 1;
	mas->status = ma_pause;
	mas->node = nullptr;
	return 0;
}

// Copies a subtree node for node; NULL when memory runs out (nothing of
// the copy is left behind).
struct maple_enode *mt_dup_subtree(struct maple_enode *old, unsigned long max, gfp_t gfp)
{
	struct maple_node *on = mte_to_node(old);
	enum maple_type type = mte_node_type(old);
	struct maple_node *nn = mt_node_alloc(gfp);

	if (!nn)
		return nullptr;
	__builtin_memcpy(nn, on, sizeof(*nn));
	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(on, type);
		unsigned char end = ma_data_end(on, type, pivots, max);
		void **slots = ma_slots(nn, type);
		for (int j = 0; j <= end; j++) {
			unsigned long cmax = j < end ? pivots[j] : max;
			struct maple_enode *child =
				mt_dup_subtree((struct maple_enode *)slots[j], cmax, gfp);
			if (!child) {
				for (int i = 0; i < j; i++)
					mt_destroy_walk(nullptr, (struct maple_enode *)slots[i]);
				mt_node_free(nn);
				return nullptr;
			}
			slots[j] = child;
			mte_set_parent(mte_to_node(child), nn, j);
		}
	}
	return mt_mk_node(nn, type);
}

// Destroys a detached subtree: every node is marked dead first, so that
// readers still inside restart, then freed (after a grace period in RCU
// mode). Only slots are read: the first pivot of a removed subtree's top
// node may carry the chain of removed subtrees. An internal node's used
// slots are the leading ones that hold a node of a real kind; the
// metadata in the last slot of a node that is not full has no address.
void mt_destroy_walk(struct maple_tree *mt, struct maple_enode *enode)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);

	mte_set_node_dead(node);
	if (!ma_is_leaf(type)) {
		void **slots = ma_slots(node, type);
		for (int j = 0; j < mt_slots[type]; j++) {
			struct maple_enode *child = (struct maple_enode *)slots[j];
			if (!mte_to_node(child) || !mte_node_type(child))
				break;
			mt_destroy_walk(mt, child);
		}
	}
	if (mt && mt_in_rcu(mt))
		call_rcu(&node->rcu, mt_free_rcu);
	else
		mt_node_free(node);
}

} // namespace

extern "C" {

void maple_tree_init(void)
{
	maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node),
					     sizeof(struct maple_node), SLAB_PANIC, nullptr);
}

void mt_free_rcu(struct rcu_head *head)
{
	struct maple_node *node = container_of(head, struct maple_node, rcu);
	mt_node_free(node);
}

void *mas_walk(struct ma_state *mas)
{
	void *entry;

	mas->status = ma_start;
	mas->node = nullptr;
retry:
	entry = mas_state_walk(mas);
	if (mas->status == ma_start) {
		goto retry;
	} else if (mas->status == ma_none) {
		mas->index = 0;
		mas->last = ULONG_MAX;
	} else if (mas->status == ma_root) {
		if (mas->index == 0) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = ULONG_MAX;
		mas->status = ma_none;
		return nullptr;
	}
	return entry;
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
retry:
	entry = mas_start(&mas);
	if (mas.status == ma_none)
		goto unlock;
	if (mas.status == ma_root) {
		if (index)
			entry = nullptr;
		goto unlock;
	}
	entry = mtree_lookup_walk(&mas);
	if (!entry && mas.status == ma_start)
		goto retry;
unlock:
	rcu_read_unlock();
	if (xa_is_zero(entry))
		return nullptr;
	return entry;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, false);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	// The common step of an iteration: an active cursor below max goes
	// straight on to the next slot.
	if (likely(mas->status == ma_active && mas->last < max))
		goto next;
	if (mas_find_setup(mas, max, &entry))
		return entry;
next:
	entry = mas_next_slot(mas, max, false);
	mas->status = ma_active;
	return entry;
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	void *entry = nullptr;

	if (mas_find_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	void *entry = nullptr;

	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

void mas_pause(struct ma_state *mas)
{
	mas->status = ma_pause;
	mas->node = nullptr;
}

void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (*index > max)
		return nullptr;

	rcu_read_lock();
retry:
	entry = mas_state_walk(&mas);
	if (mas.status == ma_start)
		goto retry;
	if (unlikely(xa_is_zero(entry)))
		entry = nullptr;
	if (entry)
		goto unlock;
	while (mas_is_active(&mas) && (mas.last < max)) {
		entry = mas_next_slot(&mas, max, false);
		if (likely(entry && !xa_is_zero(entry)))
			break;
		entry = nullptr;
	}
	if (mas.status == ma_none || mas.status == ma_root) {
		if (mas.status == ma_root && *index == 0)
			goto unlock;
		entry = nullptr;
	}
unlock:
	rcu_read_unlock();
	if (likely(entry)) {
		*index = mas.last + 1;
		if (mas.status == ma_root)
			*index = 1;
	}
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	if (!(*index))
		return nullptr;
	return mt_find(mt, index, max);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	void *entry;
	MA_STATE(mas, mt, index, index);

	rcu_read_lock();
	entry = mas_next(&mas, max);
	rcu_read_unlock();
	return entry;
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	void *entry;
	MA_STATE(mas, mt, index, index);

	rcu_read_lock();
	entry = mas_prev(&mas, min);
	rcu_read_unlock();
	return entry;
}

void *mas_store(struct ma_state *mas, void *entry)
{
	struct ma_wr_state wr;

	lockdep_assert(mt_write_locked(mas->tree));
	if (mas->index > mas->last) {
		mas_set_err(mas, -EINVAL);
		return nullptr;
	}
	mas_wr_init(&wr, mas, entry);
	if (mas->mas_flags & MAS_PREALLOCATED) {
		mas_wr_prealloc_setup(&wr);
		mas_wr_store_type(&wr);
		mas_wr_store_entry(&wr);
		BUG_ON(mas_is_err(mas));
		return wr.content;
	}
	if (!mas_wr_preallocate(&wr))
		return nullptr;
	mas_wr_store_entry(&wr);
	if (mas_is_err(mas))
		return nullptr;
	mas_destroy(mas);
	return wr.content;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index, last = mas->last;
	int ret = 0;

	lockdep_assert(mt_write_locked(mas->tree));
retry:
	mas_wr_try(mas, entry);
	if (unlikely(mas_nomem(mas, gfp))) {
		// The NULL widening may have moved the range.
		if (!entry)
			__mas_set_range(mas, index, last);
		goto retry;
	}
	if (mas_is_err(mas))
		ret = xa_err(mas->node);
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	struct ma_wr_state wr;

	lockdep_assert(mt_write_locked(mas->tree));
	mas_wr_init(&wr, mas, entry);
	mas_wr_prealloc_setup(&wr);
	mas_wr_store_type(&wr);
	mas_wr_store_entry(&wr);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	struct ma_wr_state wr;
	unsigned long count;

	mas_wr_init(&wr, mas, entry);
	mas_wr_prealloc_setup(&wr);
	mas_wr_store_type(&wr);
	count = mas_prealloc_calc(&wr, entry);
	mas->mas_flags &= ~MAS_PREALLOCATED;
	if (count) {
		mas_node_count_gfp(mas, count, gfp);
		if (mas_is_err(mas)) {
			int ret = xa_err(mas->node);
			mas_set_alloc_req(mas, 0);
			mas_destroy(mas);
			mas_reset(mas);
			return ret;
		}
	}
	mas->mas_flags |= MAS_PREALLOCATED;
	return 0;
}

bool mas_nomem(struct ma_state *mas, gfp_t gfp)
{
	unsigned long want;

	if (likely(mas->node != (struct maple_enode *)xa_mk_internal((unsigned long)-ENOMEM)))
		return false;
	want = mas_allocated(mas) + mas_alloc_req(mas);
	mas->status = ma_start;
	mas->node = nullptr;
	if ((gfp & __GFP_DIRECT_RECLAIM) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_node_count_gfp(mas, want, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_node_count_gfp(mas, want, gfp);
	}
	if (mas_allocated(mas) < want || mas_is_err(mas)) {
		mas_set_err(mas, -ENOMEM);
		return false;
	}
	mas_reset(mas);
	return true;
}

void mas_destroy(struct ma_state *mas)
{
	unsigned long held;
	struct maple_alloc *head;

	// A bulk fill whose last split left a short leaf behind evens it out
	// with its left sibling.
	if (mas->mas_flags & MAS_REBALANCE_PENDING) {
		mas_reset(mas);
		mas_start(mas);
		if (mas->status == ma_active) {
			mtree_range_walk(mas);
			if (mas->status == ma_active && !mte_is_root_node(mte_to_node(mas->node)) &&
			    mas->end + 1 < mt_min_slots[mte_node_type(mas->node)] - 1)
				mas_destroy_rebalance(mas, mas->end + 1);
		}
	}
	held = mas_allocated(mas);
	head = held ? mas->alloc : nullptr;
	mas->mas_flags &= ~(MAS_BULK | MAS_PREALLOCATED | MAS_REBALANCE_PENDING);
	// Freed straight from the chain, a batch at a time: nothing is zeroed
	// on the way out.
	while (held) {
		void *batch[MT_BULK];
		size_t n = 0;

		while (held && n < MT_BULK) {
			batch[n++] = head;
			head = --held ? head->slot[0] : nullptr;
		}
		mt_node_free_bulk(n, batch);
	}
	mas->alloc = nullptr;
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	struct maple_enode *node = mas->node;
	// Room for an empty range between entries and an empty tail; leaves
	// are filled to 14 of 16 slots, internal nodes to their slots less 2,
	// and a split needs two nodes and a new parent on top.
	int n = (int)nr_entries, r = kmax(n, 2 * n + 1);
	unsigned long leaves = DIV_ROUND_UP((unsigned long)r, MAPLE_RANGE64_SLOTS - 2);
	unsigned long internal = DIV_ROUND_UP(
		leaves, mt_is_alloc(mas->tree) ? MAPLE_ARANGE64_SLOTS - 2 : MAPLE_RANGE64_SLOTS - 2);

	mas->mas_flags |= MAS_BULK;
	mas_node_count_gfp(mas, leaves + internal + 3, GFP_KERNEL);
	if (mas_is_err(mas)) {
		int ret = xa_err(mas->node);
		mas->node = node;
		mas_destroy(mas);
		mas_reset(mas);
		return ret;
	}
	mas->mas_flags |= MAS_PREALLOCATED;
	return 0;
}

void *mas_erase(struct ma_state *mas)
{
	unsigned long index = mas->index;
	void *entry;

	lockdep_assert(mt_write_locked(mas->tree));
	mas_reset(mas);
	entry = mas_state_walk(mas);
	if (!entry) {
		mas_reset(mas);
		return nullptr;
	}
	if (mas->status == ma_root)
		mas->index = mas->last = 0;
retry:
	mas_reset(mas);
	mas_wr_try(mas, nullptr);
	if (mas_nomem(mas, GFP_KERNEL)) {
		mas_set(mas, index);
		mas_state_walk(mas);
		if (mas->status == ma_root)
			mas->index = mas->last = 0;
		goto retry;
	}
	mas_destroy(mas);
	return entry;
}

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last,
		      void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	int ret;

	if (index > last)
		return -EINVAL;
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;

	mtree_lock(mt);
	ret = mas_store_gfp(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

// Inserts only when every index of the range is empty.
static int mas_insert_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	int ret = 0;

retry:
	mas_insert(mas, entry);
	if (mas_nomem(mas, gfp))
		goto retry;
	if (mas_is_err(mas))
		ret = xa_err(mas->node);
	mas_destroy(mas);
	return ret;
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last,
		       void *entry, gfp_t gfp)
{
	MA_STATE(ms, mt, first, last);
	int ret;

	if (first > last)
		return -EINVAL;
	if (WARN_ON_ONCE(xa_is_advanced(entry)))
		return -EINVAL;

	mtree_lock(mt);
	ret = mas_insert_gfp(&ms, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max,
		   unsigned long size)
{
	return mas_gap_area(mas, min, max, size, false);
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max,
		       unsigned long size)
{
	return mas_gap_area(mas, min, max, size, true);
}

static int mtree_alloc_any(struct maple_tree *mt, unsigned long *startp, void *entry,
			   unsigned long size, unsigned long min, unsigned long max, gfp_t gfp,
			   bool rev)
{
	MA_STATE(mas, mt, 0, 0);
	int ret;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;

	mtree_lock(mt);
retry:
	mas_reset(&mas);
	ret = mas_gap_area(&mas, min, max, size, rev);
	if (ret)
		goto unlock;
	{
		unsigned long s = mas.index, l = mas.last;
		mas_set_range(&mas, s, l);
		if (mas_wr_try(&mas, entry)) {
			if (mas_nomem(&mas, gfp))
				goto retry;
			ret = xa_err(mas.node);
		} else {
			*startp = s;
		}
	}
unlock:
	mtree_unlock(mt);
	mas_destroy(&mas);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry,
		      unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_any(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long size, unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_any(mt, startp, entry, size, min, max, gfp, true);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry,
		     unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		     gfp_t gfp)
{
	unsigned long min = range_lo;
	int ret = 0;

	range_lo = kmax(min, *next);
	mas_reset(mas);
	ret = mas_empty_area(mas, range_lo, range_hi, 1);
	if ((mas->tree->ma_flags & MT_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		mas->tree->ma_flags &= ~MT_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && range_lo > min) {
		mas_reset(mas);
		ret = mas_empty_area(mas, min, range_hi, 1);
		if (ret == 0)
			ret = 1;
	}
	if (ret < 0)
		return ret;

	unsigned long idx = mas->index;
	for (;;) {
		mas_set_range(mas, idx, idx);
		if (!mas_wr_try(mas, entry))
			break;
		if (!mas_nomem(mas, gfp)) {
			mas_destroy(mas);
			return xa_err(mas->node);
		}
	}
	mas->index = mas->last = idx;
	*startp = idx;
	*next = idx + 1;
	if (*next == 0)
		mas->tree->ma_flags |= MT_FLAGS_ALLOC_WRAPPED;
	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry,
		       unsigned long range_lo, unsigned long range_hi, unsigned long *next,
		       gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	int ret;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	mtree_lock(mt);
	ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mtree_unlock(mt);
	return ret;
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	void *entry;
	MA_STATE(mas, mt, index, index);

	mtree_lock(mt);
	entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_, gfp_t gfp)
{
	void *root = mt->ma_root;
	struct maple_enode *copy;

	if ((mt->ma_flags & ~MT_FLAGS_HEIGHT_MASK) != (new_->ma_flags & ~MT_FLAGS_HEIGHT_MASK) ||
	    new_->ma_root)
		return -EINVAL;
	if (!xa_is_node(root)) {
		new_->ma_flags = mt->ma_flags;
		rcu_assign_pointer(new_->ma_root, root);
		return 0;
	}
	copy = mt_dup_subtree(mte_safe_root(root), ULONG_MAX, gfp);
	if (!copy)
		return -ENOMEM;
	WRITE_ONCE(mte_to_node(copy)->parent,
		   (struct maple_pnode *)((unsigned long)new_ | MA_ROOT_PARENT));
	new_->ma_flags = mt->ma_flags;
	rcu_assign_pointer(new_->ma_root, mte_mk_root(copy));
	return 0;
}

int mtree_dup(struct maple_tree *mt, struct maple_tree *new_, gfp_t gfp)
{
	int ret;

	mtree_lock(new_);
	mtree_lock(mt);
	ret = __mt_dup(mt, new_, gfp);
	mtree_unlock(mt);
	mtree_unlock(new_);
	return ret;
}

void __mt_destroy(struct maple_tree *mt)
{
	void *root = mt->ma_root;

	lockdep_assert(mt_write_locked(mt));
	rcu_assign_pointer(mt->ma_root, nullptr);
	if (xa_is_node(root))
		mt_destroy_walk(mt, mte_safe_root(root));
	mt->ma_flags &= ~MT_FLAGS_HEIGHT_MASK;
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

void mt_set_in_rcu(struct maple_tree *mt)
{
	if (mt_external_lock(mt)) {
		mt->ma_flags |= MT_FLAGS_USE_RCU;
		return;
	}
	mtree_lock(mt);
	mt->ma_flags |= MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}

void mt_clear_in_rcu(struct maple_tree *mt)
{
	if (mt_external_lock(mt)) {
		mt->ma_flags &= ~MT_FLAGS_USE_RCU;
		return;
	}
	mtree_lock(mt);
	mt->ma_flags &= ~MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}

} // extern "C"
