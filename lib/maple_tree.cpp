// The maple tree: node format, readers, writers, gap search, duplication.
//
// A write walks once to its leaf and is classified by what it does there.
// Stores that stay within a leaf change it in place where no reader can be
// hurt (one slot, or one slot and one pivot; outside RCU mode also appends
// and whole-leaf rewrites); in RCU mode a rewritten leaf is a new node
// swapped in with one pointer store. Splits, merges with a sibling and
// stores that cross node boundaries go through one rebuild: the ranges of
// the affected nodes at one level are collected, the write is applied to
// them, and they are packed into as many new nodes as needed, level by
// level upwards, published with one pointer store in the first ancestor
// that keeps its shape (or in the root). Replaced nodes are marked dead
// and freed after a grace period in RCU mode. One writer runs at a time
// under the tree's lock.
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
// Marks a freshly built node that has not been linked to its parent yet.
constexpr unsigned long MT_NEW_NODE = 0x80;
constexpr int MT_PATH_MAX = 24;
constexpr int MT_ITEMS_MAX = 80;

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

constexpr unsigned long MT_NODE_RAW = 256 + 255 + sizeof(void *);

// Nodes must be 256-aligned: the kind travels in the low byte of every
// pointer to one. The general allocator does not promise that, so the
// node is carved out of a larger block whose address is kept just before it.
struct maple_node *mt_node_alloc(gfp_t gfp)
{
	void *raw = kmalloc(MT_NODE_RAW, gfp & ~__GFP_ZERO);
	unsigned long aligned;

	if (!raw)
		return nullptr;
	aligned = ((unsigned long)raw + sizeof(void *) + 255) & ~255UL;
	((void **)aligned)[-1] = raw;
	// Not zeroed: a spare node is zeroed when it is taken for use.
	return (struct maple_node *)aligned;
}

