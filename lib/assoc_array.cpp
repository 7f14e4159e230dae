// Associative array: 16-way radix tree over caller-defined index keys with
// shortcuts over shared key bits, changed through edit scripts.
//
// Readers walk under RCU alone while an edit is applied: everything a
// published pointer leads to is complete before the pointer is stored,
// back pointers and parent slots are rewritten before forward pointers,
// and nothing an edit unlinks is freed before a grace period has passed.
#include <kavro/assoc_array_priv.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <asm/barrier.h>

namespace {

struct assoc_array_shortcut *alloc_shortcut(int keylen)
{
	return (struct assoc_array_shortcut *)kzalloc(
		sizeof(struct assoc_array_shortcut) + (size_t)keylen * sizeof(unsigned long),
		GFP_KERNEL);
}

struct assoc_array_node *alloc_node()
{
	return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

// Words of index key a shortcut to this level needs.
inline int shortcut_keylen(int level)
{
	return round_up(level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT;
}

// Visits every leaf below root; climbing stops on reaching stop.
int assoc_array_subtree_iterate(const struct assoc_array_ptr *root,
				const struct assoc_array_ptr *stop,
				int (*iterator)(const void *leaf, void *iterator_data),
				void *iterator_data)
{
	const struct assoc_array_shortcut *shortcut;
	const struct assoc_array_node *node;
	const struct assoc_array_ptr *cursor, *ptr, *parent;
	unsigned long has_meta;
	int slot, ret;

	cursor = root;

begin_node:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		cursor = READ_ONCE(shortcut->next_node);
	}

	node = assoc_array_ptr_to_node(cursor);

	// Leaves first: if an insertion splits this node while we are below
	// it, none of its leaves is missed (some may be seen twice).
	has_meta = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		has_meta |= (unsigned long)ptr;
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
			if (ret)
				return ret;
		}
	}

	// Then the metadata. Whatever replaced a node when we come back up,
	// the slot for a part of the key space never moves, so continuing
	// at the back pointer's slot plus one always makes progress.
	if (!(has_meta & ASSOC_ARRAY_PTR_META_TYPE))
		goto finished_node;
	slot = 0;

continue_node:
	node = assoc_array_ptr_to_node(cursor);
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		if (assoc_array_ptr_is_meta(ptr)) {
			cursor = ptr;
			goto begin_node;
		}
	}

finished_node:
	parent = READ_ONCE(node->back_pointer);
	slot = node->parent_slot;
	if (parent == stop)
		return 0;

	if (assoc_array_ptr_is_shortcut(parent)) {
		shortcut = assoc_array_ptr_to_shortcut(parent);
		cursor = parent;
		parent = READ_ONCE(shortcut->back_pointer);
		slot = shortcut->parent_slot;
		if (parent == stop)
			return 0;
	}

	cursor = parent;
	slot++;
	goto continue_node;
}

enum assoc_array_walk_status {
	assoc_array_walk_tree_empty,
	assoc_array_walk_found_terminal_node,
	assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
	struct {
		struct assoc_array_node *node;
		int level;
		int slot;
	} terminal_node;
	struct {
		struct assoc_array_shortcut *shortcut;
		// The level of the node above the shortcut: its own range
		// starts 4 bits further on.
		int level;
		int sc_level;
		unsigned long sc_segments;
		unsigned long dissimilarity;
	} wrong_shortcut;
};

// Finds where index_key lives or would live.
enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
					      const struct assoc_array_ops *ops,
					      const void *index_key,
					      struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut;
	struct assoc_array_node *node;
	struct assoc_array_ptr *cursor, *ptr;
	unsigned long sc_segments, dissimilarity;
	unsigned long segments;
	int level, sc_level, next_sc_level;
	int slot;

	cursor = READ_ONCE(array->root);
	if (!cursor)
		return assoc_array_walk_tree_empty;

	// A shortcut at the root has no slot above it that would have
	// checked its first bits: its range starts at bit 0.
	level = assoc_array_ptr_is_shortcut(cursor) ? -ASSOC_ARRAY_LEVEL_STEP : 0;

jumped:
	segments = ops->get_key_chunk(index_key, level < 0 ? 0 : level);

	if (assoc_array_ptr_is_shortcut(cursor))
		goto follow_shortcut;

