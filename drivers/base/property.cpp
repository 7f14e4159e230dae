// Firmware-node properties: the kind-independent side. Every reader asks
// the node's own kind through its operations table; a device's node may
// carry a secondary node (a software node added to the device), which the
// presence test and the typed readers fall back to when the primary does
// not know the property.

#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/property.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" struct fwnode_handle *__dev_fwnode(struct device *dev)
{
	return dev->fwnode;
}

extern "C" const struct fwnode_handle *__dev_fwnode_const(const struct device *dev)
{
	return dev->fwnode;
}

// --- Properties ---

extern "C" bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	if (IS_ERR_OR_NULL(fwnode))
		return false;
	if (fwnode_has_op(fwnode, property_present) && fwnode->ops->property_present(fwnode, propname))
		return true;
	const struct fwnode_handle *sec = fwnode->secondary;
	return fwnode_has_op(sec, property_present) && sec->ops->property_present(sec, propname);
}

// -EINVAL from the primary means "no such property" and is the only answer
// that sends the read on to the secondary.
static int fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					  unsigned int elem_size, void *val, size_t nval)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode_has_op(fwnode, property_read_int_array))
		return -ENXIO;
	int ret = fwnode->ops->property_read_int_array(fwnode, propname, elem_size, val, nval);
	if (ret != -EINVAL)
		return ret;
	const struct fwnode_handle *sec = fwnode->secondary;
	if (IS_ERR_OR_NULL(sec))
		return -EINVAL;
	if (!fwnode_has_op(sec, property_read_int_array))
		return -ENXIO;
	return sec->ops->property_read_int_array(sec, propname, elem_size, val, nval);
}

extern "C" int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode,
					     const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

extern "C" int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode,
					      const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

extern "C" int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode,
					      const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

extern "C" int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode,
					      const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

extern "C" int fwnode_property_read_string_array(const struct fwnode_handle *fwnode,
						 const char *propname, const char **val,
						 size_t nval)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode_has_op(fwnode, property_read_string_array))
		return -ENXIO;
	int ret = fwnode->ops->property_read_string_array(fwnode, propname, val, nval);
	if (ret != -EINVAL)
		return ret;
	const struct fwnode_handle *sec = fwnode->secondary;
	if (IS_ERR_OR_NULL(sec))
		return -EINVAL;
	if (!fwnode_has_op(sec, property_read_string_array))
		return -ENXIO;
	return sec->ops->property_read_string_array(sec, propname, val, nval);
}

extern "C" int fwnode_property_read_string(const struct fwnode_handle *fwnode,
					   const char *propname, const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
	return ret < 0 ? ret : 0;
}

extern "C" int fwnode_property_match_string(const struct fwnode_handle *fwnode,
					    const char *propname, const char *string)
{
	int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	const char **values = static_cast<const char **>(kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL));
	if (!values)
		return -ENOMEM;
	int ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
	if (ret >= 0) {
		ret = -ENODATA;
		for (int i = 0; i < nval; i++) {
			if (values[i] && !strcmp(values[i], string)) {
				ret = i;
				break;
			}
		}
	}
	kfree(values);
	return ret;
}

// An interrupt the kind cannot map (0) is as good as none.
extern "C" int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode_has_op(fwnode, irq_get))
		return -ENXIO;
	int ret = fwnode->ops->irq_get(fwnode, index);
	return ret == 0 ? -EINVAL : ret;
}

extern "C" bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode))
		return false;
	if (!fwnode_has_op(fwnode, device_is_available))
		return true;
	return fwnode->ops->device_is_available(fwnode);
}

extern "C" bool device_property_present(const struct device *dev, const char *propname)
{
	return fwnode_property_present(__dev_fwnode_const(dev), propname);
}

extern "C" int device_property_read_u8_array(const struct device *dev, const char *propname,
					     u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(__dev_fwnode_const(dev), propname, val, nval);
}

extern "C" int device_property_read_u16_array(const struct device *dev, const char *propname,
					      u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(__dev_fwnode_const(dev), propname, val, nval);
}