void mt_node_free(struct maple_node *node)
{
	kfree(((void **)node)[-1]);
}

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
	while (mas_allocated(mas) < count) {
		struct maple_node *node = mt_node_alloc(gfp);
		if (!node) {
			mas_set_alloc_req(mas, count - mas_allocated(mas));
			mas_set_err(mas, -ENOMEM);
			return;
		}
		mas_push_node(mas, node);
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

// Range end of the cursor's slot in its leaf.
__always_inline unsigned long mas_slot_last(struct ma_state *mas)
{
	struct maple_node *node = mte_to_node(mas->node);
	unsigned long *pivots = ma_pivots(node, mte_node_type(mas->node));
	return mas->offset < mas->end ? pivots[mas->offset] : mas->max;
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
			mas->index = mas->last + 1;
			mas->offset++;
			mas->last = mas_slot_last(mas);
		} else if (!mas_next_leaf(mas)) {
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

struct mt_item {
	unsigned long last;
	void *entry;
};

struct mt_path {
	int height;
	struct maple_node *node[MT_PATH_MAX];
	unsigned char type[MT_PATH_MAX];
	unsigned char off[MT_PATH_MAX];
	unsigned char end[MT_PATH_MAX];
	unsigned long min[MT_PATH_MAX];
	unsigned long max[MT_PATH_MAX];
};

struct mt_wr {
	struct ma_state *mas;
	struct maple_tree *mt;
	bool count_only;
	bool failed;
	unsigned long count;
	struct maple_node *new_head;
	struct mt_path lo, hi;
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

// Appends slots [from, to] of a node with the given max to the items.
void mt_node_items(struct maple_node *node, enum maple_type type, unsigned char end,
		   unsigned long max, int from, int to, struct mt_item *items, int *n)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);

	for (int j = from; j <= to; j++) {
		BUG_ON(*n >= MT_ITEMS_MAX);
		items[*n].last = j < end ? pivots[j] : max;
		items[*n].entry = slots[j];
		(*n)++;
	}
}

// Merges neighbouring empty ranges: no two NULL slots are ever adjacent.
void mt_coalesce(struct mt_item *items, int *n)
{
	int out = 0;

	for (int i = 0; i < *n; i++) {
		if (out && !items[i].entry && !items[out - 1].entry) {
			items[out - 1].last = items[i].last;
			continue;
		}
		items[out++] = items[i];
	}
	*n = out;
}

// Applies the write [index, last] = entry to items covering the region
// that starts at rmin. Items from two leaves that are not neighbours may
// leave a hole between them; the write covers it.
void mt_overlay(struct mt_item *items, int *n, unsigned long rmin, unsigned long index,
		unsigned long last, void *entry)
{
	struct mt_item mid[3];
	int i0 = 0, i1, m = 0, tail;

	while (items[i0].last < index)
		i0++;
	i1 = i0;
	while (items[i1].last < last)
		i1++;
	unsigned long start0 = i0 ? items[i0 - 1].last + 1 : rmin;
	if (start0 < index)
		mid[m++] = {index - 1, items[i0].entry};
	mid[m++] = {last, entry};
	if (items[i1].last > last)
		mid[m++] = {items[i1].last, items[i1].entry};

	tail = *n - (i1 + 1);
	BUG_ON(i0 + m + tail > MT_ITEMS_MAX);
	__builtin_memmove(&items[i0 + m], &items[i1 + 1], tail * sizeof(*items));
	for (int j = 0; j < m; j++)
		items[i0 + j] = mid[j];
	*n = i0 + m + tail;
	mt_coalesce(items, n);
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

struct maple_node *mt_wr_new_node(struct mt_wr *wr)
{
	struct ma_state *mas = wr->mas;
	struct maple_node *node = nullptr;

	if (mas_allocated(mas))
		node = mas_pop_node(mas);
	if (!node) {
		node = mt_node_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (node)
			__builtin_memset(node, 0, sizeof(*node));
	}
	if (!node) {
		// A preallocated store that runs short is a broken count.
		BUG_ON(mas->mas_flags & MAS_PREALLOCATED);
		wr->failed = true;
		return nullptr;
	}
	node->parent = (struct maple_pnode *)((unsigned long)wr->new_head | MT_NEW_NODE);
	wr->new_head = node;
	return node;
}

void mt_fill_node(struct maple_tree *mt, struct maple_node *node, enum maple_type type,
		  const struct mt_item *it, int cnt, unsigned long min)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	int npiv = mt_pivots[type];
	unsigned char end = (unsigned char)(cnt - 1);

	for (int j = 0; j < cnt; j++) {
		slots[j] = it[j].entry;
		if (j < npiv)
			pivots[j] = it[j].last;
	}
	if (type == maple_arange_64) {
		for (int j = 0; j < cnt; j++) {
			unsigned long cmin = j ? it[j - 1].last + 1 : min;
			node->ma64.gap[j] = mt_node_max_gap((struct maple_enode *)it[j].entry,
							    cmin, it[j].last);
		}
		node->ma64.meta.end = end;
		ma_set_meta_gap(node);
	} else if (end < npiv) {
		node->mr64.meta.end = end;
	}
}

// Packs items into as few nodes of a kind as fit, balanced; no leaf but the
// last may end in an empty range. Returns the node count, 0 on failure.
int mt_pack(struct mt_wr *wr, struct mt_item *items, int n, enum maple_type type,
	    unsigned long min, struct maple_enode **out, unsigned long *out_max)
{
	int cap = mt_slots[type];
	bool leaf = ma_is_leaf(type);
	int per = leaf ? cap - 1 : cap;
	int k = n <= cap ? 1 : (n + per - 1) / per;
	int start = 0;

	BUG_ON(k > 8 || n < 1);
	bool bulk = (wr->mas->mas_flags & MAS_BULK) && k == 2;
	for (int i = 0; i < k; i++) {
		int left = n - start, nodes = k - i;
		int cnt = (left + nodes - 1) / nodes;

		// A bulk fill stores in ascending order: the left node is
		// filled and the right one keeps the minimum for the next
		// stores to land in.
		if (bulk && i == 0) {
			cnt = n - mt_min_slots[type];
			if (leaf)
				wr->mas->mas_flags |= MAS_REBALANCE_PENDING;
		}
		if (leaf && i < k - 1 && !items[start + cnt - 1].entry)
			cnt--;
		if (cnt > cap)
			cnt = cap;
		unsigned long nmin = start ? items[start - 1].last + 1 : min;
		if (wr->count_only) {
			wr->count++;
			out[i] = mt_mk_node((struct maple_node *)(256UL * (i + 1)), type);
		} else {
			struct maple_node *node = mt_wr_new_node(wr);
			if (!node)
				return 0;
			mt_fill_node(wr->mt, node, type, &items[start], cnt, nmin);
			out[i] = mt_mk_node(node, type);
		}
		out_max[i] = items[start + cnt - 1].last;
		start += cnt;
	}
	BUG_ON(start != n);
	return k;
}

// Links the new nodes below top to their parents, top down.
void mt_adopt(struct maple_enode *top, unsigned long max)
{
	struct maple_node *node = mte_to_node(top);
	enum maple_type type = mte_node_type(top);

	if (ma_is_leaf(type))
		return;
	unsigned long *pivots = ma_pivots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	void **slots = ma_slots(node, type);
	for (unsigned int j = 0; j <= end; j++) {
		struct maple_enode *child = (struct maple_enode *)slots[j];
		struct maple_node *cn = mte_to_node(child);
		bool fresh = ((unsigned long)cn->parent & MAPLE_NODE_MASK) == MT_NEW_NODE;

		mte_set_parent(cn, node, j);
		if (fresh)
			mt_adopt(child, j < end ? pivots[j] : max);
	}
}

// Frees what is left of a replaced node: children still pointing at it
// were not taken over by a new node and go too.
void mt_free_old(struct ma_state *mas, struct maple_enode *enode, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);

	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		void **slots = ma_slots(node, type);
		mte_set_node_dead(node);
		for (int j = 0; j <= end; j++) {
			struct maple_enode *child = (struct maple_enode *)slots[j];
			if (mte_parent(mte_to_node(child)) == node)
				mt_free_old(mas, child, j < end ? pivots[j] : max);
		}
	} else {
		mte_set_node_dead(node);
	}
	mas_free_node(mas, node);
}

