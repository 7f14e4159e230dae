// Software nodes: firmware nodes the kernel describes itself, so that a
// device no firmware describes (a board's UART, say) still answers the
// generic property interface. A registered node is a kernel object in the
// set "software_nodes" under /sys/kernel; the set's member list is the
// registry every lookup walks.

#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/lock_guard.h>
#include <kavro/printk.h>
#include <kavro/property.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

struct swnode {
	struct kobject kobj;
	struct fwnode_handle fwnode;
	const struct software_node *node;
	int id;
	struct ida child_ids;
	struct list_head entry;
	struct list_head children;
	struct swnode *parent;
	unsigned int allocated : 1;
	unsigned int managed : 1;
};

static struct kset *swnode_kset;
static DEFINE_IDA(swnode_root_ids);

// A node is a software node exactly when it has these operations.
namespace {
extern const struct fwnode_operations software_node_ops;
}

extern "C" bool is_software_node(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops == &software_node_ops;
}

static struct swnode *to_swnode(const struct fwnode_handle *fwnode)
{
	if (!is_software_node(fwnode))
		return nullptr;
	return container_of(const_cast<struct fwnode_handle *>(fwnode), struct swnode, fwnode);
}

static struct swnode *kobj_to_swnode(struct kobject *kobj)
{
	return container_of(kobj, struct swnode, kobj);
}

// The registered node of a description, found by walking the registry.
static struct swnode *software_node_to_swnode(const struct software_node *node)
{
	if (!node || !swnode_kset)
		return nullptr;
	SpinLockGuard<spinlock_t> g(&swnode_kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *swnode = kobj_to_swnode(k);
		if (swnode->node == node)
			return swnode;
	}
	return nullptr;
}

extern "C" const struct software_node *to_software_node(const struct fwnode_handle *fwnode)
{
	const struct swnode *swnode = to_swnode(fwnode);
	return swnode ? swnode->node : nullptr;
}

extern "C" struct fwnode_handle *software_node_fwnode(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	return swnode ? &swnode->fwnode : nullptr;
}

// --- Property entries ---

static const void *property_get_pointer(const struct property_entry *prop)
{
	if (!prop->length)
		return nullptr;
	return prop->is_inline ? static_cast<const void *>(&prop->value) : prop->pointer;
}

static const struct property_entry *property_entry_get(const struct property_entry *prop,
						       const char *name)
{
	if (!prop)
		return nullptr;
	for (; prop->name; prop++)
		if (!strcmp(name, prop->name))
			return prop;
	return nullptr;
}

extern "C" const void *property_entry_find(const struct property_entry *props, const char *name,
					   size_t length)
{
	const struct property_entry *prop = property_entry_get(props, name);
	if (!prop)
		return ERR_PTR(-EINVAL);
	const void *pointer = property_get_pointer(prop);
	if (!pointer)
		return ERR_PTR(-ENODATA);
	if (length > prop->length)
		return ERR_PTR(-EOVERFLOW);
	return pointer;
}

// The entry's type is not compared with the element size: any entry with
// enough bytes reads at any size.
extern "C" int property_entry_read_int_array(const struct property_entry *props,
					     const char *name, unsigned int elem_size, void *val,
					     size_t nval)
{
	if (!val) {
		const struct property_entry *prop = property_entry_get(props, name);
		if (!prop)
			return -EINVAL;
		return (int)(prop->length / elem_size);
	}
	if (elem_size != 1 && elem_size != 2 && elem_size != 4 && elem_size != 8)
		return -ENXIO;
	size_t length = nval * elem_size;
	const void *pointer = property_entry_find(props, name, length);
	if (IS_ERR(pointer))
		return (int)PTR_ERR(pointer);
	memcpy(val, pointer, length);
	return 0;
}

