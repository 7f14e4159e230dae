#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hosted_api.h"
#include "hosted_skbuff.h"
#include "hosted_sysfs.h"
#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// A containing object whose release is observable.
struct Thing {
	struct kobject kobj;
	int *released;
};

void thing_release(struct kobject *kobj)
{
	Thing *t = container_of(kobj, Thing, kobj);
	(*t->released)++;
	delete t;
}

const struct kobj_type thing_ktype = {.release = thing_release};

Thing *new_thing(int *released)
{
	Thing *t = new Thing{};
	t->released = released;
	kobject_init(&t->kobj, &thing_ktype);
	return t;
}

class KobjectTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		hosted_sysfs_reset();
		hosted_netlink_take_sent();
		hosted_take_log();
	}
};

TEST_F(KobjectTest, last_put_releases_and_frees_the_name)
{
	int released = 0;
	Thing *t = new_thing(&released);
	ASSERT_EQ(kobject_set_name(&t->kobj, "thing%d", 7), 0);
	EXPECT_STREQ(kobject_name(&t->kobj), "thing7");
	EXPECT_EQ(kref_read(&t->kobj.kref), 1u);

	EXPECT_EQ(kobject_get(&t->kobj), &t->kobj);
	EXPECT_EQ(kref_read(&t->kobj.kref), 2u);
	kobject_put(&t->kobj);
	EXPECT_EQ(released, 0);
	kobject_put(&t->kobj);
	EXPECT_EQ(released, 1);
	// The name was freed too: the leak checker would say otherwise.
}

