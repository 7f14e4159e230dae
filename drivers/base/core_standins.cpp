// Stand-ins for device classes and class devices, until the device model
// exists: a class is a token and no class device (nor its node) is made.

#include <kavro/compiler.h>
#include <kavro/fs.h>
#include <kavro/standin.h>

struct class_;
struct device;
struct attribute_group;

extern "C" {

__weak struct class_ *class_create(const char *name)
{
	static char token;
	return (struct class_ *)&token;
}

__weak struct device *device_create_with_groups(struct class_ *cls, struct device *parent,
						dev_t devt, void *drvdata,
						const struct attribute_group **groups,
						const char *fmt, ...)
{
	STANDIN_WARN_ONCE("class devices are not created, so no device node appears");
	return nullptr;
}

__weak void device_destroy(struct class_ *cls, dev_t devt) {}

} // extern "C"