consider_node:
	node = assoc_array_ptr_to_node(cursor);
	slot = (int)((segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
	ptr = READ_ONCE(node->slots[slot]);

	// An empty slot or a leaf: this is the node where the key belongs.
	if (!assoc_array_ptr_is_meta(ptr)) {
		result->terminal_node.node = node;
		result->terminal_node.level = level;
		result->terminal_node.slot = slot;
		return assoc_array_walk_found_terminal_node;
	}

	if (assoc_array_ptr_is_node(ptr)) {
		cursor = ptr;
		level += ASSOC_ARRAY_LEVEL_STEP;
		if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
			goto consider_node;
		goto jumped;
	}

	cursor = ptr;
follow_shortcut:
	shortcut = assoc_array_ptr_to_shortcut(cursor);
	sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
	BUG_ON(sc_level > shortcut->skip_to_level);

	// Compare the key with the shortcut's a word at a time, ignoring
	// the bits at and beyond skip_to_level in the last word.
	do {
		int word_end;

		if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
			segments = ops->get_key_chunk(index_key, sc_level);

		sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
		dissimilarity = segments ^ sc_segments;

		word_end = round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) + ASSOC_ARRAY_KEY_CHUNK_SIZE;
		if (word_end > shortcut->skip_to_level) {
			int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;

			dissimilarity &= ~(ULONG_MAX << shift);
			next_sc_level = shortcut->skip_to_level;
		} else {
			next_sc_level = word_end;
		}

		if (dissimilarity != 0) {
			result->wrong_shortcut.shortcut = shortcut;
			result->wrong_shortcut.level = level;
			result->wrong_shortcut.sc_level = sc_level;
			result->wrong_shortcut.sc_segments = sc_segments;
			result->wrong_shortcut.dissimilarity = dissimilarity;
			return assoc_array_walk_found_wrong_shortcut;
		}

		sc_level = next_sc_level;
	} while (sc_level < shortcut->skip_to_level);

	// The key matches the shortcut all the way: on to its node.
	cursor = READ_ONCE(shortcut->next_node);
	if (level < 0 || ((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) {
		level = sc_level;
		goto jumped;
	}
	level = sc_level;
	goto consider_node;
}

// Frees everything below root at once (it is unreachable by now); leaves
// go to ops->free_object when ops is given.
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
	struct assoc_array_shortcut *shortcut;
	struct assoc_array_node *node;
	struct assoc_array_ptr *cursor, *parent = nullptr;
	int slot = -1;

	if (!root)
		return;
	cursor = root;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		// A copy abandoned before its node was made.
		if (!shortcut->next_node)
			goto ascend_shortcut;
		parent = cursor;
		cursor = shortcut->next_node;
		slot = -1;
	}

	node = assoc_array_ptr_to_node(cursor);
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_ptr *ptr = node->slots[slot];

		if (!ptr)
			continue;
		if (assoc_array_ptr_is_meta(ptr)) {
			parent = cursor;
			cursor = ptr;
			goto descend;
		}
		if (ops && ops->free_object)
			ops->free_object(assoc_array_ptr_to_leaf(ptr));
	}

	parent = node->back_pointer;
	slot = node->parent_slot;
	kfree(node);
	if (!parent)
		return;

	if (assoc_array_ptr_is_shortcut(parent)) {
		cursor = parent;
	ascend_shortcut:
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		parent = shortcut->back_pointer;
		slot = shortcut->parent_slot;
		kfree(shortcut);
		if (!parent)
			return;
	}

	cursor = parent;
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;
}

bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
	struct assoc_array_node *new_n0 = alloc_node();

	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->leaf_p = &new_n0->slots[0];
	edit->adjust_count_on = new_n0;
	edit->set[0].ptr = &edit->array->root;
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	return true;
}

// The field that points at whatever hangs from back_pointer at slot.
struct assoc_array_ptr **parent_link(struct assoc_array *array, struct assoc_array_ptr *back_pointer,
				     int parent_slot)
{
	if (!back_pointer)
		return &array->root;
	if (assoc_array_ptr_is_node(back_pointer))
		return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
	return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
}

bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit,
					   const struct assoc_array_ops *ops,
					   const void *index_key,
					   struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut, *new_s0;
	struct assoc_array_node *node, *new_n0, *new_n1, *side;
	struct assoc_array_ptr *ptr;
	unsigned long dissimilarity, base_seg, blank;
	int level, i, j, free_slot, next_slot, diff, keylen;
	unsigned int slot;
	bool have_meta = false;

	node = result->terminal_node.node;
	level = result->terminal_node.level;
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)result->terminal_node.slot;

	// A leaf with this key is replaced in place; else any empty slot
	// takes the new leaf.
	free_slot = -1;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (!ptr) {
			free_slot = i;
			continue;
		}
		if (assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
			edit->leaf_p = &node->slots[i];
			edit->dead_leaf = node->slots[i];
			return true;
		}
	}

	if (free_slot >= 0) {
		edit->leaf_p = &node->slots[free_slot];
		edit->adjust_count_on = node;
		return true;
	}

	// The node is full: it is replaced by two.
	new_n0 = alloc_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	new_n1 = alloc_node();
	if (!new_n1)
		return false;
	edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

	// Each leaf's key segment at this level; 0xff for metadata.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr)) {
			edit->segment_cache[i] = 0xff;
			have_meta = true;
			continue;
		}
		base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
		base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
		edit->segment_cache[i] = base_seg & ASSOC_ARRAY_FAN_MASK;
	}

	if (!have_meta) {
		dissimilarity = 0;
		base_seg = edit->segment_cache[0];
		for (i = 1; i < ASSOC_ARRAY_FAN_OUT + 1; i++)
			dissimilarity |= edit->segment_cache[i] ^ base_seg;
		if ((dissimilarity & ASSOC_ARRAY_FAN_MASK) == 0)
			goto all_leaves_cluster_together;
	}

	// Split: node A replaces the node, node B takes the leaves that
	// share a segment.
	edit->set[0].to = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = node->back_pointer;
	new_n0->parent_slot = node->parent_slot;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
	edit->set[0].ptr = parent_link(edit->array, node->back_pointer, node->parent_slot);

do_split_node:
	new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
	new_n1->nr_leaves_on_branch = 0;

	// With N leaf slots and N + 1 leaves, two of them share a segment:
	// no leaf can share one with a metadata slot, as it would live
	// behind that pointer instead.
	slot = 0xff;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT && slot == 0xff; i++) {
		if (edit->segment_cache[i] == 0xff)
			continue;
		for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
			if (edit->segment_cache[j] == edit->segment_cache[i]) {
				slot = edit->segment_cache[i];
				break;
			}
	}
	BUG_ON(slot >= ASSOC_ARRAY_FAN_OUT);

	new_n1->parent_slot = (u8)slot;

	// Metadata pointers keep their slots.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
		if (assoc_array_ptr_is_meta(node->slots[i]))
			new_n0->slots[i] = node->slots[i];
		else
			new_n0->slots[i] = nullptr;
	BUG_ON(new_n0->slots[slot] != nullptr);
	new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

	free_slot = -1;
	next_slot = 0;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		if (assoc_array_ptr_is_meta(ptr))
			continue;
		if (edit->segment_cache[i] == slot) {
			new_n1->slots[next_slot++] = ptr;
			new_n1->nr_leaves_on_branch++;
		} else {
			do {
				free_slot++;
			} while (new_n0->slots[free_slot] != nullptr);
			new_n0->slots[free_slot] = ptr;
		}
	}

	if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
		do {
			free_slot++;
		} while (new_n0->slots[free_slot] != nullptr);
		edit->leaf_p = &new_n0->slots[free_slot];
		edit->adjust_count_on = new_n0;
	} else {
		edit->leaf_p = &new_n1->slots[next_slot++];
		edit->adjust_count_on = new_n1;
	}
	BUG_ON(next_slot <= 1);

	// The children of moved metadata get node A as their parent.
	edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		if (edit->segment_cache[i] != 0xff)
			continue;
		ptr = node->slots[i];
		if (assoc_array_ptr_is_node(ptr)) {
			side = assoc_array_ptr_to_node(ptr);
			edit->set_backpointers[i] = &side->back_pointer;
		} else {
			shortcut = assoc_array_ptr_to_shortcut(ptr);
			edit->set_backpointers[i] = &shortcut->back_pointer;
		}
	}

	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
	return true;

