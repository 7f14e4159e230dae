// Stand-ins for character-device regions and nodes, until the character
// device registry exists: regions are always granted (dynamic majors are
// handed out downwards from 511) and a character device is only a token,
// so opening its node does not reach the driver yet.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/slab.h>
#include <kavro/standin.h>

struct cdev;

extern "C" {

__weak int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	return 0;
}

__weak int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	static unsigned int next_major = 511;
	if (next_major < 234)
		return -EBUSY;
	*dev = MKDEV(next_major--, baseminor);
	return 0;
}

__weak void unregister_chrdev_region(dev_t from, unsigned count) {}

// A token the caller only hands back to the calls below.
__weak struct cdev *cdev_alloc(void)
{
	return (struct cdev *)kzalloc(64, GFP_KERNEL);
}

__weak void cdev_init(struct cdev *cdev, const struct file_operations *fops) {}

__weak int cdev_add(struct cdev *cdev, dev_t dev, unsigned count)
{
	STANDIN_WARN_ONCE("device nodes of character devices do not reach their driver");
	return 0;
}

__weak void cdev_del(struct cdev *cdev)
{
	kfree(cdev);
}

} // extern "C"