static int property_entry_read_string_array(const struct property_entry *props,
					    const char *propname, const char **strings,
					    size_t nval)
{
	const struct property_entry *prop = property_entry_get(props, propname);
	if (!prop)
		return -EINVAL;
	size_t count = prop->length / sizeof(const char *);
	if (!strings)
		return (int)count;
	const void *pointer = property_get_pointer(prop);
	if (!pointer)
		return -ENODATA;
	size_t n = min(nval, count);
	memcpy(strings, pointer, n * sizeof(*strings));
	return (int)n;
}

static void property_entry_free_data(const struct property_entry *p)
{
	const void *pointer = property_get_pointer(p);
	if (p->type == DEV_PROP_STRING && pointer) {
		const char *const *src_str = static_cast<const char *const *>(pointer);
		for (size_t i = 0; i < p->length / sizeof(*src_str); i++)
			kfree(src_str[i]);
	}
	if (!p->is_inline)
		kfree(p->pointer);
	kfree(p->name);
}

static bool property_copy_string_array(const char **dst_ptr, const char *const *src_ptr,
				       size_t nval)
{
	for (size_t i = 0; i < nval; i++) {
		dst_ptr[i] = src_ptr[i] ? kstrdup(src_ptr[i], GFP_KERNEL) : nullptr;
		if (src_ptr[i] && !dst_ptr[i]) {
			while (i--)
				kfree(dst_ptr[i]);
			return false;
		}
	}
	return true;
}

// Small data is kept inline in the copy whatever the source did.
static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
	const void *pointer = property_get_pointer(src);
	if (!src->is_inline && !src->length)
		return -ENODATA;
	if (src->type == DEV_PROP_REF && src->is_inline)
		return -EINVAL;
	void *dst_ptr;
	if (src->length <= sizeof(dst->value)) {
		dst_ptr = &dst->value;
		dst->is_inline = true;
	} else {
		dst_ptr = kmalloc(src->length, GFP_KERNEL);
		if (!dst_ptr)
			return -ENOMEM;
		dst->pointer = dst_ptr;
	}
	if (src->type == DEV_PROP_STRING) {
		if (!property_copy_string_array(static_cast<const char **>(dst_ptr),
						static_cast<const char *const *>(pointer),
						src->length / sizeof(const char *))) {
			if (!dst->is_inline)
				kfree(dst->pointer);
			return -ENOMEM;
		}
	} else if (src->length) {
		memcpy(dst_ptr, pointer, src->length);
	}
	dst->length = src->length;
	dst->type = src->type;
	dst->name = kstrdup(src->name, GFP_KERNEL);
	if (!dst->name) {
		property_entry_free_data(dst);
		return -ENOMEM;
	}
	return 0;
}

extern "C" struct property_entry *property_entries_dup(const struct property_entry *properties)
{
	if (!properties)
		return nullptr;
	size_t n = 0;
	while (properties[n].name)
		n++;
	struct property_entry *p = static_cast<struct property_entry *>(
		kcalloc(n + 1, sizeof(*p), GFP_KERNEL));
	if (!p)
		return static_cast<struct property_entry *>(ERR_PTR(-ENOMEM));
	for (size_t i = 0; i < n; i++) {
		int ret = property_entry_copy_data(&p[i], &properties[i]);
		if (ret) {
			while (i--)
				property_entry_free_data(&p[i]);
			kfree(p);
			return static_cast<struct property_entry *>(ERR_PTR(ret));
		}
	}
	return p;
}

extern "C" void property_entries_free(const struct property_entry *properties)
{
	if (!properties)
		return;
	for (const struct property_entry *p = properties; p->name; p++)
		property_entry_free_data(p);
	kfree(properties);
}

// --- The node operations ---

static struct fwnode_handle *software_node_get(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	kobject_get(&swnode->kobj);
	return &swnode->fwnode;
}

static void software_node_put(struct fwnode_handle *fwnode)
{
	kobject_put(&to_swnode(fwnode)->kobj);
}