// Frees unpublished nodes after a failed build; they go back to the cursor.
void mt_wr_abort(struct mt_wr *wr)
{
	struct maple_node *node = wr->new_head;

	while (node) {
		struct maple_node *next =
			(struct maple_node *)((unsigned long)node->parent & ~MAPLE_NODE_MASK);
		mas_push_node(wr->mas, node);
		node = next;
	}
	wr->new_head = nullptr;
}

unsigned int mt_count_height(struct maple_enode *enode)
{
	unsigned int h = 1;
	while (!mte_is_leaf(enode)) {
		enode = (struct maple_enode *)ma_slots(mte_to_node(enode), mte_node_type(enode))[0];
		h++;
	}
	return h;
}

// Re-records the largest gap of each ancestor after a child changed.
void mt_update_gaps(struct maple_tree *mt, struct maple_node *parent, unsigned int slot,
		    struct maple_enode *child, unsigned long cmin, unsigned long cmax)
{
	if (!mt_is_alloc(mt))
		return;
	unsigned long gap = mt_node_max_gap(child, cmin, cmax);
	if (parent->ma64.gap[slot] != gap)
		mas_parent_gap(parent, (unsigned char)slot, gap);
}

void mt_publish_root(struct mt_wr *wr, struct maple_enode *root, struct maple_enode *old_root)
{
	struct maple_tree *mt = wr->mt;

	if (!root) {
		mt_set_height(mt, 0);
		rcu_assign_pointer(mt->ma_root, nullptr);
	} else {
		struct maple_node *rn = mte_to_node(root);
		mt_adopt(root, ULONG_MAX);
		WRITE_ONCE(rn->parent, (struct maple_pnode *)((unsigned long)mt | MA_ROOT_PARENT));
		mt_set_height(mt, mt_count_height(root));
		rcu_assign_pointer(mt->ma_root, mte_mk_root(root));
	}
	if (old_root)
		mt_free_old(wr->mas, old_root, ULONG_MAX);
}

