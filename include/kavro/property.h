/*
 * Firmware-node properties: presence and typed reads of named properties
 * of a node or of a device's node, the node tree, and software nodes, the
 * nodes the kernel itself describes with tables of typed properties.
 */
#pragma once

#include <kavro/fwnode.h>
#include <kavro/kobject.h>
#include <kavro/types.h>

struct device;

enum dev_prop_type {
	DEV_PROP_U8,
	DEV_PROP_U16,
	DEV_PROP_U32,
	DEV_PROP_U64,
	DEV_PROP_STRING,
	DEV_PROP_REF,
};

struct software_node;
struct swnode;

/* One reference held by a property: a node and its arguments. */
struct software_node_ref_args {
	const struct software_node *node;
	unsigned int nargs;
	u64 args[NR_FWNODE_REFERENCE_ARGS];
};
static_assert(sizeof(struct software_node_ref_args) == 144);

/* One typed property; an array of them ends with an entry without name. */
struct property_entry {
	const char *name;
	size_t length;
	bool is_inline;
	enum dev_prop_type type;
	union {
		const void *pointer;
		union {
			u8 u8_data[sizeof(u64) / sizeof(u8)];
			u16 u16_data[sizeof(u64) / sizeof(u16)];
			u32 u32_data[sizeof(u64) / sizeof(u32)];
			u64 u64_data[sizeof(u64) / sizeof(u64)];
			const char *str[sizeof(u64) / sizeof(char *)];
		} value;
	};
};

/* Property-table builders, for board code describing its devices. */
#define __PROPERTY_ENTRY_ARRAY_LEN(_name_, _elsize_, _Type_, _val_, _len_)                        \
	{.name = _name_, .length = (_len_) * (_elsize_), .is_inline = false, .type = DEV_PROP_##_Type_, \
	 .pointer = _val_}
#define PROPERTY_ENTRY_U32_ARRAY(_name_, _val_)                                                   \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, sizeof(u32), U32, _val_, sizeof(_val_) / sizeof(u32))
#define PROPERTY_ENTRY_STRING_ARRAY(_name_, _val_)                                                \
	__PROPERTY_ENTRY_ARRAY_LEN(_name_, sizeof(const char *), STRING, _val_,                    \
				   sizeof(_val_) / sizeof(const char *))
#define __PROPERTY_ENTRY_INLINE(_name_, _elsize_, _Type_, _field_, _val_)                          \
	{.name = _name_, .length = (_elsize_), .is_inline = true, .type = DEV_PROP_##_Type_,       \
	 .value = {._field_ = {_val_}}}
#define PROPERTY_ENTRY_U8(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, 1, U8, u8_data, _val_)
#define PROPERTY_ENTRY_U16(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, 2, U16, u16_data, _val_)
#define PROPERTY_ENTRY_U32(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, 4, U32, u32_data, _val_)
#define PROPERTY_ENTRY_U64(_name_, _val_) __PROPERTY_ENTRY_INLINE(_name_, 8, U64, u64_data, _val_)
#define PROPERTY_ENTRY_STRING(_name_, _val_)                                                      \
	__PROPERTY_ENTRY_INLINE(_name_, sizeof(const char *), STRING, str, _val_)
/* A property that is there or not, with no value. */
#define PROPERTY_ENTRY_BOOL(_name_) {.name = _name_, .length = 0, .is_inline = true, .type = DEV_PROP_U8}

/* The static description of a software node, owned by whoever registers it. */
struct software_node {
	const char *name;
	const struct software_node *parent;
	const struct property_entry *properties;
};

extern "C" {
/* --- Properties of a node or of a device's node --- */
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname,
				  u8 *val, size_t nval);
int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname,
				   u16 *val, size_t nval);
int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname,
				   u32 *val, size_t nval);
int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname,
				   u64 *val, size_t nval);
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
				      const char **val, size_t nval);
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname,
				const char **val);
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname,
				 const char *string);
int fwnode_irq_get(const struct fwnode_handle *fwnode, unsigned int index);
bool fwnode_device_is_available(const struct fwnode_handle *fwnode);

