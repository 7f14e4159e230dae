/*
 * Longest-prefix-match maps: a path-compressed binary trie in which every
 * node carries a whole prefix; intermediate nodes (no value) join two
 * subtrees that diverge. Lookups walk the trie under RCU without a lock;
 * updates and deletes take the map's lock and free what they unlink after
 * a grace period.
 */
#include <kavro/bpf.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

constexpr u32 LPM_TREE_NODE_FLAG_IM = 1;
constexpr u32 LPM_DATA_SIZE_MAX = 256;
constexpr u32 LPM_DATA_SIZE_MIN = 1;
constexpr u32 LPM_KEY_SIZE_MAX = sizeof(struct bpf_lpm_trie_key_hdr) + LPM_DATA_SIZE_MAX;
constexpr u32 LPM_KEY_SIZE_MIN = sizeof(struct bpf_lpm_trie_key_hdr) + LPM_DATA_SIZE_MIN;
constexpr u32 LPM_VAL_SIZE_MAX = (4u << 20) - LPM_DATA_SIZE_MAX - 40 /* node header */;
constexpr u32 LPM_VAL_SIZE_MIN = 1;
constexpr u32 LPM_CREATE_FLAG_MASK =
	BPF_F_NO_PREALLOC | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG |
	BPF_F_WRONLY_PROG;

struct lpm_trie_node {
	struct rcu_head rcu;
	struct lpm_trie_node *child[2];
	u32 prefixlen;
	u32 flags;
	u8 data[];
};
static_assert(offsetof(struct lpm_trie_node, data) == 40, "the node header is 40 bytes");

struct lpm_trie {
	struct bpf_map map;
	struct lpm_trie_node *root;
	size_t n_entries;
	size_t max_prefixlen;
	size_t data_size;
	spinlock_t lock;
};

struct lpm_trie *to_trie(const struct bpf_map *map)
{
	return container_of(const_cast<struct bpf_map *>(map), struct lpm_trie, map);
}

struct lpm_trie_node *deref(struct lpm_trie_node *const *slot)
{
	return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

void publish(struct lpm_trie_node **slot, struct lpm_trie_node *node)
{
	__atomic_store_n(slot, node, __ATOMIC_RELEASE);
}

/* Bit `index` of the data, counted from the most significant bit of data[0]. */
int extract_bit(const u8 *data, size_t index)
{
	return !!(data[index / 8] & (1 << (7 - (index % 8))));
}

size_t clz64(u64 v)
{
	return v ? __builtin_clzll(v) : 64;
}

u64 be_load(const u8 *p, size_t n)
{
	u64 v = 0;
	for (size_t i = 0; i < n; i++)
		v = (v << 8) | p[i];
	return v;
}

/* Leading bits shared by the node's prefix and the key, capped at both lengths. */
size_t longest_prefix_match(const struct lpm_trie *trie, const struct lpm_trie_node *node,
			    const struct bpf_lpm_trie_key_u8 *key)
{
	u32 limit = min(node->prefixlen, key->prefixlen);
	size_t prefixlen = 0, i = 0;

	while (i < trie->data_size) {
		size_t chunk = trie->data_size - i >= 8 && i == 0 ? 8 :
			       trie->data_size - i >= 4 ? 4 :
			       trie->data_size - i >= 2 ? 2 : 1;
		u64 diff = be_load(node->data + i, chunk) ^ be_load(key->data + i, chunk);
		prefixlen += diff ? clz64(diff) - (64 - 8 * chunk) : 8 * chunk;
		if (prefixlen >= limit)
			return limit;
		if (diff)
			return prefixlen;
		i += chunk;
	}
	return prefixlen;
}

struct lpm_trie_node *node_alloc(const struct lpm_trie *trie, const void *value)
{
	size_t size = sizeof(struct lpm_trie_node) + trie->data_size;
	if (value)
		size += trie->map.value_size;
	auto *node = (struct lpm_trie_node *)kmalloc_node(size, GFP_NOWAIT | __GFP_NOWARN,
							   trie->map.numa_node);
	if (!node)
		return nullptr;
	node->flags = 0;
	if (value)
		memcpy(node->data + trie->data_size, value, trie->map.value_size);
	return node;
}

void node_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct lpm_trie_node, rcu));
}

void free_after_gp(struct lpm_trie_node *node)
{
	if (node)
		call_rcu(&node->rcu, node_free_rcu);
}

/* The leftmost real node below `node`: post-order comes most specific first. */
struct lpm_trie_node *leftmost_real(struct lpm_trie_node *node)
{
	struct lpm_trie_node *found = nullptr;
	while (node) {
		if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
			found = node;
		struct lpm_trie_node *next = deref(&node->child[0]);
		if (!next)
			next = deref(&node->child[1]);
		node = next;
		if (found && !node)
			break;
	}
	return found;
}

} // namespace

