// In-kernel tests of kernfs and sysfs: objects as directories, attribute
// files read and written through a mounted sysfs, duplicate names,
// links, groups, and removal while a file is open.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/kstrtox.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <uapi/kavro/stat.h>

namespace {

int stored_value = 7;

ssize_t value_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", stored_value);
}

ssize_t value_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int v;
	if (kstrtoint(buf, 10, &v))
		return -EINVAL;
	stored_value = v;
	return count;
}

struct kobj_attribute value_attr = __ATTR(value, 0644, value_show, value_store);
struct kobj_attribute other_attr = __ATTR(other, 0444, value_show, nullptr);
struct attribute *group_attrs[] = {&other_attr.attr, nullptr};
const struct attribute_group named_group = {.name = "grp", .attrs = group_attrs};

// Mounts sysfs once at /ktest-sys for the cases below.
bool sysfs_mounted()
{
	static bool done;
	if (!done) {
		init_mkdir("/ktest-sys", 0755);
		done = !init_mount("sysfs", "/ktest-sys", "sysfs", 0, nullptr);
	}
	return done;
}

} // namespace

KTEST(sysfs, duplicate_object_name_is_refused)
{
	struct kobject *a = kobject_create_and_add("ktest-dup", nullptr);
	KASSERT_TRUE(a, "first object not added");
	struct kobject *b = kobject_create_and_add("ktest-dup", nullptr);
	KEXPECT_TRUE(!b, "a second object of the same name was added");
	kobject_put(b);
	// The first one is untouched and still found.
	struct kernfs_node *kn = kernfs_find_and_get(a->sd->parent, "ktest-dup");
	KEXPECT_TRUE(kn == a->sd, "the directory of the first object was lost");
	kernfs_put(kn);
	kobject_put(a);
}

KTEST(sysfs, attribute_reads_and_writes_through_the_mount)
{
	KASSERT_TRUE(sysfs_mounted(), "sysfs did not mount");
	struct kobject *obj = kobject_create_and_add("ktest-obj", nullptr);
	KASSERT_TRUE(obj);
	KASSERT_EQ(sysfs_create_file(obj, &value_attr.attr), 0);
	KEXPECT_EQ(sysfs_create_file(obj, &value_attr.attr), -EEXIST, "a duplicate file was made");

	char buf[64];
	stored_value = 7;
	KEXPECT_EQ(ktest_read_file("/ktest-sys/ktest-obj/value", buf, sizeof(buf)), 2);
	KEXPECT_TRUE(!strcmp(buf, "7\n"), "read %s", buf);
	KEXPECT_EQ(ktest_write_file("/ktest-sys/ktest-obj/value", "42"), 2);
	KEXPECT_EQ(stored_value, 42, "the store routine did not run");
	KEXPECT_EQ(ktest_write_file("/ktest-sys/ktest-obj/value", "junk"), -EINVAL);
	KEXPECT_EQ(stored_value, 42, "a refused write changed the value");

	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-sys/ktest-obj/value", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFREG | 0644));
	KEXPECT_EQ(init_stat("/ktest-sys/ktest-obj", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFDIR | 0755));

	// A group makes its own directory.
	KASSERT_EQ(sysfs_create_group(obj, &named_group), 0);
	KEXPECT_EQ(ktest_read_file("/ktest-sys/ktest-obj/grp/other", buf, sizeof(buf)), 3);
	KEXPECT_EQ(ktest_write_file("/ktest-sys/ktest-obj/grp/other", "1"), -EACCES,
		   "a read-only attribute took a write");
	sysfs_remove_group(obj, &named_group);
	KEXPECT_EQ(init_stat("/ktest-sys/ktest-obj/grp", &st, 0), -ENOENT);

	kobject_put(obj);
	KEXPECT_EQ(init_stat("/ktest-sys/ktest-obj", &st, 0), -ENOENT, "the directory outlived the object");
}

KTEST(sysfs, link_resolves_relative_to_its_directory)
{
	KASSERT_TRUE(sysfs_mounted());
	struct kobject *a = kobject_create_and_add("ktest-a", nullptr);
	struct kobject *b = kobject_create_and_add("b", a);
	struct kobject *c = kobject_create_and_add("ktest-c", nullptr);
	KASSERT_TRUE(a && b && c);
	KASSERT_EQ(sysfs_create_link(c, b, "to-b"), 0);
	KEXPECT_EQ(sysfs_create_link(c, b, "to-b"), -EEXIST);
	struct path p;
	KASSERT_EQ(kern_path("/ktest-sys/ktest-c/to-b", LOOKUP_FOLLOW, &p), 0);
	KEXPECT_TRUE(p.dentry->d_inode->i_private == b->sd, "the link led elsewhere");
	path_put(&p);
	KASSERT_EQ(kern_path("/ktest-sys/ktest-c/to-b", 0, &p), 0);
	char text[64] = {};
	KEXPECT_EQ(vfs_readlink(p.dentry, text, sizeof(text) - 1), 12);
	KEXPECT_TRUE(!strcmp(text, "../ktest-a/b"), "link text %s", text);
	path_put(&p);
	sysfs_remove_link(c, "to-b");
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

KTEST(sysfs, open_file_of_removed_object_fails_with_enodev)
{
	KASSERT_TRUE(sysfs_mounted());
	struct kobject *obj = kobject_create_and_add("ktest-gone", nullptr);
	KASSERT_TRUE(obj);
	KASSERT_EQ(sysfs_create_file(obj, &value_attr.attr), 0);
	struct file *f = filp_open("/ktest-sys/ktest-gone/value", O_RDWR, 0);
	KASSERT_TRUE(!IS_ERR(f));
	kobject_put(obj);
	char buf[16];
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENODEV);
	pos = 0;
	KEXPECT_EQ(kernel_write(f, "1", 1, &pos), -ENODEV);
	fput(f);
}

KTEST(sysfs, kernfs_tags_separate_equal_names)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KASSERT_TRUE(!IS_ERR(root));
	struct kernfs_node *top = kernfs_root_to_node(root);
	struct kernfs_node *dir = kernfs_create_dir(top, "d", 0755, nullptr);
	KASSERT_TRUE(!IS_ERR(dir));
	kernfs_enable_ns(dir);
	static int tag1, tag2;
	struct kernfs_node *x1 = kernfs_create_dir_ns(dir, "x", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
						      nullptr, &tag1);
	struct kernfs_node *x2 = kernfs_create_dir_ns(dir, "x", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
						      nullptr, &tag2);
	KEXPECT_TRUE(!IS_ERR(x1) && !IS_ERR(x2), "the same name with another tag was refused");
	struct kernfs_node *x3 = kernfs_create_dir_ns(dir, "x", 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
						      nullptr, &tag1);
	KEXPECT_EQ(PTR_ERR(x3), -EEXIST);
	struct kernfs_node *kn = kernfs_find_and_get_ns(dir, "x", &tag2);
	KEXPECT_TRUE(kn == x2);
	kernfs_put(kn);
	// An id finds its node while it lives, and nothing after removal.
	u64 id = x1->id;
	kn = kernfs_find_and_get_node_by_id(root, id);
	KEXPECT_TRUE(kn == x1);
	kernfs_put(kn);
	kernfs_remove(x1);
	KEXPECT_TRUE(!kernfs_find_and_get_node_by_id(root, id));
	kernfs_destroy_root(root);
}