all_leaves_cluster_together:
	// All sixteen leaves and the new one share the next segment: skip
	// the shared bits with a shortcut down to the first level at which
	// any of them differ, and split there. One pass suffices: two keys
	// that differ from each other at bit X differ from the new key at
	// X or before.
	diff = INT_MAX;
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);

		if (x < diff) {
			BUG_ON(x < 0);
			diff = x;
		}
	}
	BUG_ON(diff == INT_MAX);
	BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

	keylen = shortcut_keylen(diff);
	new_s0 = alloc_shortcut(keylen);
	if (!new_s0)
		return false;
	edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);

	// A shortcut never leads to another: one above this node is
	// replaced by the new one, whose key covers it.
	{
		struct assoc_array_ptr *above = node->back_pointer;
		int above_slot = node->parent_slot;

		if (above && assoc_array_ptr_is_shortcut(above)) {
			shortcut = assoc_array_ptr_to_shortcut(above);
			edit->excised_meta[1] = above;
			above_slot = shortcut->parent_slot;
			above = shortcut->back_pointer;
		}
		edit->set[0].ptr = parent_link(edit->array, above, above_slot);
		new_s0->back_pointer = above;
		new_s0->parent_slot = above_slot;
	}
	edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
	new_s0->next_node = assoc_array_node_to_ptr(new_n0);
	new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
	new_n0->parent_slot = 0;
	new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

	new_s0->skip_to_level = level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	BUG_ON(level <= 0);

	for (i = 0; i < keylen; i++)
		new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
	if (level & ASSOC_ARRAY_KEY_CHUNK_MASK) {
		blank = ULONG_MAX << (level & ASSOC_ARRAY_KEY_CHUNK_MASK);
		new_s0->index_key[keylen - 1] &= ~blank;
	}

	// Segments again, at the level after the shortcut.
	for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
		ptr = node->slots[i];
		base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
		base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
		edit->segment_cache[i] = base_seg & ASSOC_ARRAY_FAN_MASK;
	}
	base_seg = ops->get_key_chunk(index_key, level);
	base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
	edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = base_seg & ASSOC_ARRAY_FAN_MASK;
	edit->excised_meta[0] = assoc_array_node_to_ptr(node);
	goto do_split_node;
}

// The key parts company with a shortcut on the way: put a node where they
// diverge, with shortcuts for the shared run before it and the rest after.
bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit,
				     const struct assoc_array_ops *ops,
				     struct assoc_array_walk_result *result)
{
	struct assoc_array_shortcut *shortcut, *new_s0, *new_s1;
	struct assoc_array_node *new_n0, *side;
	unsigned long sc_segments, dissimilarity, blank;
	int keylen;
	int level, sc_level, diff;
	int sc_slot;

	shortcut = result->wrong_shortcut.shortcut;
	level = result->wrong_shortcut.level;
	sc_level = result->wrong_shortcut.sc_level;
	sc_segments = result->wrong_shortcut.sc_segments;
	dissimilarity = result->wrong_shortcut.dissimilarity;

	// The level of the first difference.
	diff = (int)__ffs(dissimilarity);
	diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
	diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

	edit->set[0].ptr = parent_link(edit->array, shortcut->back_pointer, shortcut->parent_slot);
	BUG_ON(shortcut->back_pointer && !assoc_array_ptr_is_node(shortcut->back_pointer));
	edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

	new_n0 = alloc_node();
	if (!new_n0)
		return false;
	edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
	edit->adjust_count_on = new_n0;

