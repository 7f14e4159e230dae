// In-kernel tests of firmware-node properties and software nodes: typed
// reads through a device, the fall-back from a device's own node to its
// software node, the node tree, and the nodes' life with their devices.
#include <kavro/ktest.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/platform_device.h>
#include <kavro/property.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

const u32 reg_values[] = {0x3f8, 8, 4};
const char *const name_values[] = {"alpha", "beta"};

const struct property_entry board_props[] = {
	PROPERTY_ENTRY_U32("clock-frequency", 1843200),
	PROPERTY_ENTRY_U32_ARRAY("reg", reg_values),
	PROPERTY_ENTRY_STRING("label", "com9"),
	PROPERTY_ENTRY_STRING_ARRAY("names", name_values),
	PROPERTY_ENTRY_BOOL("no-loopback-test"),
	{},
};

} // namespace

// A board device described by a property table gets a copy of it as its
// node; the copy answers every typed read, and goes with the device.
KTEST(property, a_board_device_reads_its_properties_and_loses_them_with_itself)
{
	init_mkdir("/ktest-prop-sys", 0755);
	KASSERT_EQ(init_mount("sysfs", "/ktest-prop-sys", "sysfs", 0, nullptr), 0);
	struct platform_device_info info = {};
	info.name = "ktest-prop";
	info.id = PLATFORM_DEVID_NONE;
	info.properties = board_props;
	struct platform_device *pdev = platform_device_register_full(&info);
	KASSERT_FALSE(IS_ERR(pdev), "register: %ld", PTR_ERR(pdev));
	struct device *dev = &pdev->dev;
	KASSERT_TRUE(is_software_node(dev->fwnode), "the device has no software node");
	KEXPECT_EQ(dev->fwnode->dev, dev, "the node does not know its device");

	u32 v = 0, reg[4] = {};
	KEXPECT_EQ(device_property_read_u32(dev, "clock-frequency", &v), 0);
	KEXPECT_EQ(v, 1843200u);
	KEXPECT_EQ(device_property_read_u32_array(dev, "reg", nullptr, 0), 3, "element count");
	KEXPECT_EQ(device_property_read_u8_array(dev, "reg", nullptr, 0), 12, "count at byte size");
	KEXPECT_EQ(device_property_read_u32_array(dev, "reg", reg, 3), 0);
	KEXPECT_TRUE(reg[0] == 0x3f8 && reg[1] == 8 && reg[2] == 4, "reg %x %x %x", reg[0], reg[1], reg[2]);
	KEXPECT_EQ(device_property_read_u32_array(dev, "reg", reg, 4), -EOVERFLOW, "more than there is");
	u16 half = 0;
	KEXPECT_EQ(device_property_read_u16(dev, "clock-frequency", &half), 0, "any size reads");
	KEXPECT_EQ(half, (u16)(1843200 & 0xffff));
	KEXPECT_EQ(device_property_read_u32(dev, "missing", &v), -EINVAL);
	KEXPECT_EQ(device_property_read_u32(dev, "no-loopback-test", &v), -ENODATA, "a flag has no value");
	KEXPECT_TRUE(device_property_present(dev, "no-loopback-test"));
	KEXPECT_FALSE(device_property_present(dev, "missing"));

	const char *label = nullptr;
	KEXPECT_EQ(device_property_read_string(dev, "label", &label), 0, "0, not a count");
	KEXPECT_TRUE(label && !strcmp(label, "com9") && label != board_props[2].value.str[0],
		     "label is a copy: %s", label ? label : "(none)");
	KEXPECT_EQ(device_property_match_string(dev, "names", "beta"), 1);
	KEXPECT_EQ(device_property_match_string(dev, "names", "gamma"), -ENODATA);

	// The device and its node link to each other in sysfs.
	char path[128];
	const char *node_name = fwnode_get_name(dev->fwnode);
	KASSERT_TRUE(node_name, "the node has no name");
	KEXPECT_TRUE(!strncmp(node_name, "node", 4), "an unnamed node is called %s", node_name);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-prop-sys/devices/platform/ktest-prop/software_node", &st, 0), 0);
	snprintf(path, sizeof(path), "/ktest-prop-sys/kernel/software_nodes/%s/ktest-prop", node_name);
	KEXPECT_EQ(init_stat(path, &st, 0), 0, "%s", path);

	snprintf(path, sizeof(path), "/ktest-prop-sys/kernel/software_nodes/%s", node_name);
	platform_device_unregister(pdev);
	KEXPECT_EQ(init_stat(path, &st, 0), -ENOENT, "the node outlived its device");
	init_umount("/ktest-prop-sys", 0);
}

namespace {

// A node of another kind that knows one property, and fails one read.
int primary_read(const struct fwnode_handle *, const char *name, unsigned int, void *val, size_t)
{
	if (!strcmp(name, "broken"))
		return -EIO;
	if (!strcmp(name, "own")) {
		if (val)
			*static_cast<u32 *>(val) = 7;
		return val ? 0 : 1;
	}
	return -EINVAL;
}

const struct fwnode_operations primary_ops = {.property_read_int_array = primary_read};

const struct property_entry secondary_props[] = {
	PROPERTY_ENTRY_U32("own", 99),
	PROPERTY_ENTRY_U32("broken", 98),
	PROPERTY_ENTRY_U32("extra", 42),
	{},
};
const struct software_node secondary_node = {.name = "ktest-secondary", .properties = secondary_props};

void release_nothing(struct device *) {}

} // namespace

