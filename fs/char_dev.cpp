// Character devices: the registry of reserved number ranges, the cdev
// objects drivers publish for ranges, and the open path that switches a
// device file over to its driver's operations.

#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/seq_file.h>
#include <kavro/fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/lock_guard.h>

namespace {

struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
};

struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(chrdevs_lock);
DEFINE_SPINLOCK(cdev_lock);

// The number-to-cdev map: ranges in the order they were added; a lookup
// takes the most recent range holding the number.
struct probe {
	struct probe *next;
	dev_t dev;
	unsigned long range;
	struct cdev *data;
};
struct probe *cdev_map;

constexpr unsigned int MINOR_MAX = MINORMASK;

inline int major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

int find_dynamic_major(void)
{
	for (int i = CHRDEV_MAJOR_HASH_SIZE - 1; i >= CHRDEV_MAJOR_DYN_END; i--)
		if (chrdevs[i] == nullptr)
			return i;
	for (int i = CHRDEV_MAJOR_DYN_EXT_START; i >= CHRDEV_MAJOR_DYN_EXT_END; i--) {
		struct char_device_struct *cd;
		for (cd = chrdevs[major_to_index(i)]; cd; cd = cd->next)
			if (cd->major == (unsigned)i)
				break;
		if (cd == nullptr)
			return i;
	}
	return -EBUSY;
}

struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
						    int minorct, const char *name)
{
	if (major >= CHRDEV_MAJOR_MAX) {
		pr_err("CHRDEV \"%s\" major requested (%u) is greater than the maximum (%u)\n", name,
		       major, CHRDEV_MAJOR_MAX - 1);
		return static_cast<struct char_device_struct *>(ERR_PTR(-EINVAL));
	}
	if (minorct > (int)(MINOR_MAX + 1 - baseminor)) {
		pr_err("CHRDEV \"%s\" minor range requested (%u-%u) is out of range of maximum range (%u-%u) for a single major\n",
		       name, baseminor, baseminor + minorct - 1, 0, MINOR_MAX);
		return static_cast<struct char_device_struct *>(ERR_PTR(-EINVAL));
	}
	auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));
	int ret;
	mutex_lock(&chrdevs_lock);
	if (major == 0) {
		ret = find_dynamic_major();
		if (ret < 0) {
			pr_err("CHRDEV \"%s\" dynamic allocation region is full\n", name);
			goto out;
		}
		major = ret;
	}
	{
		ret = -EBUSY;
		int i = major_to_index(major);
		struct char_device_struct *curr, *prev = nullptr;
		for (curr = chrdevs[i]; curr; prev = curr, curr = curr->next) {
			if (curr->major < major)
				continue;
			if (curr->major > major)
				break;
			if (curr->baseminor + curr->minorct <= baseminor)
				continue;
			if (curr->baseminor >= baseminor + minorct)
				break;
			goto out;
		}
		cd->major = major;
		cd->baseminor = baseminor;
		cd->minorct = minorct;
		strscpy(cd->name, name, sizeof(cd->name));
		if (!prev) {
			cd->next = curr;
			chrdevs[i] = cd;
		} else {
			cd->next = prev->next;
			prev->next = cd;
		}
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
out:
	mutex_unlock(&chrdevs_lock);
	kfree(cd);
	return static_cast<struct char_device_struct *>(ERR_PTR(ret));
}

struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor,
						      int minorct)
{
	struct char_device_struct *cd = nullptr, **cp;
	int i = major_to_index(major);
	mutex_lock(&chrdevs_lock);
	for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor &&
		    (*cp)->minorct == minorct)
			break;
	if (*cp) {
		cd = *cp;
		*cp = cd->next;
	}
	mutex_unlock(&chrdevs_lock);
	return cd;
}

// Splits [from, from + count) at major boundaries, as every region call
// must agree on.
dev_t next_part(dev_t n, dev_t to)
{
	dev_t next = MKDEV(MAJOR(n) + 1, 0);
	return next > to ? to : next;
}