	// A leading shortcut only if the shared run is not empty.
	level += ASSOC_ARRAY_LEVEL_STEP;
	if (diff > level) {
		keylen = shortcut_keylen(diff);
		new_s0 = alloc_shortcut(keylen);
		if (!new_s0)
			return false;
		edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
		edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
		new_s0->back_pointer = shortcut->back_pointer;
		new_s0->parent_slot = shortcut->parent_slot;
		new_s0->next_node = assoc_array_node_to_ptr(new_n0);
		new_s0->skip_to_level = diff;

		new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
		new_n0->parent_slot = 0;

		for (int i = 0; i < keylen; i++)
			new_s0->index_key[i] = shortcut->index_key[i];
		// A level on a word boundary keeps the whole last word.
		if (diff & ASSOC_ARRAY_KEY_CHUNK_MASK) {
			blank = ULONG_MAX << (diff & ASSOC_ARRAY_KEY_CHUNK_MASK);
			new_s0->index_key[keylen - 1] &= ~blank;
		}
	} else {
		edit->set[0].to = assoc_array_node_to_ptr(new_n0);
		new_n0->back_pointer = shortcut->back_pointer;
		new_n0->parent_slot = (u8)shortcut->parent_slot;
	}

	side = assoc_array_ptr_to_node(shortcut->next_node);
	new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

	// The slot in the new node that continues the old path.
	sc_slot = (int)((sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);

	level = diff + ASSOC_ARRAY_LEVEL_STEP;
	if (level < shortcut->skip_to_level) {
		keylen = shortcut_keylen(shortcut->skip_to_level);
		new_s1 = alloc_shortcut(keylen);
		if (!new_s1)
			return false;
		edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);

		new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
		new_s1->parent_slot = sc_slot;
		new_s1->next_node = shortcut->next_node;
		new_s1->skip_to_level = shortcut->skip_to_level;
		new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
		for (int i = 0; i < keylen; i++)
			new_s1->index_key[i] = shortcut->index_key[i];

		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
	} else {
		// The old node hangs straight from the new one. Its parent
		// slot changes before its back pointer; the old shortcut
		// above it does not look at the slot.
		new_n0->slots[sc_slot] = shortcut->next_node;
		edit->set_parent_slot[0].p = &side->parent_slot;
		edit->set_parent_slot[0].to = (u8)sc_slot;
		edit->set[1].ptr = &side->back_pointer;
		edit->set[1].to = assoc_array_node_to_ptr(new_n0);
	}

	edit->leaf_p = sc_slot == 0 ? &new_n0->slots[1] : &new_n0->slots[0];
	return true;
}

void assoc_array_rcu_cleanup(struct rcu_head *head)
{
	struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);

	if (edit->dead_leaf)
		edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
	for (auto *meta : edit->excised_meta)
		if (meta)
			kfree((void *)__assoc_array_ptr_to_meta(meta));

	if (edit->excised_subtree) {
		BUG_ON(assoc_array_ptr_is_leaf(edit->excised_subtree));
		// The destroyer climbs back pointers until it finds none.
		if (assoc_array_ptr_is_node(edit->excised_subtree))
			assoc_array_ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
		else
			assoc_array_ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
		assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
	}

	kfree(edit);
}

struct assoc_array_delete_collapse_context {
	struct assoc_array_node *node;
	const void *skip_leaf;
	int slot;
};

int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
	auto *collapse = (struct assoc_array_delete_collapse_context *)iterator_data;

	if (leaf == collapse->skip_leaf)
		return 0;
	BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
	collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
	return 0;
}

struct assoc_array_edit *alloc_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	auto *edit = (struct assoc_array_edit *)kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL);

	if (edit) {
		edit->array = array;
		edit->ops = ops;
	}
	return edit;
}

} // namespace

