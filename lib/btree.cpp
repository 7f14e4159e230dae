// B+tree of fixed-size keys.
//
// A node is 16 words: no_pairs keys of keylen words each, then no_pairs
// values. Used pairs come first, sorted by descending key; a NULL value
// marks the first unused pair. In an inner node each key is a lower bound
// of every key below its child, so the first pair whose key is at most a
// search key leads to the only child that can hold it.
//
// Nodes never borrow from their neighbours: a node that falls below half
// full is merged into a neighbour when both fit in one node, else left as
// it is. That keeps no two neighbours mergeable, which is enough to keep
// the average fill at half or more.
#include <kavro/bitops.h>
#include <kavro/btree.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/numa.h>
#include <kavro/slab.h>

namespace {

constexpr size_t NODESIZE = 128;
constexpr int NODE_LONGS = (int)(NODESIZE / sizeof(unsigned long));

struct kmem_cache *btree_cachep;

inline void longset(unsigned long *s, unsigned long c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		s[i] = c;
}

inline void longcpy(unsigned long *dest, const unsigned long *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		dest[i] = src[i];
}

// Word 0 is the most significant.
inline int longcmp(const unsigned long *l1, const unsigned long *l2, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (l1[i] < l2[i])
			return -1;
		if (l1[i] > l2[i])
			return 1;
	}
	return 0;
}

inline unsigned long *bkey(const struct btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}

inline void *bval(const struct btree_geo *geo, unsigned long *node, int n)
{
	return (void *)node[geo->no_longs + n];
}

inline void setkey(const struct btree_geo *geo, unsigned long *node, int n,
		   const unsigned long *key)
{
	longcpy(bkey(geo, node, n), key, geo->keylen);
}

inline void setval(const struct btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = (unsigned long)val;
}

inline void clearpair(const struct btree_geo *geo, unsigned long *node, int n)
{
	longset(bkey(geo, node, n), 0, geo->keylen);
	node[geo->no_longs + n] = 0;
}

inline int keycmp(const struct btree_geo *geo, unsigned long *node, int pos,
		  const unsigned long *key)
{
	return longcmp(bkey(geo, node, pos), key, geo->keylen);
}

inline bool keyzero(const struct btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

// Subtracts one, borrowing from the more significant words.
void dec_key(const struct btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];

		key[i] = val - 1;
		if (val)
			break;
	}
}

// The first pair whose key is at most key; no_pairs if none.
int getpos(const struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;

	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, node, i, key) <= 0)
			break;
	return i;
}

