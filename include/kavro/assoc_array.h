/*
 * Associative array: a radix tree of 16-way nodes keyed by index keys of
 * any length, for many lock-free readers and one writer at a time. The
 * user says how to read a key 64 bits at a time and how to compare keys;
 * the array stores object pointers (at least 2-byte aligned) as leaves.
 *
 * A change is prepared as an edit script, with every allocation done and
 * nothing visible changed, then applied in one short step that only
 * publishes pointers; what it replaced is freed after an RCU grace period.
 * The caller's write lock covers preparation through apply or cancel;
 * readers (find, iterate) need only the RCU read lock.
 */
#pragma once

#include <kavro/types.h>

#define ASSOC_ARRAY_KEY_CHUNK_SIZE 64 /* bits of key handed over per call */

struct assoc_array_ptr;

struct assoc_array {
	struct assoc_array_ptr *root;
	unsigned long nr_leaves_on_tree;
};

struct assoc_array_ops {
	/* The 64 key bits starting at bit position level of an index key. */
	unsigned long (*get_key_chunk)(const void *index_key, int level);
	/* The same for a stored object's key. */
	unsigned long (*get_object_key_chunk)(const void *object, int level);
	/* Whether the object has this index key. */
	bool (*compare_object)(const void *object, const void *index_key);
	/* Bit position of the first difference between the two keys. */
	int (*diff_objects)(const void *object, const void *index_key);
	/* Releases an object the array drops. */
	void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
	array->root = nullptr;
	array->nr_leaves_on_tree = 0;
}

extern "C" {
int assoc_array_iterate(const struct assoc_array *array,
			int (*iterator)(const void *object, void *iterator_data),
			void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
		       const void *index_key);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
					    const struct assoc_array_ops *ops,
					    const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
					   const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
[[nodiscard]] int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
				 bool (*iterator)(void *object, void *iterator_data),
				 void *iterator_data);
}