TEST_F(KobjectTest, names_with_slashes_and_null_formats)
{
	int released = 0;
	Thing *t = new_thing(&released);
	ASSERT_EQ(kobject_set_name(&t->kobj, "%s", "a/b/c"), 0);
	EXPECT_STREQ(kobject_name(&t->kobj), "a!b!c");
	EXPECT_EQ(kobject_set_name(&t->kobj, nullptr), 0);
	EXPECT_STREQ(kobject_name(&t->kobj), "a!b!c");

	hosted_fail_allocations_after(0);
	EXPECT_EQ(kobject_set_name(&t->kobj, "%s-%d", "x", 1), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_STREQ(kobject_name(&t->kobj), "a!b!c") << "a failed rename keeps the old name";
	kobject_put(&t->kobj);
	EXPECT_EQ(released, 1);
}

TEST_F(KobjectTest, add_holds_the_parent_until_the_child_goes)
{
	int released = 0;
	Thing *parent = new_thing(&released);
	Thing *child = new_thing(&released);
	ASSERT_EQ(kobject_add(&parent->kobj, nullptr, "devices"), 0);
	ASSERT_EQ(kobject_add(&child->kobj, &parent->kobj, "cpu%d", 0), 0);
	EXPECT_TRUE(hosted_sysfs_exists("/devices/cpu0"));
	EXPECT_EQ(kref_read(&parent->kobj.kref), 2u);
	EXPECT_EQ(hosted_sysfs_refs(child->kobj.sd), 1);

	// The owner's put of the parent leaves it alive for the child.
	kobject_put(&parent->kobj);
	EXPECT_EQ(released, 0);
	kobject_put(&child->kobj);
	EXPECT_EQ(released, 2) << "the child's release cascades to its parent";
	EXPECT_FALSE(hosted_sysfs_exists("/devices"));
}

TEST_F(KobjectTest, duplicate_name_fails_and_drops_the_parent)
{
	int released = 0;
	Thing *parent = new_thing(&released);
	Thing *a = new_thing(&released);
	Thing *b = new_thing(&released);
	ASSERT_EQ(kobject_add(&parent->kobj, nullptr, "bus"), 0);
	ASSERT_EQ(kobject_add(&a->kobj, &parent->kobj, "x"), 0);
	hosted_take_log();
	EXPECT_EQ(kobject_add(&b->kobj, &parent->kobj, "x"), -EEXIST);
	EXPECT_EQ(b->kobj.parent, nullptr);
	EXPECT_EQ(kref_read(&parent->kobj.kref), 2u);
	EXPECT_NE(hosted_take_log().find(
			  "kobject: kobject_add_internal failed for x with -EEXIST, don't try to "
			  "register things with the same name in the same directory.\n"),
		  std::string::npos);

	hosted_sysfs_fail_next_create(-ENOSPC);
	EXPECT_EQ(kobject_add(&b->kobj, &parent->kobj, "y"), -ENOSPC);
	EXPECT_NE(hosted_take_log().find(
			  "kobject: kobject_add_internal failed for y (error: -28 parent: bus)\n"),
		  std::string::npos);

	kobject_put(&b->kobj);
	kobject_put(&a->kobj);
	kobject_put(&parent->kobj);
	EXPECT_EQ(released, 3);
}

TEST_F(KobjectTest, add_rejects_uninitialised_and_unnamed_objects)
{
	struct kobject raw = {};
	EXPECT_EQ(kobject_add(nullptr, nullptr, "x"), -EINVAL);
	EXPECT_EQ(kobject_add(&raw, nullptr, "x"), -EINVAL);
	EXPECT_NE(hosted_take_log().find("tried to add an uninitialized object, something is seriously wrong."),
		  std::string::npos);

	int released = 0;
	Thing *t = new_thing(&released);
	EXPECT_EQ(kobject_add(&t->kobj, nullptr, "%s", ""), -EINVAL);
	EXPECT_NE(hosted_take_log().find("attempted to be registered with empty name!"),
		  std::string::npos);
	kobject_put(&t->kobj);
	EXPECT_EQ(released, 1);
}

TEST_F(KobjectTest, path_is_built_from_the_root)
{
	int released = 0;
	Thing *devices = new_thing(&released), *system = new_thing(&released);
	Thing *cpu = new_thing(&released), *cpu0 = new_thing(&released);
	ASSERT_EQ(kobject_add(&devices->kobj, nullptr, "devices"), 0);
	ASSERT_EQ(kobject_add(&system->kobj, &devices->kobj, "system"), 0);
	ASSERT_EQ(kobject_add(&cpu->kobj, &system->kobj, "cpu"), 0);
	ASSERT_EQ(kobject_add(&cpu0->kobj, &cpu->kobj, "cpu0"), 0);

	char *path = kobject_get_path(&cpu0->kobj, GFP_KERNEL);
	ASSERT_NE(path, nullptr);
	EXPECT_STREQ(path, "/devices/system/cpu/cpu0");
	EXPECT_EQ(strlen(path) + 1, 25u);
	kfree(path);

	for (Thing *t : {cpu0, cpu, system, devices})
		kobject_put(&t->kobj);
	EXPECT_EQ(released, 4);
}

TEST_F(KobjectTest, ksets_hold_members_and_find_them_by_name)
{
	struct kset *ks = kset_create_and_add("block", nullptr, nullptr);
	ASSERT_NE(ks, nullptr);
	EXPECT_TRUE(hosted_sysfs_exists("/block"));

	int released = 0;
	Thing *sda = new_thing(&released);
	sda->kobj.kset = ks;
	ASSERT_EQ(kobject_add(&sda->kobj, nullptr, "sda"), 0);
	EXPECT_TRUE(hosted_sysfs_exists("/block/sda")) << "a set member without parent lives under the set";
	EXPECT_EQ(sda->kobj.parent, &ks->kobj);

	struct kobject *found = kset_find_obj(ks, "sda");
	EXPECT_EQ(found, &sda->kobj);
	kobject_put(found);
	EXPECT_EQ(kset_find_obj(ks, "sdb"), nullptr);

	// A member whose count reached zero is not handed out again.
	unsigned int saved = kref_read(&sda->kobj.kref);
	refcount_set(&sda->kobj.kref.refcount, 0);
	EXPECT_EQ(kset_find_obj(ks, "sda"), nullptr);
	refcount_set(&sda->kobj.kref.refcount, saved);

	kobject_del(&sda->kobj);
	EXPECT_FALSE(hosted_sysfs_exists("/block/sda"));
	EXPECT_EQ(kset_find_obj(ks, "sda"), nullptr);
	kobject_put(&sda->kobj);
	EXPECT_EQ(released, 1);
	kset_unregister(ks);
	EXPECT_FALSE(hosted_sysfs_exists("/block"));
}

TEST_F(KobjectTest, create_and_add_makes_a_bare_object)
{
	struct kobject *k = kobject_create_and_add("firmware", nullptr);
	ASSERT_NE(k, nullptr);
	EXPECT_TRUE(hosted_sysfs_exists("/firmware"));
	EXPECT_EQ(kobject_create_and_add("firmware", nullptr), nullptr);
	EXPECT_NE(hosted_take_log().find("kobject: kobject_create_and_add: kobject_add error: -17\n"),
		  std::string::npos);
	kobject_put(k);
	EXPECT_FALSE(hosted_sysfs_exists("/firmware"));
}

TEST_F(KobjectTest, rename_and_move_follow_in_sysfs)
{
	int released = 0;
	Thing *a = new_thing(&released), *b = new_thing(&released), *c = new_thing(&released);
	ASSERT_EQ(kobject_add(&a->kobj, nullptr, "a"), 0);
	ASSERT_EQ(kobject_add(&b->kobj, nullptr, "b"), 0);
	ASSERT_EQ(kobject_add(&c->kobj, &a->kobj, "c"), 0);

	EXPECT_EQ(kobject_rename(&a->kobj, "z"), -EINVAL) << "a root object cannot be renamed";
	EXPECT_EQ(kobject_rename(&c->kobj, "d"), 0);
	EXPECT_STREQ(kobject_name(&c->kobj), "d");
	EXPECT_TRUE(hosted_sysfs_exists("/a/d"));

	EXPECT_EQ(kobject_move(&c->kobj, &b->kobj), 0);
	EXPECT_TRUE(hosted_sysfs_exists("/b/d"));
	EXPECT_EQ(kref_read(&a->kobj.kref), 1u);
	EXPECT_EQ(kref_read(&b->kobj.kref), 2u);

	for (Thing *t : {c, b, a})
		kobject_put(&t->kobj);
	EXPECT_EQ(released, 3);
}

TEST_F(KobjectTest, namespace_types_register_once)
{
	static const struct kobj_ns_type_operations none_ops = {.type = KOBJ_NS_TYPE_NONE};
	static const struct kobj_ns_type_operations net_ops = {
		.type = KOBJ_NS_TYPE_NET,
		.initial_ns = [] { return (const void *)&net_ops; },
	};
	EXPECT_EQ(kobj_ns_type_register(&none_ops), -EINVAL);
	EXPECT_EQ(kobj_ns_initial(KOBJ_NS_TYPE_NET), nullptr);
	EXPECT_TRUE(kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_type_register(&net_ops), 0);
	EXPECT_EQ(kobj_ns_type_register(&net_ops), -EBUSY);
	EXPECT_TRUE(kobj_ns_type_registered(KOBJ_NS_TYPE_NET));
	EXPECT_EQ(kobj_ns_initial(KOBJ_NS_TYPE_NET), &net_ops);
}

TEST_F(KobjectTest, attribute_dispatch_without_callback_is_eio)
{
	struct kobj_attribute attr = {};
	char buf[8];
	EXPECT_EQ(kobj_attr_show(nullptr, &attr.attr, buf), -EIO);
	EXPECT_EQ(kobj_attr_store(nullptr, &attr.attr, buf, 1), -EIO);
}

} // namespace
