/*
 * The registry of cipher kinds for BPF crypto contexts: one list of
 * provider tables, unique by name, under a reader-writer semaphore.
 */
#include <kavro/bpf_crypto.h>
#include <kavro/errno.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

LIST_HEAD(bpf_crypto_types);
DECLARE_RWSEM(bpf_crypto_types_sem);

struct types_read {
	types_read() { down_read(&bpf_crypto_types_sem); }
	~types_read() { up_read(&bpf_crypto_types_sem); }
};

struct types_write {
	types_write() { down_write(&bpf_crypto_types_sem); }
	~types_write() { up_write(&bpf_crypto_types_sem); }
};

} // namespace

extern "C" {

int bpf_crypto_register_type(const struct bpf_crypto_type *type)
{
	types_write guard;
	struct bpf_crypto_type_list *node;
	list_for_each_entry(node, &bpf_crypto_types, list) {
		if (!strcmp(node->type->name, type->name))
			return -EEXIST;
	}
	node = (struct bpf_crypto_type_list *)kmalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return -ENOMEM;
	node->type = type;
	list_add(&node->list, &bpf_crypto_types);
	return 0;
}

int bpf_crypto_unregister_type(const struct bpf_crypto_type *type)
{
	types_write guard;
	struct bpf_crypto_type_list *node;
	list_for_each_entry(node, &bpf_crypto_types, list) {
		if (strcmp(node->type->name, type->name))
			continue;
		list_del(&node->list);
		kfree(node);
		return 0;
	}
	return -ENOENT;
}

const struct bpf_crypto_type *bpf_crypto_get_type(const char *name)
{
	types_read guard;
	struct bpf_crypto_type_list *node;
	list_for_each_entry(node, &bpf_crypto_types, list) {
		if (!strcmp(node->type->name, name))
			return node->type;
	}
	return nullptr;
}

} // extern "C"