// Level-by-level rebuild. items hold the new contents of the region
// lo.node[level] .. hi.node[level]; returns 0, or -ENOMEM with the tree
// untouched.
int mt_rebuild(struct mt_wr *wr, struct mt_item *items, int n, int level)
{
	struct maple_tree *mt = wr->mt;
	struct mt_path *lo = &wr->lo, *hi = &wr->hi;
	struct maple_enode *newn[8];
	unsigned long newmax[8];
	unsigned long rmin = lo->min[level];
	struct maple_enode *old_root = mte_safe_root(mt->ma_root);

	for (;;) {
		enum maple_type type = (enum maple_type)lo->type[level];
		bool single = lo->node[level] == hi->node[level];
		bool grew = false;

		// Underfull: take in a whole neighbour under the same parent.
		if (level > 0 && n < mt_min_slots[type]) {
			struct maple_node *plo = lo->node[level - 1], *phi = hi->node[level - 1];
			enum maple_type ptype = (enum maple_type)lo->type[level - 1];
			unsigned long *pp;
			void **ps;

			if (hi->off[level - 1] < hi->end[level - 1]) {
				unsigned char so = hi->off[level - 1] + 1;
				pp = ma_pivots(phi, ptype);
				ps = ma_slots(phi, ptype);
				unsigned long smax = so < hi->end[level - 1] ? pp[so] : hi->max[level - 1];
				struct maple_enode *sib = (struct maple_enode *)ps[so];
				struct maple_node *sn = mte_to_node(sib);
				enum maple_type st = mte_node_type(sib);
				unsigned char se = ma_data_end(sn, st, ma_pivots(sn, st), smax);
				mt_node_items(sn, st, se, smax, 0, se, items, &n);
				hi->off[level - 1] = so;
				grew = true;
			} else if (lo->off[level - 1] > 0) {
				unsigned char so = lo->off[level - 1] - 1;
				pp = ma_pivots(plo, ptype);
				ps = ma_slots(plo, ptype);
				unsigned long smax = pp[so];
				unsigned long smin = so ? pp[so - 1] + 1 : lo->min[level - 1];
				struct maple_enode *sib = (struct maple_enode *)ps[so];
				struct maple_node *sn = mte_to_node(sib);
				enum maple_type st = mte_node_type(sib);
				unsigned char se = ma_data_end(sn, st, ma_pivots(sn, st), smax);
				struct mt_item tmp[MAPLE_RANGE64_SLOTS];
				int tn = 0;
				mt_node_items(sn, st, se, smax, 0, se, tmp, &tn);
				BUG_ON(n + tn > MT_ITEMS_MAX);
				__builtin_memmove(&items[tn], &items[0], n * sizeof(*items));
				__builtin_memcpy(&items[0], tmp, tn * sizeof(*items));
				n += tn;
				rmin = smin;
				lo->off[level - 1] = so;
				grew = true;
			}
			if (grew && ma_is_leaf(type))
				mt_coalesce(items, &n);
		}

		// A root with a single child hands the root over to it.
		if (level == 0 && !ma_is_leaf(type) && n == 1) {
			struct maple_enode *child = (struct maple_enode *)items[0].entry;
			if (wr->count_only)
				return 0;
			mt_publish_root(wr, child, old_root);
			return 0;
		}
		// A root leaf holding one empty range is an empty tree.
		if (level == 0 && ma_is_leaf(type) && n == 1 && !items[0].entry) {
			if (wr->count_only)
				return 0;
			mt_publish_root(wr, nullptr, old_root);
			return 0;
		}

		int k = mt_pack(wr, items, n, type, rmin, newn, newmax);
		if (!k)
			return -ENOMEM;

		if (single && !grew && k == 1 && level > 0) {
			struct maple_node *parent = lo->node[level - 1];
			enum maple_type ptype = (enum maple_type)lo->type[level - 1];
			unsigned int slot = lo->off[level - 1];

			if (wr->count_only)
				return 0;
			mt_adopt(newn[0], lo->max[level]);
			mte_set_parent(mte_to_node(newn[0]), parent, slot);
			rcu_assign_pointer(ma_slots(parent, ptype)[slot], (void *)newn[0]);
			mt_update_gaps(mt, parent, slot, newn[0], lo->min[level], lo->max[level]);
			mt_free_old(wr->mas, mt_mk_node(lo->node[level], type), lo->max[level]);
			return 0;
		}

		if (level == 0) {
			if (k > 1) {
				// The root split: a new root above the pieces.
				struct mt_item top[8];
				for (int i = 0; i < k; i++)
					top[i] = {newmax[i], newn[i]};
				int k2 = mt_pack(wr, top, k, mt_internal_type(mt), 0, newn, newmax);
				if (!k2)
					return -ENOMEM;
				BUG_ON(k2 != 1);
			}
			if (wr->count_only)
				return 0;
			mt_publish_root(wr, newn[0], old_root);
			return 0;
		}

		// Parent level: its slots before the region, the new nodes, then
		// its slots after the region.
		struct maple_node *plo = lo->node[level - 1], *phi = hi->node[level - 1];
		enum maple_type ptype = (enum maple_type)lo->type[level - 1];
		int pn = 0;
		if (lo->off[level - 1] > 0)
			mt_node_items(plo, ptype, lo->end[level - 1], lo->max[level - 1], 0,
				      lo->off[level - 1] - 1, items, &pn);
		for (int i = 0; i < k; i++)
			items[pn++] = {newmax[i], newn[i]};
		if (hi->off[level - 1] < hi->end[level - 1])
			mt_node_items(phi, ptype, hi->end[level - 1], hi->max[level - 1],
				      hi->off[level - 1] + 1, hi->end[level - 1], items, &pn);
		n = pn;
		level--;
		rmin = lo->min[level];
	}
}