extern "C" {

struct bpf_map *trie_alloc(union bpf_attr *attr)
{
	if (attr->max_entries == 0 ||
	    !(attr->map_flags & BPF_F_NO_PREALLOC) || (attr->map_flags & ~LPM_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)) ||
	    attr->key_size < LPM_KEY_SIZE_MIN || attr->key_size > LPM_KEY_SIZE_MAX ||
	    attr->value_size < LPM_VAL_SIZE_MIN || attr->value_size > LPM_VAL_SIZE_MAX)
		return (struct bpf_map *)ERR_PTR(-EINVAL);

	auto *trie = (struct lpm_trie *)kzalloc(sizeof(struct lpm_trie), GFP_USER | __GFP_NOWARN);
	if (!trie)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&trie->map, attr);
	trie->data_size = attr->key_size - sizeof(struct bpf_lpm_trie_key_hdr);
	trie->max_prefixlen = trie->data_size * 8;
	spin_lock_init(&trie->lock);
	return &trie->map;
}

void trie_free(struct bpf_map *map)
{
	struct lpm_trie *trie = to_trie(map);

	/* No reader is left: free leaves bottom-up at once. */
	for (;;) {
		struct lpm_trie_node **slot = &trie->root;
		struct lpm_trie_node *node = *slot;
		if (!node)
			break;
		for (;;) {
			if (node->child[0])
				slot = &node->child[0];
			else if (node->child[1])
				slot = &node->child[1];
			else
				break;
			node = *slot;
		}
		kfree(node);
		*slot = nullptr;
	}
	kfree(trie);
}

void *trie_lookup_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node *found = nullptr;

	if (key->prefixlen > trie->max_prefixlen)
		return nullptr;
	for (struct lpm_trie_node *node = deref(&trie->root); node;) {
		size_t matchlen = longest_prefix_match(trie, node, key);
		if (matchlen == trie->max_prefixlen) {
			found = node;
			break;
		}
		if (matchlen < node->prefixlen)
			break;
		if (!(node->flags & LPM_TREE_NODE_FLAG_IM))
			found = node;
		node = deref(&node->child[extract_bit(key->data, node->prefixlen)]);
	}
	return found ? found->data + trie->data_size : nullptr;
}

long trie_update_elem(struct bpf_map *map, void *_key, void *value, u64 flags)
{
	struct lpm_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node *node, *im_node = nullptr, *new_node, *free_node = nullptr;
	struct lpm_trie_node **slot;
	unsigned long irq_flags;
	size_t matchlen = 0;
	long ret = 0;

	if (flags > BPF_EXIST)
		return -EINVAL;
	if (key->prefixlen > trie->max_prefixlen)
		return -EINVAL;

	spin_lock_irqsave(&trie->lock, irq_flags);
	new_node = node_alloc(trie, value);
	if (!new_node) {
		ret = -ENOMEM;
		goto out;
	}
	new_node->prefixlen = key->prefixlen;
	new_node->child[0] = new_node->child[1] = nullptr;
	memcpy(new_node->data, key->data, trie->data_size);

	slot = &trie->root;
	while ((node = *slot)) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen ||
		    node->prefixlen == trie->max_prefixlen)
			break;
		slot = &node->child[extract_bit(key->data, node->prefixlen)];
	}

	/* Admission of a new entry; a replaced real node keeps the count. */
	{
		bool replaces_real = node && node->prefixlen == matchlen &&
				     node->prefixlen == key->prefixlen &&
				     !(node->flags & LPM_TREE_NODE_FLAG_IM);
		if (!replaces_real) {
			if (flags == BPF_EXIST) {
				ret = -ENOENT;
				goto out;
			}
			if (trie->n_entries == trie->map.max_entries) {
				ret = -ENOSPC;
				goto out;
			}
		}
		if (!node) {
			trie->n_entries++;
			publish(slot, new_node);
			goto out;
		}
		if (node->prefixlen == matchlen && node->prefixlen == key->prefixlen) {
			if (replaces_real && flags == BPF_NOEXIST) {
				ret = -EEXIST;
				goto out;
			}
			if (!replaces_real)
				trie->n_entries++;
			new_node->child[0] = node->child[0];
			new_node->child[1] = node->child[1];
			publish(slot, new_node);
			free_node = node;
			goto out;
		}
	}
	trie->n_entries++;
	if (matchlen == key->prefixlen) {
		new_node->child[extract_bit(node->data, matchlen)] = node;
		publish(slot, new_node);
		goto out;
	}
	im_node = node_alloc(trie, nullptr);
	if (!im_node) {
		trie->n_entries--;
		ret = -ENOMEM;
		goto out;
	}
	im_node->prefixlen = (u32)matchlen;
	im_node->flags |= LPM_TREE_NODE_FLAG_IM;
	memcpy(im_node->data, node->data, trie->data_size);
	if (extract_bit(key->data, matchlen)) {
		im_node->child[0] = node;
		im_node->child[1] = new_node;
	} else {
		im_node->child[0] = new_node;
		im_node->child[1] = node;
	}
	publish(slot, im_node);

out:
	if (ret)
		kfree(new_node);
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	free_after_gp(free_node);
	return ret;
}

