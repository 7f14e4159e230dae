// In-kernel tests of character-device numbers and cdevs: region
// reservation rules, dynamic majors, and opening a device node reaching
// the driver's operations.

#include <kavro/ktest.h>
#include <kavro/cdev.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/err.h>

namespace {

int test_opens;
int test_open(struct inode *, struct file *)
{
	test_opens++;
	return 0;
}
ssize_t test_read(struct file *, char *buf, size_t count, loff_t *)
{
	if (count)
		buf[0] = 'k';
	return count ? 1 : 0;
}
const struct file_operations test_fops = {.read = test_read, .open = test_open};

} // namespace

KTEST(chrdev, regions_overlap_and_bounds)
{
	// Two neighbouring ranges of one major coexist; an overlapping one does not.
	KASSERT_EQ(register_chrdev_region(MKDEV(300, 0), 4, "kt-a"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(300, 4), 4, "kt-b"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(300, 3), 2, "kt-c"), -EBUSY);
	unregister_chrdev_region(MKDEV(300, 4), 4);
	unregister_chrdev_region(MKDEV(300, 0), 4);
	// A whole major of minors fits from minor 0, not from minor 1.
	KEXPECT_EQ(register_chrdev_region(MKDEV(301, 0), MINORMASK + 1, "kt-d"), 0);
	unregister_chrdev_region(MKDEV(301, 0), MINORMASK + 1);
	KEXPECT_EQ(__register_chrdev(301, 1, MINORMASK + 1, "kt-e", &test_fops), -EINVAL);
	KEXPECT_EQ(__register_chrdev(512, 0, 1, "kt-f", &test_fops), -EINVAL);
	// A range crossing a major boundary is two records; when the second
	// part is taken, the first is undone.
	KASSERT_EQ(register_chrdev_region(MKDEV(303, 0), 1, "kt-g"), 0);
	KEXPECT_EQ(register_chrdev_region(MKDEV(302, MINORMASK), 2, "kt-h"), -EBUSY);
	KEXPECT_EQ(register_chrdev_region(MKDEV(302, MINORMASK), 1, "kt-i"), 0,
		   "the first part of the failed range stayed reserved");
	unregister_chrdev_region(MKDEV(302, MINORMASK), 1);
	unregister_chrdev_region(MKDEV(303, 0), 1);
	// Dynamic majors come from the top of the first window, below those
	// drivers already took.
	dev_t dev, next;
	KASSERT_EQ(alloc_chrdev_region(&dev, 0, 2, "kt-dyn"), 0);
	KEXPECT_TRUE(MAJOR(dev) <= 254U && MAJOR(dev) > CHRDEV_MAJOR_DYN_END, "major %u",
		     MAJOR(dev));
	KASSERT_EQ(alloc_chrdev_region(&next, 0, 2, "kt-dyn2"), 0);
	KEXPECT_LT(MAJOR(next), MAJOR(dev), "the second dynamic major is not the next one down");
	unregister_chrdev_region(next, 2);
	unregister_chrdev_region(dev, 2);
	// A cdev at number 0 is refused.
	struct cdev *c = cdev_alloc();
	KASSERT_TRUE(c != nullptr);
	KEXPECT_EQ(cdev_add(c, 0, 1), -EBUSY);
	cdev_put(c);
}

KTEST(chrdev, device_node_opens_the_driver)
{
	int major = __register_chrdev(0, 0, 2, "kt-node", &test_fops);
	KASSERT_TRUE(major > 0, "dynamic registration failed: %d", major);
	KASSERT_EQ(init_mknod("/ktest-chr", S_IFCHR | 0600, new_encode_dev(MKDEV(major, 1))), 0);
	KASSERT_EQ(init_mknod("/ktest-chr-none", S_IFCHR | 0600, new_encode_dev(MKDEV(major, 2))),
		   0);
	test_opens = 0;
	struct file *f = filp_open("/ktest-chr", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f), "open failed: %ld", PTR_ERR(f));
	KEXPECT_EQ(test_opens, 1);
	KEXPECT_TRUE(f->f_op == &test_fops);
	char c = 0;
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(f, &c, 1, &pos), 1);
	KEXPECT_EQ(c, 'k');
	fput(f);
	// A number outside every cdev has no driver.
	f = filp_open("/ktest-chr-none", O_RDONLY, 0);
	KEXPECT_EQ(PTR_ERR(f), -ENXIO);
	// After the driver goes, new opens find nothing.
	__unregister_chrdev(major, 0, 2, "kt-node");
	f = filp_open("/ktest-chr", O_RDONLY, 0);
	KEXPECT_EQ(PTR_ERR(f), -ENXIO);
	init_unlink("/ktest-chr");
	init_unlink("/ktest-chr-none");
}