extern "C" int device_property_read_u32_array(const struct device *dev, const char *propname,
					      u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(__dev_fwnode_const(dev), propname, val, nval);
}

extern "C" int device_property_read_u64_array(const struct device *dev, const char *propname,
					      u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(__dev_fwnode_const(dev), propname, val, nval);
}

extern "C" int device_property_read_string_array(const struct device *dev, const char *propname,
						 const char **val, size_t nval)
{
	return fwnode_property_read_string_array(__dev_fwnode_const(dev), propname, val, nval);
}

extern "C" int device_property_read_string(const struct device *dev, const char *propname,
					   const char **val)
{
	return fwnode_property_read_string(__dev_fwnode_const(dev), propname, val);
}

extern "C" int device_property_match_string(const struct device *dev, const char *propname,
					    const char *string)
{
	return fwnode_property_match_string(__dev_fwnode_const(dev), propname, string);
}

// --- The node tree ---

extern "C" struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (!fwnode_has_op(fwnode, get))
		return fwnode;
	return fwnode->ops->get(fwnode);
}

extern "C" void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (fwnode_has_op(fwnode, put))
		fwnode->ops->put(fwnode);
}

extern "C" const char *fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return fwnode_has_op(fwnode, get_name) ? fwnode->ops->get_name(fwnode) : nullptr;
}

extern "C" const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode)
{
	return fwnode_has_op(fwnode, get_name_prefix) ? fwnode->ops->get_name_prefix(fwnode)
						      : nullptr;
}

// The name up to its unit address ("@..."), compared whole.
extern "C" bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name)
{
	const char *node_name = fwnode_get_name(fwnode);
	if (!node_name)
		return false;
	const char *at = strchr(node_name, '@');
	size_t len = at ? (size_t)(at - node_name) : strlen(node_name);
	return strlen(name) == len && !strncmp(node_name, name, len);
}

extern "C" struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return fwnode_has_op(fwnode, get_parent) ? fwnode->ops->get_parent(fwnode) : nullptr;
}

extern "C" struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	fwnode_handle_put(fwnode);
	return parent;
}

extern "C" unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode)
{
	unsigned int count = 0;
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	while (parent) {
		count++;
		parent = fwnode_get_next_parent(parent);
	}
	return count;
}

extern "C" struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode,
						       unsigned int depth)
{
	fwnode_handle_get(fwnode);
	while (depth-- && fwnode)
		fwnode = fwnode_get_next_parent(fwnode);
	return fwnode;
}

extern "C" struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *child)
{
	return fwnode_has_op(fwnode, get_next_child_node)
		       ? fwnode->ops->get_next_child_node(fwnode, child)
		       : nullptr;
}

extern "C" struct fwnode_handle *
fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
				     struct fwnode_handle *child)
{
	struct fwnode_handle *next = child;
	while ((next = fwnode_get_next_child_node(fwnode, next)))
		if (fwnode_device_is_available(next))
			break;
	return next;
}

extern "C" struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
							     const char *childname)
{
	return fwnode_has_op(fwnode, get_named_child_node)
		       ? fwnode->ops->get_named_child_node(fwnode, childname)
		       : nullptr;
}

// The primary's children, then the secondary's.
extern "C" struct fwnode_handle *device_get_next_child_node(const struct device *dev,
							    struct fwnode_handle *child)
{
	const struct fwnode_handle *fwnode = __dev_fwnode_const(dev);
	if (IS_ERR_OR_NULL(fwnode))
		return nullptr;
	struct fwnode_handle *next = fwnode_get_next_child_node(fwnode, child);
	if (next)
		return next;
	return fwnode_get_next_child_node(fwnode->secondary, child);
}

extern "C" struct fwnode_handle *device_get_named_child_node(const struct device *dev,
							     const char *childname)
{
	return fwnode_get_named_child_node(__dev_fwnode_const(dev), childname);
}

extern "C" unsigned int device_get_child_node_count(const struct device *dev)
{
	unsigned int count = 0;
	for (struct fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
	     child = device_get_next_child_node(dev, child))
		count++;
	return count;
}
