// In-kernel tests of the device model: platform devices and drivers
// binding in either order, probe failures releasing managed resources,
// unbinding, classes with device numbers and their nodes in devtmpfs,
// the sysfs layout and the uevent file.

#include <kavro/ktest.h>
#include <kavro/device.h>
#include <kavro/platform_device.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <uapi/kavro/stat.h>

namespace {

int probes, removes, released;
int probe_result;

void count_release(struct device *, void *) { released++; }

int kt_probe(struct platform_device *pdev)
{
	probes++;
	void *res = devres_alloc(count_release, 8, GFP_KERNEL);
	if (res)
		devres_add(&pdev->dev, res);
	return probe_result;
}

void kt_remove(struct platform_device *) { removes++; }

struct platform_driver kt_driver = {
	.probe = kt_probe,
	.remove = kt_remove,
	.driver = {.name = "ktest-plat"},
};

bool sys_and_dev_mounted()
{
	static bool done;
	if (!done) {
		init_mkdir("/ktest-dm-sys", 0755);
		init_mkdir("/ktest-dm-dev", 0755);
		done = !init_mount("sysfs", "/ktest-dm-sys", "sysfs", 0, nullptr) &&
		       !init_mount("devtmpfs", "/ktest-dm-dev", "devtmpfs", 0, nullptr);
	}
	return done;
}

bool exists(const char *path, umode_t *mode = nullptr)
{
	struct kstat st;
	if (init_stat(path, &st, AT_SYMLINK_NOFOLLOW))
		return false;
	if (mode)
		*mode = st.mode;
	return true;
}

} // namespace

