// Device numbers, character devices and class devices for host tests of
// code that registers numbered devices (the tty core): the host has no
// device model or device nodes, so numbers are granted and nothing is made.
#include <cstdint>
#include <cstdlib>

struct cdev;
struct file_operations;

struct class_;
struct device;
struct attribute_group;

extern "C" {

// A class the tests never look into.
struct class_ *class_create(const char *)
{
	static char token;
	return reinterpret_cast<struct class_ *>(&token);
}

struct device *device_create_with_groups(const struct class_ *, struct device *, uint32_t, void *,
					 const struct attribute_group **, const char *, ...)
{
	return nullptr;
}

void device_destroy(const struct class_ *, uint32_t) {}

int register_chrdev_region(uint32_t, unsigned, const char *)
{
	return 0;
}

int alloc_chrdev_region(uint32_t *dev, unsigned baseminor, unsigned, const char *)
{
	*dev = (511u << 20) | baseminor;
	return 0;
}

void unregister_chrdev_region(uint32_t, unsigned) {}

struct cdev *cdev_alloc(void)
{
	return static_cast<struct cdev *>(calloc(1, 64));
}

void cdev_init(struct cdev *, const struct file_operations *) {}

int cdev_add(struct cdev *, uint32_t, unsigned)
{
	return 0;
}

void cdev_del(struct cdev *p)
{
	free(p);
}

} // extern "C"