// A device's own node answers first; only "no such property" sends a read
// on to the software node added to the device.
KTEST(property, the_software_node_answers_only_what_the_primary_does_not_know)
{
	struct fwnode_handle primary = {};
	primary.ops = &primary_ops;
	struct device dev = {};
	device_initialize(&dev);
	dev.release = release_nothing;
	dev.fwnode = &primary;

	KASSERT_EQ(device_add_software_node(&dev, &secondary_node), 0);
	KEXPECT_EQ(dev.fwnode, &primary, "the primary stays the device's node");
	KEXPECT_EQ(primary.secondary, software_node_fwnode(&secondary_node));
	u32 v = 0;
	KEXPECT_EQ(device_property_read_u32(&dev, "own", &v), 0);
	KEXPECT_EQ(v, 7u, "the primary's value");
	KEXPECT_EQ(device_property_read_u32(&dev, "extra", &v), 0);
	KEXPECT_EQ(v, 42u, "the secondary's value");
	KEXPECT_EQ(device_property_read_u32(&dev, "broken", &v), -EIO, "an error other than -EINVAL stands");
	KEXPECT_TRUE(device_property_present(&dev, "extra"));
	KEXPECT_EQ(device_add_software_node(&dev, &secondary_node), -EBUSY);

	device_remove_software_node(&dev);
	KEXPECT_EQ(primary.secondary, nullptr);
	KEXPECT_EQ(device_property_read_u32(&dev, "extra", &v), -EINVAL);
	software_node_unregister(&secondary_node);
	KEXPECT_EQ(software_node_fwnode(&secondary_node), nullptr, "still registered");
	put_device(&dev);
}

namespace {

const struct software_node tree_root = {.name = "ktest-board"};
const struct software_node tree_port = {.name = "port@1", .parent = &tree_root};
const struct software_node tree_orphan_parent = {.name = "ktest-unregistered"};
const struct software_node tree_orphan = {.name = "orphan", .parent = &tree_orphan_parent};
const struct software_node *const tree_group[] = {&tree_root, &tree_port, nullptr};

} // namespace

KTEST(property, software_nodes_form_a_tree)
{
	KASSERT_EQ(software_node_register_node_group(tree_group), 0);
	KEXPECT_EQ(software_node_register(&tree_root), -EEXIST);
	KEXPECT_EQ(software_node_register(&tree_orphan), -EINVAL, "a parent that is not registered");

	struct fwnode_handle *root = software_node_fwnode(&tree_root);
	struct fwnode_handle *port = fwnode_get_named_child_node(root, "port@1");
	KASSERT_TRUE(port, "no child port@1");
	KEXPECT_EQ(port, software_node_fwnode(&tree_port));
	KEXPECT_TRUE(fwnode_name_eq(port, "port"));
	KEXPECT_FALSE(fwnode_name_eq(port, "port@1"), "the unit address is not part of the name");
	KEXPECT_FALSE(fwnode_name_eq(port, "por"));
	KEXPECT_EQ(fwnode_count_parents(port), 1u);
	struct fwnode_handle *parent = fwnode_get_parent(port);
	KEXPECT_EQ(parent, root);
	fwnode_handle_put(parent);
	struct fwnode_handle *child = fwnode_get_next_child_node(root, nullptr);
	KEXPECT_EQ(child, port, "first child");
	KEXPECT_EQ(fwnode_get_next_child_node(root, child), nullptr, "only child");
	fwnode_handle_put(port);

	const struct software_node *found = software_node_find_by_name(&tree_root, "port@1");
	KEXPECT_EQ(found, &tree_port);
	if (found)
		fwnode_handle_put(software_node_fwnode(found));
	KEXPECT_EQ(software_node_find_by_name(nullptr, "port@1"), nullptr, "wrong parent");

	software_node_unregister_node_group(tree_group);
	KEXPECT_EQ(software_node_fwnode(&tree_port), nullptr);
	KEXPECT_EQ(software_node_fwnode(&tree_root), nullptr);
}

// Copies keep small values inline and own their strings; an entry that
// claims data but has none is refused.
KTEST(property, property_tables_are_copied_deeply)
{
	struct property_entry *copy = property_entries_dup(board_props);
	KASSERT_FALSE(IS_ERR(copy));
	const void *reg = property_entry_find(copy, "reg", 12);
	KEXPECT_FALSE(IS_ERR(reg));
	KEXPECT_TRUE(copy[1].pointer != reg_values, "the array was not copied");
	KEXPECT_TRUE(copy[0].is_inline && copy[2].is_inline, "small values stay inline");
	KEXPECT_TRUE(copy[2].value.str[0] != board_props[2].value.str[0] &&
			     !strcmp(copy[2].value.str[0], "com9"),
		     "the string was not duplicated");
	KEXPECT_EQ(PTR_ERR(property_entry_find(copy, "reg", 16)), -EOVERFLOW);
	KEXPECT_EQ(PTR_ERR(property_entry_find(copy, "no-loopback-test", 1)), -ENODATA);
	KEXPECT_EQ(PTR_ERR(property_entry_find(copy, "missing", 1)), -EINVAL);
	property_entries_free(copy);

	const struct property_entry bad[] = {
		{.name = "empty", .length = 0, .is_inline = false, .type = DEV_PROP_U32, .pointer = nullptr},
		{},
	};
	KEXPECT_EQ(PTR_ERR(property_entries_dup(bad)), -ENODATA);
}
