// Stand-ins for sysfs and kernfs, until they are part of the image. An
// added kernel object has no directory: creation succeeds without a node,
// so names are not checked for duplicates and no attribute file appears.

#include <kavro/compiler.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/standin.h>
#include <kavro/sysfs.h>

extern "C" {

__weak int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	STANDIN_WARN_ONCE("no sysfs, the object gets no directory and its name is not checked");
	kobj->sd = nullptr;
	return 0;
}

__weak void sysfs_remove_dir(struct kobject *kobj)
{
	kobj->sd = nullptr;
}

__weak int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	return 0;
}

__weak int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj,
			     const void *new_ns)
{
	return 0;
}

__weak int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	STANDIN_WARN_ONCE("no sysfs, the attribute files are not created");
	return 0;
}

__weak void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups) {}
__weak void kernfs_get(struct kernfs_node *kn) {}
__weak void kernfs_put(struct kernfs_node *kn) {}
__weak void kernfs_enable_ns(struct kernfs_node *kn) {}

} // extern "C"