// Builds the new contents of the tree after writing [index, last] = entry
// and publishes them. In count-only mode nothing changes and wr->count
// ends as the number of new nodes the write needs.
noinline int mt_write(struct mt_wr *wr, unsigned long index, unsigned long last, void *entry)
{
	struct maple_tree *mt = wr->mt;
	struct mt_item items[MT_ITEMS_MAX];
	int n = 0;
	void *root = mt->ma_root;

	if (!xa_is_node(root)) {
		// No node yet: the tree is one virtual leaf.
		if (index == 0 && last == 0 && (!entry || !xa_is_internal(entry)) &&
		    (entry || !root || true)) {
			if (!wr->count_only)
				rcu_assign_pointer(mt->ma_root, entry);
			return 0;
		}
		if (!entry && (!root || index > 0))
			return 0;
		if (root)
			items[n++] = {0, root};
		items[n++] = {ULONG_MAX, nullptr};
		mt_coalesce(items, &n);
		mt_overlay(items, &n, 0, index, last, entry);
		wr->lo.height = wr->hi.height = 1;
		wr->lo.node[0] = wr->hi.node[0] = nullptr;
		wr->lo.type[0] = wr->hi.type[0] = maple_leaf_64;
		wr->lo.min[0] = 0;
		wr->lo.max[0] = ULONG_MAX;
		if (n == 1 && !items[0].entry) {
			if (!wr->count_only)
				rcu_assign_pointer(mt->ma_root, nullptr);
			return 0;
		}
		struct maple_enode *newn[8];
		unsigned long newmax[8];
		int k = mt_pack(wr, items, n, maple_leaf_64, 0, newn, newmax);
		if (!k)
			return -ENOMEM;
		if (k > 1) {
			struct mt_item top[8];
			for (int i = 0; i < k; i++)
				top[i] = {newmax[i], newn[i]};
			if (!mt_pack(wr, top, k, mt_internal_type(mt), 0, newn, newmax))
				return -ENOMEM;
		}
		if (!wr->count_only)
			mt_publish_root(wr, newn[0], nullptr);
		return 0;
	}

	struct mt_path *lo = &wr->lo, *hi = &wr->hi;
	mt_path_walk(mt, index, lo);
	mt_path_walk(mt, last, hi);
	int leaf = lo->height - 1;
	struct maple_node *lnode = lo->node[leaf];
	enum maple_type ltype = (enum maple_type)lo->type[leaf];

	// Exact fit: one slot changes, in place, when no empty neighbour has
	// to be merged and the leaf's last slot does not become empty.
	if (lnode == hi->node[leaf] && lo->off[leaf] == hi->off[leaf]) {
		unsigned char off = lo->off[leaf], end = lo->end[leaf];
		unsigned long *pivots = ma_pivots(lnode, ltype);
		void **slots = ma_slots(lnode, ltype);
		unsigned long smin = off ? pivots[off - 1] + 1 : lo->min[leaf];
		unsigned long smax = off < end ? pivots[off] : lo->max[leaf];

		if (smin == index && smax == last) {
			void *old = slots[off];
			bool inplace = entry || (!(off > 0 && !slots[off - 1]) &&
						 !(off < end && !slots[off + 1]) &&
						 !(off == end && lo->max[leaf] != ULONG_MAX));
			if (inplace) {
				if (wr->count_only || old == entry)
					return 0;
				rcu_assign_pointer(slots[off], entry);
				if (!old != !entry && leaf > 0)
					mt_update_gaps(mt, lo->node[leaf - 1], lo->off[leaf - 1],
						       mt_mk_node(lnode, ltype), lo->min[leaf],
						       lo->max[leaf]);
				return 0;
			}
		}
	}

	mt_node_items(lnode, ltype, lo->end[leaf], lo->max[leaf], 0, lo->end[leaf], items, &n);
	if (hi->node[leaf] != lnode)
		mt_node_items(hi->node[leaf], (enum maple_type)hi->type[leaf], hi->end[leaf],
			      hi->max[leaf], 0, hi->end[leaf], items, &n);
	mt_overlay(items, &n, lo->min[leaf], index, last, entry);

	// Only the rightmost leaf may end in an empty range: take in the next
	// leaf so the empty range merges with whatever starts it.
	if (!items[n - 1].entry && hi->max[leaf] != ULONG_MAX) {
		mt_path_walk(mt, hi->max[leaf] + 1, hi);
		mt_node_items(hi->node[leaf], (enum maple_type)hi->type[leaf], hi->end[leaf],
			      hi->max[leaf], 0, hi->end[leaf], items, &n);
		mt_coalesce(items, &n);
	}
	return mt_rebuild(wr, items, n, leaf);
}