struct fwnode_handle *__dev_fwnode(struct device *dev);
const struct fwnode_handle *__dev_fwnode_const(const struct device *dev);
bool device_property_present(const struct device *dev, const char *propname);
int device_property_read_u8_array(const struct device *dev, const char *propname, u8 *val,
				  size_t nval);
int device_property_read_u16_array(const struct device *dev, const char *propname, u16 *val,
				   size_t nval);
int device_property_read_u32_array(const struct device *dev, const char *propname, u32 *val,
				   size_t nval);
int device_property_read_u64_array(const struct device *dev, const char *propname, u64 *val,
				   size_t nval);
int device_property_read_string_array(const struct device *dev, const char *propname,
				      const char **val, size_t nval);
int device_property_read_string(const struct device *dev, const char *propname, const char **val);
int device_property_match_string(const struct device *dev, const char *propname,
				 const char *string);

/* --- The node tree --- */
/* The node's own name, or NULL when its kind has none. */
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
/* The separator printed before the node's name in a full path, or NULL. */
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
bool fwnode_name_eq(const struct fwnode_handle *fwnode, const char *name);
struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode);
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode);
/* Number of ancestors up to the root. */
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
/* The n-th ancestor with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
						 struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child);
struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
						  const char *childname);
struct fwnode_handle *device_get_next_child_node(const struct device *dev,
						 struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(const struct device *dev,
						  const char *childname);
unsigned int device_get_child_node_count(const struct device *dev);
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode);
/* Drops a reference; NULL and error values are ignored. */
void fwnode_handle_put(struct fwnode_handle *fwnode);

/* --- Software nodes --- */
struct property_entry *property_entries_dup(const struct property_entry *properties);
void property_entries_free(const struct property_entry *properties);
const void *property_entry_find(const struct property_entry *props, const char *name,
				size_t length);
int property_entry_read_int_array(const struct property_entry *props, const char *name,
				  unsigned int elem_size, void *val, size_t nval);

bool is_software_node(const struct fwnode_handle *fwnode);
const struct software_node *to_software_node(const struct fwnode_handle *fwnode);
struct fwnode_handle *software_node_fwnode(const struct software_node *node);
const struct software_node *software_node_find_by_name(const struct software_node *parent,
							 const char *name);
int software_node_register(const struct software_node *node);
void software_node_unregister(const struct software_node *node);
int software_node_register_node_group(const struct software_node *const *node_group);
void software_node_unregister_node_group(const struct software_node *const *node_group);
struct fwnode_handle *swnode_register(const struct software_node *node, struct swnode *parent,
				      unsigned int allocated);
void software_node_notify(struct device *dev);
void software_node_notify_remove(struct device *dev);

struct fwnode_handle *fwnode_create_software_node(const struct property_entry *properties,
						  const struct fwnode_handle *parent);
void fwnode_remove_software_node(struct fwnode_handle *fwnode);
int device_add_software_node(struct device *dev, const struct software_node *node);
void device_remove_software_node(struct device *dev);
int device_create_managed_software_node(struct device *dev,
					const struct property_entry *properties,
					const struct software_node *parent);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
}

static inline int device_property_read_u8(const struct device *dev, const char *propname, u8 *val)
{
	return device_property_read_u8_array(dev, propname, val, 1);
}

static inline int device_property_read_u16(const struct device *dev, const char *propname, u16 *val)
{
	return device_property_read_u16_array(dev, propname, val, 1);
}

static inline int device_property_read_u32(const struct device *dev, const char *propname, u32 *val)
{
	return device_property_read_u32_array(dev, propname, val, 1);
}

static inline int device_property_read_u64(const struct device *dev, const char *propname, u64 *val)
{
	return device_property_read_u64_array(dev, propname, val, 1);
}

static inline bool device_property_read_bool(const struct device *dev, const char *propname)
{
	return device_property_present(dev, propname);
}

static inline int fwnode_property_read_u32(const struct fwnode_handle *fwnode, const char *propname,
					   u32 *val)
{
	return fwnode_property_read_u32_array(fwnode, propname, val, 1);
}