static bool software_node_property_present(const struct fwnode_handle *fwnode,
					   const char *propname)
{
	return property_entry_get(to_swnode(fwnode)->node->properties, propname) != nullptr;
}

static int software_node_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					unsigned int elem_size, void *val, size_t nval)
{
	return property_entry_read_int_array(to_swnode(fwnode)->node->properties, propname,
					     elem_size, val, nval);
}

static int software_node_read_string_array(const struct fwnode_handle *fwnode,
					   const char *propname, const char **val, size_t nval)
{
	return property_entry_read_string_array(to_swnode(fwnode)->node->properties, propname,
						val, nval);
}

static const char *software_node_get_name(const struct fwnode_handle *fwnode)
{
	return to_swnode(fwnode)->kobj.name;
}

// A software node under a node of another kind is printed with that
// kind's separator.
static const char *software_node_get_name_prefix(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	if (!parent)
		return "";
	while (is_software_node(parent))
		parent = fwnode_get_next_parent(parent);
	const char *prefix = fwnode_get_name_prefix(parent);
	fwnode_handle_put(parent);
	return prefix ? prefix : "/";
}

static struct fwnode_handle *software_node_get_parent(const struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (!swnode || !swnode->parent)
		return nullptr;
	return fwnode_handle_get(&swnode->parent->fwnode);
}

static struct fwnode_handle *software_node_get_next_child(const struct fwnode_handle *fwnode,
							  struct fwnode_handle *child)
{
	struct swnode *p = to_swnode(fwnode);
	struct swnode *c = to_swnode(child);
	if (!p || list_empty(&p->children) ||
	    (c && list_is_last(&c->entry, &p->children))) {
		fwnode_handle_put(child);
		return nullptr;
	}
	if (c)
		c = list_next_entry(c, entry);
	else
		c = list_first_entry(&p->children, struct swnode, entry);
	fwnode_handle_put(child);
	return fwnode_handle_get(&c->fwnode);
}

static struct fwnode_handle *software_node_get_named_child_node(const struct fwnode_handle *fwnode,
								const char *childname)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (!swnode)
		return nullptr;
	struct swnode *child;
	list_for_each_entry(child, &swnode->children, entry) {
		if (!strcmp(childname, kobject_name(&child->kobj))) {
			kobject_get(&child->kobj);
			return &child->fwnode;
		}
	}
	return nullptr;
}

namespace {
const struct fwnode_operations software_node_ops = {
	.get = software_node_get,
	.put = software_node_put,
	.property_present = software_node_property_present,
	.property_read_int_array = software_node_read_int_array,
	.property_read_string_array = software_node_read_string_array,
	.get_name = software_node_get_name,
	.get_name_prefix = software_node_get_name_prefix,
	.get_parent = software_node_get_parent,
	.get_next_child_node = software_node_get_next_child,
	.get_named_child_node = software_node_get_named_child_node,
};
} // namespace

// --- Registration ---

static void software_node_release(struct kobject *kobj)
{
	struct swnode *swnode = kobj_to_swnode(kobj);
	if (swnode->parent) {
		ida_free(&swnode->parent->child_ids, (unsigned int)swnode->id);
		list_del(&swnode->entry);
	} else {
		ida_free(&swnode_root_ids, (unsigned int)swnode->id);
	}
	if (swnode->allocated) {
		property_entries_free(swnode->node->properties);
		kfree(swnode->node);
	}
	ida_destroy(&swnode->child_ids);
	kfree(swnode);
}