// Runs a write, recording a shortfall in the cursor when nodes run out.
int mas_wr_run(struct ma_state *mas, unsigned long index, unsigned long last, void *entry)
{
	struct mt_wr wr;
	int ret;

	wr.mas = mas;
	wr.mt = mas->tree;
	wr.count_only = false;
	wr.failed = false;
	wr.count = 0;
	wr.new_head = nullptr;
	ret = mt_write(&wr, index, last, entry);
	if (ret) {
		mt_wr_abort(&wr);
		wr.count_only = true;
		wr.failed = false;
		wr.count = 0;
		mt_write(&wr, index, last, entry);
		unsigned long held = mas_allocated(mas);
		mas_set_alloc_req(mas, wr.count > held ? wr.count - held : 1);
		mas_set_err(mas, -ENOMEM);
	}
	return ret;
}

unsigned long mas_wr_count(struct ma_state *mas, unsigned long index, unsigned long last,
			   void *entry)
{
	struct mt_wr cw;

	cw.mas = mas;
	cw.mt = mas->tree;
	cw.count_only = true;
	cw.failed = false;
	cw.count = 0;
	cw.new_head = nullptr;
	mt_write(&cw, index, last, entry);
	return cw.count;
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
// Splits, rebalances and spanning stores go through the level-by-level
// rebuild above.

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

int mas_wr_run(struct ma_state *mas, unsigned long index, unsigned long last, void *entry);
void mt_destroy_walk(struct maple_tree *mt, struct maple_enode *enode, unsigned long max);
unsigned long mas_wr_count(struct ma_state *mas, unsigned long index, unsigned long last,
			   void *entry);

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
		mas->offset = 0;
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
		mt_destroy_walk(mt, mte_safe_root(root), ULONG_MAX);
}

// After a store that rebuilt nodes the cursor walks to its index again.
void mas_wr_rewalk(struct ma_state *mas)
{
	mas->status = ma_start;
	mas->node = nullptr;
	mas_start(mas);
	if (mas->status == ma_active)
		mtree_range_walk(mas);
}

// Runs the classified store; rebuilding stores that run out of nodes leave
// -ENOMEM in the cursor and the tree unchanged.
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
	case wr_split_store:
	case wr_rebalance: {
		unsigned long index = mas->index, last = mas->last;
		if (mas_wr_run(mas, index, last, wr->entry))
			return;
		mas->index = index;
		mas->last = last;
		mas_wr_rewalk(mas);
		break;
	}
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

void mt_destroy_walk(struct maple_tree *mt, struct maple_enode *enode, unsigned long max);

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
					mt_destroy_walk(nullptr, (struct maple_enode *)slots[i],
							i < end ? pivots[i] : max);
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
// mode).
void mt_destroy_walk(struct maple_tree *mt, struct maple_enode *enode, unsigned long max)
{
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);

	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		void **slots = ma_slots(node, type);
		mte_set_node_dead(node);
		for (int j = 0; j <= end; j++)
			mt_destroy_walk(mt, (struct maple_enode *)slots[j], j < end ? pivots[j] : max);
	} else {
		mte_set_node_dead(node);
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
	// Nodes come from the general allocator (see mt_node_alloc); there is
	// no cache to set up yet.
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

	if (mas_find_setup(mas, max, &entry))
		return entry;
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
	// The rebuilding stores never need more than the worst case; the
	// check keeps a preallocated store from running dry if one did.
	if (mas->store_type == wr_split_store || mas->store_type == wr_rebalance ||
	    mas->store_type == wr_spanning_store)
		count = kmax(count, mas_wr_count(mas, mas->index, mas->last, entry));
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
	unsigned long held = mas_allocated(mas);
	struct maple_alloc *head = held ? mas->alloc : nullptr;

	mas->mas_flags &= ~(MAS_BULK | MAS_PREALLOCATED | MAS_REBALANCE_PENDING);
	// Freed straight from the chain: nothing is zeroed on the way out.
	while (held--) {
		struct maple_alloc *next = held ? head->slot[0] : nullptr;
		mt_node_free((struct maple_node *)head);
		head = next;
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
		mt_destroy_walk(mt, mte_safe_root(root), ULONG_MAX);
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