extern "C" {

int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data)
{
	struct assoc_array_ptr *root = READ_ONCE(array->root);

	if (!root)
		return 0;
	return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key)
{
	struct assoc_array_walk_result result;
	const struct assoc_array_node *node;
	const struct assoc_array_ptr *ptr;
	const void *leaf;
	int slot;

	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		return nullptr;

	// A terminal node keeps its leaves in any slot.
	node = result.terminal_node.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = READ_ONCE(node->slots[slot]);
		if (ptr && assoc_array_ptr_is_leaf(ptr)) {
			leaf = assoc_array_ptr_to_leaf(ptr);
			if (ops->compare_object(leaf, index_key))
				return (void *)leaf;
		}
	}
	return nullptr;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
	assoc_array_destroy_subtree(array->root, ops);
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object)
{
	struct assoc_array_walk_result result;
	struct assoc_array_edit *edit;
	bool ok = false;

	// The low bit tags metadata: an object must not carry it.
	BUG_ON(assoc_array_ptr_is_meta((const struct assoc_array_ptr *)object));

	edit = alloc_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->leaf = assoc_array_leaf_to_ptr(object);
	edit->adjust_count_by = 1;

	switch (assoc_array_walk(array, ops, index_key, &result)) {
	case assoc_array_walk_tree_empty:
		ok = assoc_array_insert_in_empty_tree(edit);
		break;
	case assoc_array_walk_found_terminal_node:
		ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
		break;
	case assoc_array_walk_found_wrong_shortcut:
		ok = assoc_array_insert_mid_shortcut(edit, ops, &result);
		break;
	}
	if (!ok) {
		assoc_array_cancel_edit(edit);
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	}
	return edit;
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
	BUG_ON(!object);
	edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key)
{
	struct assoc_array_delete_collapse_context collapse;
	struct assoc_array_walk_result result;
	struct assoc_array_node *node, *new_n0;
	struct assoc_array_edit *edit;
	struct assoc_array_ptr *ptr;
	bool has_meta;
	int slot, i;

	edit = alloc_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->adjust_count_by = -1;

	if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
		goto not_found;
	node = result.terminal_node.node;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (ptr && assoc_array_ptr_is_leaf(ptr) &&
		    ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
			goto found_leaf;
	}
not_found:
	assoc_array_cancel_edit(edit);
	return nullptr;

found_leaf:
	BUG_ON(array->nr_leaves_on_tree == 0);

	edit->dead_leaf = node->slots[slot];
	edit->set[0].ptr = &node->slots[slot];
	edit->set[0].to = nullptr;
	edit->adjust_count_on = node;

	// The last leaf takes the whole tree with it.
	if (array->nr_leaves_on_tree == 1) {
		edit->set[1].ptr = &array->root;
		edit->set[1].to = nullptr;
		edit->adjust_count_on = nullptr;
		edit->excised_subtree = array->root;
		return edit;
	}

	// A subtree left with no more leaves than a node holds is folded
	// into one node, as high up as the counts allow.
	if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
		struct assoc_array_node *parent, *grandparent;

		has_meta = false;
		for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
			if (assoc_array_ptr_is_meta(node->slots[i])) {
				has_meta = true;
				break;
			}
		}

		parent = node;
		for (;;) {
			ptr = parent->back_pointer;
			if (!ptr)
				break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
				if (!ptr)
					break;
			}
			grandparent = assoc_array_ptr_to_node(ptr);
			if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
				break;
			parent = grandparent;
		}

		// Nothing to gain unless metadata goes away.
		if (has_meta || parent != node) {
			node = parent;

			new_n0 = alloc_node();
			if (!new_n0)
				goto enomem;
			edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);

			new_n0->back_pointer = node->back_pointer;
			new_n0->parent_slot = node->parent_slot;
			new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
			edit->adjust_count_on = new_n0;

			collapse.node = new_n0;
			collapse.skip_leaf = assoc_array_ptr_to_leaf(edit->dead_leaf);
			collapse.slot = 0;
			assoc_array_subtree_iterate(assoc_array_node_to_ptr(node), node->back_pointer,
						    assoc_array_delete_collapse_iterator, &collapse);
			BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

			edit->set[1].ptr = parent_link(array, node->back_pointer, node->parent_slot);
			edit->set[1].to = assoc_array_node_to_ptr(new_n0);
			// The leaves live on in the new node: the old subtree
			// goes without them.
			edit->excised_subtree = assoc_array_node_to_ptr(node);
		}
	}
	return edit;