static const struct kobj_type software_node_type = {
	.release = software_node_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

extern "C" struct fwnode_handle *swnode_register(const struct software_node *node,
						 struct swnode *parent, unsigned int allocated)
{
	if (!swnode_kset)
		return static_cast<struct fwnode_handle *>(ERR_PTR(-EPROBE_DEFER));
	struct swnode *swnode = static_cast<struct swnode *>(kzalloc(sizeof(*swnode), GFP_KERNEL));
	if (!swnode)
		return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));
	int ret = ida_alloc(parent ? &parent->child_ids : &swnode_root_ids, GFP_KERNEL);
	if (ret < 0) {
		kfree(swnode);
		return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
	}
	swnode->id = ret;
	swnode->node = node;
	swnode->parent = parent;
	swnode->kobj.kset = swnode_kset;
	swnode->fwnode.ops = &software_node_ops;
	ida_init(&swnode->child_ids);
	INIT_LIST_HEAD(&swnode->entry);
	INIT_LIST_HEAD(&swnode->children);

	if (node->name)
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type,
					   parent ? &parent->kobj : nullptr, "%s", node->name);
	else
		ret = kobject_init_and_add(&swnode->kobj, &software_node_type,
					   parent ? &parent->kobj : nullptr, "node%d", swnode->id);
	if (ret) {
		// The release returns the id and frees the node (not the
		// description: allocated is still clear).
		kobject_put(&swnode->kobj);
		return static_cast<struct fwnode_handle *>(ERR_PTR(ret));
	}
	// Set only now, so that the caller frees what a failed registration
	// leaves.
	swnode->allocated = allocated;
	if (parent)
		list_add_tail(&swnode->entry, &parent->children);
	kobject_uevent(&swnode->kobj, KOBJ_ADD);
	return &swnode->fwnode;
}

extern "C" int software_node_register(const struct software_node *node)
{
	struct swnode *parent = software_node_to_swnode(node->parent);
	if (software_node_to_swnode(node))
		return -EEXIST;
	if (node->parent && !parent)
		return -EINVAL;
	struct fwnode_handle *fwnode = swnode_register(node, parent, 0);
	return IS_ERR(fwnode) ? (int)PTR_ERR(fwnode) : 0;
}

extern "C" void software_node_unregister(const struct software_node *node)
{
	struct swnode *swnode = software_node_to_swnode(node);
	if (swnode)
		fwnode_remove_software_node(&swnode->fwnode);
}

extern "C" int software_node_register_node_group(const struct software_node *const *node_group)
{
	if (!node_group)
		return 0;
	for (unsigned int i = 0; node_group[i]; i++) {
		int ret = software_node_register(node_group[i]);
		if (ret) {
			software_node_unregister_node_group(node_group);
			return ret;
		}
	}
	return 0;
}

// Last first, so that children listed after their parents go first.
extern "C" void software_node_unregister_node_group(const struct software_node *const *node_group)
{
	if (!node_group)
		return;
	unsigned int i = 0;
	while (node_group[i])
		i++;
	while (i--)
		software_node_unregister(node_group[i]);
}

extern "C" const struct software_node *software_node_find_by_name(const struct software_node *parent,
								    const char *name)
{
	if (!name || !swnode_kset)
		return nullptr;
	SpinLockGuard<spinlock_t> g(&swnode_kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &swnode_kset->list, entry) {
		struct swnode *swnode = kobj_to_swnode(k);
		if (parent == swnode->node->parent && swnode->node->name &&
		    !strcmp(name, swnode->node->name)) {
			kobject_get(&swnode->kobj);
			return swnode->node;
		}
	}
	return nullptr;
}

extern "C" struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
							     const struct fwnode_handle *parent)
{
	if (IS_ERR(parent))
		return const_cast<struct fwnode_handle *>(parent);
	struct swnode *p = nullptr;
	if (parent) {
		p = to_swnode(parent);
		if (!p)
			return static_cast<struct fwnode_handle *>(ERR_PTR(-EINVAL));
	}
	struct property_entry *props = property_entries_dup(properties);
	if (IS_ERR(props))
		return reinterpret_cast<struct fwnode_handle *>(props);
	struct software_node *node =
		static_cast<struct software_node *>(kzalloc(sizeof(*node), GFP_KERNEL));
	if (!node) {
		property_entries_free(props);
		return static_cast<struct fwnode_handle *>(ERR_PTR(-ENOMEM));
	}
	node->properties = props;
	node->parent = p ? p->node : nullptr;
	struct fwnode_handle *fwnode = swnode_register(node, p, 1);
	if (IS_ERR(fwnode)) {
		property_entries_free(props);
		kfree(node);
	}
	return fwnode;
}