int kobj_map(dev_t dev, unsigned long range, struct cdev *data)
{
	auto *p = static_cast<struct probe *>(kzalloc(sizeof(struct probe), GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	p->dev = dev;
	p->range = range;
	p->data = data;
	mutex_lock(&chrdevs_lock);
	p->next = cdev_map;
	cdev_map = p;
	mutex_unlock(&chrdevs_lock);
	return 0;
}

void kobj_unmap(dev_t dev, unsigned long range, struct cdev *data)
{
	mutex_lock(&chrdevs_lock);
	for (struct probe **pp = &cdev_map; *pp; pp = &(*pp)->next) {
		struct probe *p = *pp;
		if (p->dev == dev && p->range == range && p->data == data) {
			*pp = p->next;
			kfree(p);
			break;
		}
	}
	mutex_unlock(&chrdevs_lock);
}

// The cdev holding dev, with a reference, or none.
struct cdev *kobj_lookup(dev_t dev)
{
	mutex_lock(&chrdevs_lock);
	struct cdev *found = nullptr;
	for (struct probe *p = cdev_map; p; p = p->next) {
		if (dev < p->dev || dev - p->dev >= p->range)
			continue;
		if (kobject_get(&p->data->kobj)) {
			found = p->data;
			break;
		}
	}
	mutex_unlock(&chrdevs_lock);
	return found;
}

void cdev_purge(struct cdev *cdev)
{
	spin_lock(&cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = list_first_entry(&cdev->list, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
	spin_unlock(&cdev_lock);
}

void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kobject_put(parent);
}

void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

const struct kobj_type ktype_cdev_default = {.release = cdev_default_release};
const struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

struct cdev *cdev_get(struct cdev *p)
{
	return kobject_get(&p->kobj) ? p : nullptr;
}

} // namespace

extern "C" int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	dev_t to = from + count;
	dev_t n, next;
	for (n = from; n < to; n = next) {
		next = next_part(n, to);
		struct char_device_struct *cd =
			__register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
		if (IS_ERR(cd)) {
			int err = PTR_ERR(cd);
			to = n;
			for (n = from; n < to; n = next) {
				next = next_part(n, to);
				kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
			}
			return err;
		}
	}
	return 0;
}

extern "C" int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count,
				   const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}

extern "C" void unregister_chrdev_region(dev_t from, unsigned count)
{
	dev_t to = from + count;
	for (dev_t n = from, next; n < to; n = next) {
		next = next_part(n, to);
		kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
	}
}

extern "C" struct cdev *cdev_alloc(void)
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

extern "C" int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;
	if (WARN_ON(dev == 0))
		return -EBUSY;
	int error = kobj_map(dev, count, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}

extern "C" void cdev_set_parent(struct cdev *p, struct kobject *kobj)
{
	WARN_ON(!kobj->state_initialized);
	p->kobj.parent = kobj;
}

extern "C" void cdev_del(struct cdev *p)
{
	kobj_unmap(p->dev, p->count, p);
	kobject_put(&p->kobj);
}

// A device and its character device together: the cdev goes live (under
// the device's kobject) only when the device has a number, and is taken
// back if the device cannot be added.
extern "C" int cdev_device_add(struct cdev *cdev, struct device *dev)
{
	int rc = 0;

	if (dev->devt) {
		cdev_set_parent(cdev, &dev->kobj);
		rc = cdev_add(cdev, dev->devt, 1);
		if (rc)
			return rc;
	}
	rc = device_add(dev);
	if (rc && dev->devt)
		cdev_del(cdev);
	return rc;
}

extern "C" void cdev_device_del(struct cdev *cdev, struct device *dev)
{
	device_del(dev);
	if (dev->devt)
		cdev_del(cdev);
}

extern "C" void cdev_put(struct cdev *p)
{
	if (p)
		kobject_put(&p->kobj);
}

extern "C" int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				 const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
	if (IS_ERR(cd))
		return PTR_ERR(cd);
	int err = -ENOMEM;
	struct cdev *cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : cd->major;
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, count));
	return err;
}

extern "C" void __unregister_chrdev(unsigned int major, unsigned int baseminor,
				    unsigned int count, const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}

extern "C" void cd_forget(struct inode *inode)
{
	spin_lock(&cdev_lock);
	if (inode->i_cdev) {
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
	inode->i_mapping = &inode->i_data;
	spin_unlock(&cdev_lock);
}

extern "C" int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p, *new_ = nullptr;
	int ret = 0;
	spin_lock(&cdev_lock);
	p = inode->i_cdev;
	if (!p) {
		spin_unlock(&cdev_lock);
		new_ = kobj_lookup(inode->i_rdev);
		if (!new_)
			return -ENXIO;
		spin_lock(&cdev_lock);
		// Another opener may have cached it meanwhile.
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = p = new_;
			list_add(&inode->i_devices, &p->list);
			new_ = nullptr;
		} else if (!cdev_get(p)) {
			ret = -ENXIO;
		}
	} else if (!cdev_get(p)) {
		ret = -ENXIO;
	}
	spin_unlock(&cdev_lock);
	cdev_put(new_);
	if (ret)
		return ret;
	const struct file_operations *fops = p->ops;
	if (!fops) {
		cdev_put(p);
		return -ENXIO;
	}
	filp->f_op = fops;
	if (fops->open) {
		ret = fops->open(inode, filp);
		if (ret) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

const struct file_operations def_chr_fops = {
	.llseek = noop_llseek,
	.open = chrdev_open,
};

extern "C" void chrdev_show(struct seq_file *f, int major)
{
	mutex_lock(&chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[major_to_index(major)]; cd; cd = cd->next)
		if (cd->major == (unsigned)major)
			seq_printf(f, "%3d %s\n", cd->major, cd->name);
	mutex_unlock(&chrdevs_lock);
}

extern "C" void chrdev_init(void) {}