// The first unused pair at or after start.
int getfill(const struct btree_geo *geo, unsigned long *node, int start)
{
	int i;

	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

void empty_visitor(void *elem, unsigned long opaque, unsigned long *key, size_t index,
		   void *func2)
{
}

void __btree_init(struct btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

unsigned long *btree_node_alloc(struct btree_head *head, gfp_t gfp)
{
	unsigned long *node = (unsigned long *)mempool_alloc(head->mempool, gfp);

	if (likely(node))
		__builtin_memset(node, 0, NODESIZE);
	return node;
}

// The node at level (1 = the leaves) on the way to key. A key below every
// key of an inner node lowers that node's smallest key, so that the key
// about to be inserted stays covered.
unsigned long *find_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
			  int level)
{
	unsigned long *node = head->node;
	int i, height;

	for (height = head->height; height > level; height--) {
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;

		if ((i == geo->no_pairs) || !bval(geo, node, i)) {
			i--;
			setkey(geo, node, i, key);
		}
		BUG_ON(i < 0);
		node = (unsigned long *)bval(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

int btree_grow(struct btree_head *head, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long *node;
	int fill;

	node = btree_node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

void btree_shrink(struct btree_head *head, struct btree_geo *geo)
{
	unsigned long *node;

	if (head->height <= 1)
		return;

	node = head->node;
	head->node = (unsigned long *)bval(geo, node, 0);
	head->height--;
	mempool_free(node, head->mempool);
}

int btree_insert_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
		       void *val, int level, gfp_t gfp)
{
	unsigned long *node;
	int i, pos, fill, err;

	if (head->height < level) {
		err = btree_grow(head, geo, gfp);
		if (err)
			return err;
	}

retry:
	node = find_level(head, geo, key, level);
	pos = getpos(geo, node, key);
	fill = getfill(geo, node, pos);
	// A second pair with the same key would shadow the first for good.
	if (level == 1 && pos < fill && keycmp(geo, node, pos, key) == 0) {
		WARN_ON_ONCE(1);
		return -EEXIST;
	}

	if (fill == geo->no_pairs) {
		// The node is full: split it, the new node taking the
		// larger half. The parent learns of it first, so a failure
		// there leaves this node untouched.
		unsigned long split_key[NODE_LONGS];
		unsigned long *nnode = btree_node_alloc(head, gfp);

		if (!nnode)
			return -ENOMEM;
		longcpy(split_key, bkey(geo, node, fill / 2 - 1), geo->keylen);
		err = btree_insert_level(head, geo, split_key, nnode, level + 1, gfp);
		if (err) {
			mempool_free(nnode, head->mempool);
			return err;
		}
		for (i = 0; i < fill / 2; i++) {
			setkey(geo, nnode, i, bkey(geo, node, i));
			setval(geo, nnode, i, bval(geo, node, i));
			setkey(geo, node, i, bkey(geo, node, i + fill / 2));
			setval(geo, node, i, bval(geo, node, i + fill / 2));
			clearpair(geo, node, i + fill / 2);
		}
		if (fill & 1) {
			setkey(geo, node, i, bkey(geo, node, fill - 1));
			setval(geo, node, i, bval(geo, node, fill - 1));
			clearpair(geo, node, fill - 1);
		}
		goto retry;
	}
	BUG_ON(fill >= geo->no_pairs);

	for (i = fill; i > pos; i--) {
		setkey(geo, node, i, bkey(geo, node, i - 1));
		setval(geo, node, i, bval(geo, node, i - 1));
	}
	setkey(geo, node, pos, key);
	setval(geo, node, pos, val);
	return 0;
}

void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
			 int level);

// Appends right's pairs (the smaller keys) to left, then drops right's
// slot from the parent.
void merge(struct btree_head *head, struct btree_geo *geo, int level, unsigned long *left,
	   int lfill, unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	unsigned long parent_key[NODE_LONGS];
	int i;

	for (i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	// The slot with the lower bound now leads to the merged node; the
	// other one, now naming right, is removed.
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	// The removal shifts the parent's pairs over the key it is given.
	longcpy(parent_key, bkey(geo, parent, lpos), geo->keylen);
	btree_remove_level(head, geo, parent_key, level + 1);
	mempool_free(right, head->mempool);
}

void rebalance(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
	       int level, unsigned long *child, int fill)
{
	unsigned long *parent, *left = nullptr, *right = nullptr;
	int i, no_left, no_right;

	if (fill == 0) {
		// With no borrowing a node can empty out while its parent
		// has no neighbour to merge it with.
		btree_remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	parent = find_level(head, geo, key, level + 1);
	i = getpos(geo, parent, key);
	BUG_ON(bval(geo, parent, i) != child);

	if (i > 0) {
		left = (unsigned long *)bval(geo, parent, i - 1);
		no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		right = (unsigned long *)bval(geo, parent, i + 1);
		no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
}

void *btree_remove_level(struct btree_head *head, struct btree_geo *geo, const unsigned long *key,
			 int level)
{
	unsigned long *node;
	int i, pos, fill;
	void *ret;

	if (level > head->height) {
		// The recursion removed the root's last child.
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	node = find_level(head, geo, key, level);
	pos = getpos(geo, node, key);
	fill = getfill(geo, node, pos);
	// An unused pair carries key 0: only a used pair with this very key
	// may be removed.
	if (level == 1 && (pos >= fill || keycmp(geo, node, pos, key) != 0))
		return nullptr;
	ret = bval(geo, node, pos);

	for (i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height) {
			rebalance(head, geo, key, level, node, fill - 1);
		} else if (fill - 1 == 1) {
			btree_shrink(head, geo);
		} else if (fill - 1 == 0) {
			// The last pair of a root leaf: the tree is empty.
			mempool_free(node, head->mempool);
			__btree_init(head);
		}
	}
	return ret;
}

size_t __btree_for_each(struct btree_head *head, struct btree_geo *geo, unsigned long *node,
			unsigned long opaque, btree_visitor_t func, void *func2, bool reap,
			int height, size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		unsigned long *child = (unsigned long *)bval(geo, node, i);

		if (!child)
			break;
		if (height > 1)
			count = __btree_for_each(head, geo, child, opaque, func, func2, reap,
						 height - 1, count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

} // namespace

extern "C" {

struct btree_geo btree_geo32 = {
	.keylen = 1,
	.no_pairs = NODE_LONGS / 2,
	.no_longs = 1 * (NODE_LONGS / 2),
};

#define LONG_PER_U64 (64 / BITS_PER_LONG)
struct btree_geo btree_geo64 = {
	.keylen = LONG_PER_U64,
	.no_pairs = NODE_LONGS / (LONG_PER_U64 + 1),
	.no_longs = LONG_PER_U64 * (NODE_LONGS / (LONG_PER_U64 + 1)),
};

struct btree_geo btree_geo128 = {
	.keylen = 2 * LONG_PER_U64,
	.no_pairs = NODE_LONGS / (2 * LONG_PER_U64 + 1),
	.no_longs = 2 * LONG_PER_U64 * (NODE_LONGS / (2 * LONG_PER_U64 + 1)),
};

void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(btree_cachep, gfp_mask);
}

void btree_free(void *element, void *pool_data)
{
	kmem_cache_free(btree_cachep, element);
}

void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	__btree_init(head);
	head->mempool = mempool;
}

int btree_init(struct btree_head *head)
{
	__btree_init(head);
	head->mempool = mempool_create_node_noprof(0, btree_alloc, btree_free, nullptr, GFP_KERNEL,
						   NUMA_NO_NODE);
	if (!head->mempool)
		return -ENOMEM;
	return 0;
}

void btree_destroy(struct btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
}

void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;

	if (height == 0)
		return nullptr;

	for (; height > 1; height--)
		node = (unsigned long *)bval(geo, node, 0);

	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int i, height = head->height;
	unsigned long *node = head->node;

	if (height == 0)
		return nullptr;

	for (; height > 1; height--) {
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			return nullptr;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return nullptr;
	}

	for (i = 0; i < geo->no_pairs; i++) {
		if (!bval(geo, node, i))
			break;
		if (keycmp(geo, node, i, key) == 0)
			return bval(geo, node, i);
	}
	return nullptr;
}

int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val)
{
	int i, height = head->height;
	unsigned long *node = head->node;

	if (height == 0)
		return -ENOENT;

	for (; height > 1; height--) {
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			return -ENOENT;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return -ENOENT;
	}

	// Only a used pair may change: writing into an unused one (whose
	// key reads as 0) would make it look used, out of order.
	for (i = 0; i < geo->no_pairs; i++) {
		if (!bval(geo, node, i))
			break;
		if (keycmp(geo, node, i, key) == 0) {
			if (WARN_ON_ONCE(!val))
				return -EINVAL;
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}

void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *__key)
{
	int i, height;
	unsigned long *node, *oldnode;
	unsigned long *retry_key = nullptr, key[NODE_LONGS];

	if (keyzero(geo, __key))
		return nullptr;
	if (head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);
retry:
	dec_key(geo, key);

	node = head->node;
	for (height = head->height; height > 1; height--) {
		for (i = 0; i < geo->no_pairs; i++)
			if (keycmp(geo, node, i, key) <= 0)
				break;
		if (i == geo->no_pairs)
			goto miss;
		oldnode = node;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			goto miss;
		retry_key = bkey(geo, oldnode, i);
	}

	for (i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, node, i, key) <= 0) {
			if (bval(geo, node, i)) {
				longcpy(__key, bkey(geo, node, i), geo->keylen);
				return bval(geo, node, i);
			}
			goto miss;
		}
	}
miss:
	// The leaf reached holds nothing that low: its lower bound was below
	// its smallest key. Try once more from just under that bound (there
	// is nothing below a bound of zero).
	if (retry_key && !keyzero(geo, retry_key)) {
		longcpy(key, retry_key, geo->keylen);
		retry_key = nullptr;
		goto retry;
	}
	return nullptr;
}

int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val,
		 gfp_t gfp)
{
	// A NULL value marks an unused pair.
	if (WARN_ON_ONCE(!val))
		return -EINVAL;
	return btree_insert_level(head, geo, key, val, 1, gfp);
}

void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return btree_remove_level(head, geo, key, 1);
}

int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo,
		gfp_t gfp)
{
	unsigned long key[NODE_LONGS];
	unsigned long dup[NODE_LONGS];
	void *val;
	int err;

	if (WARN_ON_ONCE(target == victim))
		return -EINVAL;

	if (!target->node) {
		// The empty target simply takes the victim's nodes.
		target->node = victim->node;
		target->height = victim->height;
		__btree_init(victim);
		return 0;
	}

	// Repeatedly move the victim's largest pair across. Not the most
	// efficient way, but merges are rare.
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		val = btree_lookup(victim, geo, key);
		err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		// The removal may rewrite inner keys; give it its own copy.
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}

size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_t func, void *func2)
{
	size_t count = 0;

	if (!func2)
		func = empty_visitor;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, false,
					 head->height, 0);
	return count;
}

size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_t func, void *func2)
{
	size_t count = 0;

	if (!func2)
		func = empty_visitor;
	if (head->node)
		count = __btree_for_each(head, geo, head->node, opaque, func, func2, true,
					 head->height, 0);
	__btree_init(head);
	return count;
}

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitorl_t)func2)(elem, opaque, *key, index);
}

void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitor32_t)func2)(elem, opaque, (u32)*key, index);
}

void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitor64_t)func2)(elem, opaque, (u64)*key, index);
}

void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2)
{
	((visitor128_t)func2)(elem, opaque, (u64)key[0], (u64)key[1], index);
}

int btree_module_init(void)
{
	btree_cachep = kmem_cache_create("btree_node", NODESIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return btree_cachep ? 0 : -ENOMEM;
}

void btree_module_exit(void)
{
	kmem_cache_destroy(btree_cachep);
	btree_cachep = nullptr;
}

} // extern "C"

device_initcall(btree_module_init);