KTEST(devmodel, platform_driver_binds_devices_in_either_order)
{
	KASSERT_TRUE(sys_and_dev_mounted(), "sysfs or devtmpfs did not mount");
	probes = removes = released = 0;
	probe_result = 0;
	// A device present before its driver binds at registration.
	struct platform_device *a = platform_device_register_simple("ktest-plat", 1, nullptr, 0);
	KASSERT_TRUE(!IS_ERR(a));
	KASSERT_EQ(platform_driver_register(&kt_driver), 0);
	KEXPECT_EQ(probes, 1);
	KEXPECT_TRUE(a->dev.driver == &kt_driver.driver, "not bound");
	KEXPECT_EQ(platform_driver_register(&kt_driver) , -EBUSY, "registered twice");
	// A device added later binds when added.
	struct platform_device *b = platform_device_register_simple("ktest-plat", 2, nullptr, 0);
	KASSERT_TRUE(!IS_ERR(b));
	KEXPECT_EQ(probes, 2);
	KEXPECT_TRUE(exists("/ktest-dm-sys/bus/platform/drivers/ktest-plat/ktest-plat.2"),
		     "no link from the driver to its device");
	KEXPECT_TRUE(exists("/ktest-dm-sys/devices/platform/ktest-plat.1/driver"), "no driver link");
	char buf[256];
	KEXPECT_GT(ktest_read_file("/ktest-dm-sys/devices/platform/ktest-plat.1/uevent", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(strstr(buf, "DRIVER=ktest-plat\n") && strstr(buf, "MODALIAS=platform:ktest-plat\n"),
		     "uevent file: %s", buf);
	// A device that the same name cannot take twice.
	struct platform_device *dup = platform_device_register_simple("ktest-plat", 2, nullptr, 0);
	KEXPECT_TRUE(IS_ERR(dup), "a second device of the same name was added");

	// Unbinding releases the resources of the probe.
	platform_device_unregister(b);
	KEXPECT_EQ(removes, 1);
	KEXPECT_EQ(released, 1);
	KEXPECT_FALSE(exists("/ktest-dm-sys/devices/platform/ktest-plat.2"));
	platform_driver_unregister(&kt_driver);
	KEXPECT_EQ(removes, 2);
	KEXPECT_EQ(released, 2);
	KEXPECT_TRUE(!a->dev.driver, "still bound after the driver went");
	platform_device_unregister(a);
}

KTEST(devmodel, failed_probe_releases_resources_and_binds_nothing)
{
	probes = removes = released = 0;
	probe_result = -EIO;
	KASSERT_EQ(platform_driver_register(&kt_driver), 0);
	struct platform_device *a = platform_device_register_simple("ktest-plat", 3, nullptr, 0);
	KASSERT_TRUE(!IS_ERR(a));
	KEXPECT_EQ(probes, 1);
	KEXPECT_EQ(released, 1, "the failed probe's resources stayed");
	KEXPECT_TRUE(!a->dev.driver);
	// Forcing another driver's name: this driver no longer matches.
	probe_result = 0;
	KEXPECT_EQ(driver_set_override(&a->dev, &a->driver_override, "other\n", 6), 0);
	KEXPECT_TRUE(a->driver_override && !strcmp(a->driver_override, "other"));
	KEXPECT_EQ(device_attach(&a->dev), 0);
	KEXPECT_EQ(driver_set_override(&a->dev, &a->driver_override, "\n", 1), 0);
	KEXPECT_TRUE(!a->driver_override, "a newline did not clear the override");
	KEXPECT_EQ(device_attach(&a->dev), 1);
	platform_device_unregister(a);
	platform_driver_unregister(&kt_driver);
}

KTEST(devmodel, class_device_with_number_gets_node_and_links)
{
	KASSERT_TRUE(sys_and_dev_mounted());
	struct class_ *cls = class_create("ktest-class");
	KASSERT_TRUE(!IS_ERR(cls));
	dev_t devt = MKDEV(250, 7);
	struct device *d = device_create(cls, nullptr, devt, nullptr, "ktest%d", 7);
	KASSERT_TRUE(!IS_ERR(d));
	umode_t mode = 0;
	KEXPECT_TRUE(exists("/ktest-dm-dev/ktest7", &mode), "no device node");
	KEXPECT_EQ(mode, (umode_t)(S_IFCHR | 0600));
	KEXPECT_TRUE(exists("/ktest-dm-sys/class/ktest-class/ktest7"), "no class link");
	KEXPECT_TRUE(exists("/ktest-dm-sys/dev/char/250:7"), "no number link");
	KEXPECT_TRUE(exists("/ktest-dm-sys/devices/virtual/ktest-class/ktest7/dev"),
		     "not in the class's glue directory under virtual");
	char buf[64];
	KEXPECT_EQ(ktest_read_file("/ktest-dm-sys/devices/virtual/ktest-class/ktest7/dev", buf, sizeof(buf)), 6);
	KEXPECT_TRUE(!strcmp(buf, "250:7\n"), "dev file: %s", buf);
	// A name with "!" makes a node in a sub-directory.
	struct device *e = device_create(cls, nullptr, MKDEV(250, 8), nullptr, "sub!node");
	KASSERT_TRUE(!IS_ERR(e));
	KEXPECT_TRUE(exists("/ktest-dm-dev/sub/node"), "no node in the sub-directory");
	device_destroy(cls, MKDEV(250, 8));
	KEXPECT_FALSE(exists("/ktest-dm-dev/sub"), "the emptied directory stayed");

	device_destroy(cls, devt);
	KEXPECT_FALSE(exists("/ktest-dm-dev/ktest7"), "the node outlived the device");
	KEXPECT_FALSE(exists("/ktest-dm-sys/dev/char/250:7"));
	KEXPECT_FALSE(exists("/ktest-dm-sys/devices/virtual/ktest-class"), "the glue directory stayed");
	class_destroy(cls);
	KEXPECT_FALSE(exists("/ktest-dm-sys/class/ktest-class"));
}

KTEST(devmodel, device_without_name_is_refused)
{
	struct device *dev = static_cast<struct device *>(kzalloc(sizeof(*dev), GFP_KERNEL));
	KASSERT_TRUE(dev);
	dev->release = [](struct device *d) { kfree(d); };
	KEXPECT_EQ(device_register(dev), -EINVAL);
	KEXPECT_TRUE(!dev->p, "the private part stayed");
	put_device(dev);
	struct device *none = device_create(nullptr, nullptr, 0, nullptr, "x");
	KEXPECT_EQ(PTR_ERR(none), -ENODEV);
}
