// /sys/kernel: the directory that kernel-wide sysfs files hang under. Its
// own attribute files are not built yet; subsystems add directories to it.

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kobject.h>

extern "C" {

struct kobject *kernel_kobj;

int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	return kernel_kobj ? 0 : -ENOMEM;
}
core_initcall(ksysfs_init);

} // extern "C"