long trie_delete_elem(struct bpf_map *map, void *_key)
{
	struct lpm_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key_u8 *)_key;
	struct lpm_trie_node **trim, **trim2, *node, *parent = nullptr;
	struct lpm_trie_node *free_node = nullptr, *free_parent = nullptr;
	unsigned long irq_flags;
	size_t matchlen = 0;
	long ret = 0;

	if (key->prefixlen > trie->max_prefixlen)
		return -EINVAL;
	spin_lock_irqsave(&trie->lock, irq_flags);

	trim = trim2 = &trie->root;
	while ((node = *trim)) {
		matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		parent = node;
		trim2 = trim;
		trim = &node->child[extract_bit(key->data, node->prefixlen)];
	}
	if (!node || node->prefixlen != key->prefixlen || node->prefixlen != matchlen ||
	    (node->flags & LPM_TREE_NODE_FLAG_IM)) {
		ret = -ENOENT;
		goto out;
	}
	trie->n_entries--;

	if (node->child[0] && node->child[1]) {
		/* Still joins two subtrees: keep it, without its value. */
		node->flags |= LPM_TREE_NODE_FLAG_IM;
		goto out;
	}
	if (parent && (parent->flags & LPM_TREE_NODE_FLAG_IM) && !node->child[0] &&
	    !node->child[1]) {
		publish(trim2, node == parent->child[0] ? parent->child[1] : parent->child[0]);
		free_parent = parent;
		free_node = node;
		goto out;
	}
	publish(trim, node->child[0] ? node->child[0] : node->child[1]);
	free_node = node;

out:
	spin_unlock_irqrestore(&trie->lock, irq_flags);
	free_after_gp(free_parent);
	free_after_gp(free_node);
	return ret;
}

int trie_get_next_key(struct bpf_map *map, void *_key, void *_next_key)
{
	struct lpm_trie *trie = to_trie(map);
	auto *key = (struct bpf_lpm_trie_key_u8 *)_key;
	auto *next_key = (struct bpf_lpm_trie_key_u8 *)_next_key;
	struct lpm_trie_node *next_node = nullptr, *search_root = deref(&trie->root);
	struct lpm_trie_node **node_stack = nullptr;
	int stack_ptr;

	if (!search_root)
		return -ENOENT;
	if (!key || key->prefixlen > trie->max_prefixlen)
		goto find_leftmost;

	node_stack = (struct lpm_trie_node **)kmalloc_array(
		trie->max_prefixlen + 1, sizeof(struct lpm_trie_node *), GFP_ATOMIC | __GFP_NOWARN);
	if (!node_stack)
		return -ENOMEM;

	/* The path to the key; not found exactly means "start from the beginning". */
	stack_ptr = -1;
	for (struct lpm_trie_node *node = search_root; node;) {
		node_stack[++stack_ptr] = node;
		size_t matchlen = longest_prefix_match(trie, node, key);
		if (node->prefixlen != matchlen || node->prefixlen == key->prefixlen)
			break;
		if (node->prefixlen >= trie->max_prefixlen)
			break;
		node = deref(&node->child[extract_bit(key->data, node->prefixlen)]);
	}
	{
		struct lpm_trie_node *node = node_stack[stack_ptr];
		if (node->prefixlen != key->prefixlen ||
		    longest_prefix_match(trie, node, key) != node->prefixlen ||
		    (node->flags & LPM_TREE_NODE_FLAG_IM))
			goto find_leftmost;
	}
	/* Up the path: the right sibling's subtree, else the parent itself. */
	while (stack_ptr > 0) {
		struct lpm_trie_node *node = node_stack[stack_ptr];
		struct lpm_trie_node *parent = node_stack[stack_ptr - 1];
		struct lpm_trie_node *right = deref(&parent->child[1]);
		if (deref(&parent->child[0]) == node && right) {
			search_root = right;
			goto find_leftmost;
		}
		if (!(parent->flags & LPM_TREE_NODE_FLAG_IM)) {
			next_node = parent;
			goto do_copy;
		}
		stack_ptr--;
	}
	kfree(node_stack);
	return -ENOENT;

find_leftmost:
	next_node = leftmost_real(search_root);
do_copy:
	next_key->prefixlen = next_node->prefixlen;
	memcpy(next_key->data, next_node->data, trie->data_size);
	kfree(node_stack);
	return 0;
}

static u64 trie_mem_usage(const struct bpf_map *map)
{
	struct lpm_trie *trie = to_trie(map);
	return (sizeof(struct lpm_trie_node) + trie->data_size + map->value_size) *
	       READ_ONCE(trie->n_entries);
}

const struct bpf_map_ops trie_map_ops = {
	.map_alloc = trie_alloc,
	.map_free = trie_free,
	.map_get_next_key = trie_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = trie_lookup_elem,
	.map_update_elem = trie_update_elem,
	.map_delete_elem = trie_delete_elem,
	.map_mem_usage = trie_mem_usage,
};

} /* extern "C" */