enomem:
	assoc_array_cancel_edit(edit);
	return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops)
{
	struct assoc_array_edit *edit;

	if (!array->root)
		return nullptr;
	edit = alloc_edit(array, ops);
	if (!edit)
		return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
	edit->set[1].ptr = &array->root;
	edit->set[1].to = nullptr;
	edit->excised_subtree = array->root;
	edit->ops_for_excised_subtree = ops;
	return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
	struct assoc_array_node *node;
	struct assoc_array_ptr *ptr;

	// Everything the new pointers lead to was built before this point.
	smp_wmb();
	if (edit->leaf_p)
		WRITE_ONCE(*edit->leaf_p, edit->leaf);

	smp_wmb();
	for (auto &s : edit->set_parent_slot)
		if (s.p)
			WRITE_ONCE(*s.p, s.to);

	smp_wmb();
	for (auto *bp : edit->set_backpointers)
		if (bp)
			WRITE_ONCE(*bp, edit->set_backpointers_to);

	smp_wmb();
	for (auto &s : edit->set)
		if (s.ptr)
			WRITE_ONCE(*s.ptr, s.to);

	if (edit->array->root == nullptr) {
		edit->array->nr_leaves_on_tree = 0;
	} else if (edit->adjust_count_on) {
		node = edit->adjust_count_on;
		for (;;) {
			node->nr_leaves_on_branch += edit->adjust_count_by;

			ptr = node->back_pointer;
			if (!ptr)
				break;
			if (assoc_array_ptr_is_shortcut(ptr)) {
				ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
				if (!ptr)
					break;
			}
			BUG_ON(!assoc_array_ptr_is_node(ptr));
			node = assoc_array_ptr_to_node(ptr);
		}
		edit->array->nr_leaves_on_tree += edit->adjust_count_by;
	}

	call_rcu(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
	for (auto *ptr : edit->new_meta)
		if (ptr)
			kfree((void *)__assoc_array_ptr_to_meta(ptr));
	kfree(edit);
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
		   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
	struct assoc_array_shortcut *shortcut, *new_s;
	struct assoc_array_node *node, *new_n;
	struct assoc_array_edit *edit;
	struct assoc_array_ptr *cursor, *ptr;
	struct assoc_array_ptr *new_root, *new_parent, **new_ptr_pp;
	unsigned long nr_leaves_on_tree = 0;
	bool retained, folded;
	int keylen, slot, nr_free, next_slot, i;

	if (!array->root)
		return 0;

	edit = alloc_edit(array, ops);
	if (!edit)
		return -ENOMEM;
	// Dropped leaves are released with the old tree; kept ones hold the
	// reference the iterator took for the new tree.
	edit->ops_for_excised_subtree = ops;
	edit->set[0].ptr = &array->root;
	edit->excised_subtree = array->root;

	new_root = new_parent = nullptr;
	new_ptr_pp = &new_root;
	cursor = array->root;

descend:
	if (assoc_array_ptr_is_shortcut(cursor)) {
		shortcut = assoc_array_ptr_to_shortcut(cursor);
		keylen = shortcut_keylen(shortcut->skip_to_level);
		new_s = alloc_shortcut(keylen);
		if (!new_s)
			goto enomem;
		new_s->skip_to_level = shortcut->skip_to_level;
		for (i = 0; i < keylen; i++)
			new_s->index_key[i] = shortcut->index_key[i];
		new_s->back_pointer = new_parent;
		new_s->parent_slot = shortcut->parent_slot;
		*new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
		new_ptr_pp = &new_s->next_node;
		cursor = shortcut->next_node;
	}

	node = assoc_array_ptr_to_node(cursor);
	new_n = alloc_node();
	if (!new_n)
		goto enomem;
	new_n->back_pointer = new_parent;
	new_n->parent_slot = node->parent_slot;
	*new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
	new_ptr_pp = nullptr;
	slot = 0;

continue_node:
	for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = node->slots[slot];
		if (!ptr)
			continue;

		if (assoc_array_ptr_is_leaf(ptr)) {
			if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
				new_n->slots[slot] = ptr;
			continue;
		}

		new_ptr_pp = &new_n->slots[slot];
		cursor = ptr;
		goto descend;
	}

retry_compress:
	new_n->nr_leaves_on_branch = 0;
	nr_free = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		ptr = new_n->slots[slot];
		if (!ptr)
			nr_free++;
		else if (assoc_array_ptr_is_leaf(ptr))
			new_n->nr_leaves_on_branch++;
	}

	// Fold in every child node whose leaves fit in the free slots plus
	// the one its own pointer leaves.
	retained = false;
	folded = false;
	next_slot = 0;
	for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
		struct assoc_array_node *child;

		ptr = new_n->slots[slot];
		if (!ptr || assoc_array_ptr_is_leaf(ptr))
			continue;

		if (assoc_array_ptr_is_shortcut(ptr)) {
			child = assoc_array_ptr_to_node(assoc_array_ptr_to_shortcut(ptr)->next_node);
			new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;
			retained = true;
			continue;
		}

		child = assoc_array_ptr_to_node(ptr);
		new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;

		if (child->nr_leaves_on_branch <= (unsigned long)nr_free + 1) {
			new_n->slots[slot] = nullptr;
			nr_free++;
			if (slot < next_slot)
				next_slot = slot;
			for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
				struct assoc_array_ptr *p = child->slots[i];

				if (!p)
					continue;
				BUG_ON(assoc_array_ptr_is_meta(p));
				while (new_n->slots[next_slot])
					next_slot++;
				BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
				new_n->slots[next_slot++] = p;
				nr_free--;
			}
			kfree(child);
			folded = true;
		} else {
			retained = true;
		}
	}

	// Folding freed slots: a child kept before may fit now.
	if (retained && folded && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT)
		goto retry_compress;

	nr_leaves_on_tree = new_n->nr_leaves_on_branch;

	// A node holding nothing but one shortcut gives way to it.
	if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
		for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
			if ((ptr = new_n->slots[slot]))
				break;

		if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
			new_s = assoc_array_ptr_to_shortcut(ptr);
			new_parent = new_n->back_pointer;
			slot = new_n->parent_slot;
			kfree(new_n);
			if (!new_parent) {
				new_s->back_pointer = nullptr;
				new_s->parent_slot = 0;
				new_root = ptr;
				goto gc_complete;
			}

			if (assoc_array_ptr_is_shortcut(new_parent)) {
				// The preceding shortcut is covered too.
				struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);

				new_parent = new_s->back_pointer = s->back_pointer;
				slot = new_s->parent_slot = s->parent_slot;
				kfree(s);
				if (!new_parent) {
					new_s->back_pointer = nullptr;
					new_s->parent_slot = 0;
					new_root = ptr;
					goto gc_complete;
				}
			}

			new_s->back_pointer = new_parent;
			new_s->parent_slot = slot;
			new_n = assoc_array_ptr_to_node(new_parent);
			new_n->slots[slot] = ptr;
			goto ascend_old_tree;
		}
	}

	// A shortcut leading to a node of leaves only is not needed.
	ptr = new_n->back_pointer;
	if (!ptr)
		goto gc_complete;

	if (assoc_array_ptr_is_shortcut(ptr)) {
		new_s = assoc_array_ptr_to_shortcut(ptr);
		new_parent = new_s->back_pointer;
		slot = new_s->parent_slot;

		if (new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
			new_n->back_pointer = new_parent;
			new_n->parent_slot = (u8)slot;
			kfree(new_s);
			if (!new_parent) {
				new_root = assoc_array_node_to_ptr(new_n);
				goto gc_complete;
			}
			assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
		} else if (!new_parent) {
			goto gc_complete;
		}
	} else {
		new_parent = ptr;
	}
	new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
	ptr = node->back_pointer;
	if (assoc_array_ptr_is_shortcut(ptr)) {
		shortcut = assoc_array_ptr_to_shortcut(ptr);
		slot = shortcut->parent_slot;
		cursor = shortcut->back_pointer;
		if (!cursor)
			goto gc_complete;
	} else {
		slot = node->parent_slot;
		cursor = ptr;
	}
	BUG_ON(!cursor);
	node = assoc_array_ptr_to_node(cursor);
	slot++;
	goto continue_node;

gc_complete:
	// Nothing kept: the array ends empty rather than with a bare node.
	if (nr_leaves_on_tree == 0) {
		assoc_array_destroy_subtree(new_root, nullptr);
		new_root = nullptr;
	}
	edit->set[0].to = new_root;
	assoc_array_apply_edit(edit);
	array->nr_leaves_on_tree = nr_leaves_on_tree;
	return 0;

enomem:
	// The partial copy holds the references the iterator took.
	assoc_array_destroy_subtree(new_root, edit->ops_for_excised_subtree);
	kfree(edit);
	return -ENOMEM;
}

} // extern "C"