extern "C" void fwnode_remove_software_node(struct fwnode_handle *fwnode)
{
	struct swnode *swnode = to_swnode(fwnode);
	if (swnode)
		kobject_put(&swnode->kobj);
}

// --- Software nodes on devices ---

// A device's software node is its node, or its node's secondary.
static struct swnode *dev_to_swnode(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	if (!fwnode)
		return nullptr;
	if (!is_software_node(fwnode))
		fwnode = fwnode->secondary;
	return to_swnode(fwnode);
}

// A node of its own (not a secondary) keeps the software node as its
// secondary; a device without one takes the software node as its node.
extern "C" void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = static_cast<struct fwnode_handle *>(ERR_PTR(-ENODEV));
	struct fwnode_handle *primary = dev->fwnode;
	if (primary && !IS_ERR(primary->secondary))
		primary->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

extern "C" void software_node_notify(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);
	if (!swnode)
		return;
	kobject_get(&swnode->kobj);
	int ret = sysfs_create_link(&dev->kobj, &swnode->kobj, "software_node");
	if (ret)
		goto out_put;
	ret = sysfs_create_link(&swnode->kobj, &dev->kobj, dev_name(dev));
	if (ret) {
		sysfs_remove_link(&dev->kobj, "software_node");
		goto out_put;
	}
	return;
out_put:
	kobject_put(&swnode->kobj);
}

extern "C" void software_node_notify_remove(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);
	if (!swnode)
		return;
	sysfs_remove_link(&swnode->kobj, dev_name(dev));
	sysfs_remove_link(&dev->kobj, "software_node");
	kobject_put(&swnode->kobj);
	if (swnode->managed) {
		set_secondary_fwnode(dev, nullptr);
		kobject_put(&swnode->kobj);
	}
}

extern "C" int device_add_software_node(struct device *dev, const struct software_node *node)
{
	if (dev_to_swnode(dev))
		return -EBUSY;
	struct swnode *swnode = software_node_to_swnode(node);
	if (swnode) {
		kobject_get(&swnode->kobj);
	} else {
		int ret = software_node_register(node);
		if (ret)
			return ret;
		swnode = software_node_to_swnode(node);
	}
	set_secondary_fwnode(dev, &swnode->fwnode);
	// A device not registered yet is linked when it is added.
	if (dev->kobj.state_in_sysfs)
		software_node_notify(dev);
	return 0;
}

extern "C" void device_remove_software_node(struct device *dev)
{
	struct swnode *swnode = dev_to_swnode(dev);
	if (!swnode)
		return;
	if (dev->kobj.state_in_sysfs)
		software_node_notify_remove(dev);
	set_secondary_fwnode(dev, nullptr);
	kobject_put(&swnode->kobj);
}

extern "C" int device_create_managed_software_node(struct device *dev,
						   const struct property_entry *properties,
						   const struct software_node *parent)
{
	struct fwnode_handle *p = software_node_fwnode(parent);
	if (parent && !p)
		return -EINVAL;
	struct fwnode_handle *fwnode = fwnode_create_software_node(properties, p);
	if (IS_ERR(fwnode))
		return (int)PTR_ERR(fwnode);
	to_swnode(fwnode)->managed = true;
	set_secondary_fwnode(dev, fwnode);
	if (dev->kobj.state_in_sysfs)
		software_node_notify(dev);
	return 0;
}

static int __init software_node_init(void)
{
	swnode_kset = kset_create_and_add("software_nodes", nullptr, kernel_kobj);
	return swnode_kset ? 0 : -ENOMEM;
}
postcore_initcall(software_node_init);
