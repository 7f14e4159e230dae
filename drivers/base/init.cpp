// Start-up of the device model, in the order its parts depend on: the
// node file system, then the device, bus and class directories, then the
// buses that hold devices.

#include "base.h"
#include <kavro/cpu.h>
#include <kavro/init.h>

extern "C" {
struct kobject *firmware_kobj;
}

static int __init firmware_init(void)
{
	firmware_kobj = kobject_create_and_add("firmware", nullptr);
	if (!firmware_kobj)
		return -ENOMEM;
	return 0;
}

extern "C" void __init driver_init(void)
{
	devtmpfs_init();
	devices_init();
	buses_init();
	classes_init();
	firmware_init();
	platform_bus_init();
	cpu_dev_init();
}
