// The memory devices of character major 1: /dev/mem (physical memory),
// /dev/port (I/O ports), /dev/null, /dev/zero and /dev/full, with the
// random devices and /dev/kmsg in the same table. One open routine hands
// every minor its own file operations.
//
// Data moves through iterators, which carry both user and kernel buffers
// (the file layer hands user buffers to devices only that way).

#include <asm/devmem.h>
#include <asm/io.h>
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/security.h>
#include <kavro/slab.h>
#include <kavro/tty.h>
#include <kavro/uio.h>

extern "C" {
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
extern const struct file_operations kmsg_fops;
bool capable(int cap);
void cond_resched(void);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
int shmem_zero_setup(struct vm_area_struct *vma);
}

#define MEM_MAJOR 1
#define CAP_SYS_RAWIO 17
/* The file can serve non-blocking reads and writes without waiting. */
#define FMODE_NOWAIT 0x8000000U

// ---- /dev/mem and /dev/port ----

static int open_port(struct inode *inode, struct file *filp)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	int rc = security_locked_down(LOCKDOWN_DEV_MEM);
	if (rc)
		return rc;
	// A driver that later claims a physical range revokes every /dev/mem
	// mapping of it through this one shared mapping.
	if (MINOR(inode->i_rdev) == 1) {
		if (struct address_space *mapping = iomem_get_mapping())
			filp->f_mapping = mapping;
	}
	return 0;
}

static loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
	struct inode *inode = file_inode(file);
	inode_lock(inode);
	loff_t ret;
	switch (orig) {
	case SEEK_CUR:
		offset += file->f_pos;
		fallthrough;
	case SEEK_SET:
		// A position this close to the top would read back as an error.
		if ((unsigned long long)offset >= -4095ULL) {
			ret = -EOVERFLOW;
			break;
		}
		file->f_pos = offset;
		ret = file->f_pos;
		break;
	default:
		ret = -EINVAL;
	}
	inode_unlock(inode);
	return ret;
}

// Bytes from p to the end of its page, at most count.
static size_t size_inside_page(unsigned long p, size_t count)
{
	size_t sz = PAGE_SIZE - (p & (PAGE_SIZE - 1));
	return min(sz, count);
}

// Between pages a long copy yields and gives way to a pending signal.
static bool mem_should_stop(void)
{
	cond_resched();
	return signal_pending(current);
}

static ssize_t read_mem(struct kiocb *iocb, struct iov_iter *to)
{
	phys_addr_t p = iocb->ki_pos;
	size_t count = iov_iter_count(to);
	if (!count)
		return 0;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	char *bounce = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!bounce)
		return -ENOMEM;

	ssize_t read = 0, err = 0;
	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = devmem_is_allowed(PHYS_PFN(p));
		if (!allowed) {
			err = -EPERM;
			break;
		}
		if (allowed == 2) {
			// RAM in the first megabyte reads as zeros.
			if (iov_iter_zero(sz, to) != sz) {
				err = -EFAULT;
				break;
			}
		} else {
			void *ptr = xlate_dev_mem_ptr(p);
			if (!ptr) {
				err = -EFAULT;
				break;
			}
			long probe = copy_from_kernel_nofault(bounce, ptr, sz);
			unxlate_dev_mem_ptr(p, ptr);
			if (probe || copy_to_iter(bounce, sz, to) != sz) {
				err = -EFAULT;
				break;
			}
		}
		p += sz;
		count -= sz;
		read += sz;
		if (mem_should_stop())
			break;
	}
	kfree(bounce);
	if (err)
		return err;
	iocb->ki_pos += read;
	return read;
}

static ssize_t write_mem(struct kiocb *iocb, struct iov_iter *from)
{
	phys_addr_t p = iocb->ki_pos;
	size_t count = iov_iter_count(from);
	if (!count)
		return 0;
	if (!valid_phys_addr_range(p, count))
		return -EFAULT;

	ssize_t written = 0;
	while (count > 0) {
		size_t sz = size_inside_page(p, count);
		int allowed = devmem_is_allowed(PHYS_PFN(p));
		if (!allowed)
			return -EPERM;
		if (allowed == 2) {
			// Counted as written, but the first megabyte's RAM is left alone.
			iov_iter_advance(from, sz);
		} else {
			void *ptr = xlate_dev_mem_ptr(p);
			if (!ptr) {
				if (written)
					break;
				return -EFAULT;
			}
			size_t copied = copy_from_iter(ptr, sz, from);
			unxlate_dev_mem_ptr(p, ptr);
			if (copied != sz) {
				written += copied;
				if (written)
					break;
				return -EFAULT;
			}
		}
		p += sz;
		count -= sz;
		written += sz;
		if (mem_should_stop())
			break;
	}
	iocb->ki_pos += written;
	return written;
}

static const struct vm_operations_struct mmap_mem_ops = {
	.access = generic_access_phys,
};

static int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
	size_t size = vma->vm_end - vma->vm_start;
	phys_addr_t offset = (phys_addr_t)vma->vm_pgoff << PAGE_SHIFT;

	// The offset must not overflow and the range must not wrap around.
	if (offset >> PAGE_SHIFT != vma->vm_pgoff)
		return -EINVAL;
	if (offset + (phys_addr_t)size - 1 < offset)
		return -EINVAL;
	if (!valid_mmap_phys_addr_range(vma->vm_pgoff, size))
		return -EINVAL;
	for (unsigned long pfn = vma->vm_pgoff; pfn < vma->vm_pgoff + (size >> PAGE_SHIFT); pfn++) {
		if (!devmem_is_allowed(pfn))
			return -EPERM;
	}
	if (!phys_mem_access_prot_allowed(file, vma->vm_pgoff, size, &vma->vm_page_prot))
		return -EINVAL;
	vma->vm_page_prot = phys_mem_access_prot(file, vma->vm_pgoff, size, vma->vm_page_prot);
	vma->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, size, vma->vm_page_prot))
		return -EAGAIN;
	return 0;
}

static ssize_t read_port(struct kiocb *iocb, struct iov_iter *to)
{
	unsigned long i = iocb->ki_pos;
	size_t count = iov_iter_count(to);
	ssize_t read = 0;
	while (count-- > 0 && i < 65536) {
		u8 c = inb((u16)i);
		if (copy_to_iter(&c, 1, to) != 1)
			return -EFAULT;
		i++;
		read++;
	}
	iocb->ki_pos = i;
	return read;
}

static ssize_t write_port(struct kiocb *iocb, struct iov_iter *from)
{
	unsigned long i = iocb->ki_pos;
	size_t count = iov_iter_count(from);
	ssize_t written = 0;
	while (count-- > 0 && i < 65536) {
		u8 c;
		if (copy_from_iter(&c, 1, from) != 1) {
			if (written)
				break;
			return -EFAULT;
		}
		outb(c, (u16)i);
		i++;
		written++;
	}
	iocb->ki_pos = i;
	return written;
}

// ---- /dev/null, /dev/zero, /dev/full ----

static loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
	return file->f_pos = 0;
}

static ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to)
{
	return 0;
}

static ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	iov_iter_advance(from, count);
	return count;
}

static ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
	size_t written = 0;
	while (iov_iter_count(iter)) {
		size_t chunk = min(iov_iter_count(iter), (size_t)PAGE_SIZE);
		size_t n = iov_iter_zero(chunk, iter);
		if (!n && iov_iter_count(iter))
			return written ? (ssize_t)written : -EFAULT;
		written += n;
		if (signal_pending(current))
			return written ? (ssize_t)written : -ERESTARTSYS;
		if (!need_resched())
			continue;
		if (iocb->ki_flags & KIOCB_NOWAIT)
			return written ? (ssize_t)written : -EAGAIN;
		cond_resched();
	}
	return written;
}

static int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_SHARED)
		return shmem_zero_setup(vma);
	// A private mapping is plain anonymous memory.
	vma->vm_ops = nullptr;
	return 0;
}

static unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr,
					    unsigned long len, unsigned long pgoff,
					    unsigned long flags)
{
	// Shared mappings are placed as shmem places a file-less object, which
	// is the ordinary placement until huge pages align it.
	return mm_get_unmapped_area(current->mm, nullptr, addr, len, pgoff, flags);
}

static ssize_t write_full(struct kiocb *iocb, struct iov_iter *from)
{
	return -ENOSPC;
}

static const struct file_operations mem_fops = {
	.llseek = memory_lseek,
	.read_iter = read_mem,
	.write_iter = write_mem,
	.open = open_port,
	.mmap = mmap_mem,
};

static const struct file_operations port_fops = {
	.llseek = memory_lseek,
	.read_iter = read_port,
	.write_iter = write_port,
	.open = open_port,
};

static const struct file_operations null_fops = {
	.llseek = null_lseek,
	.read_iter = read_iter_null,
	.write_iter = write_iter_null,
};

static const struct file_operations zero_fops = {
	.llseek = null_lseek,
	.read_iter = read_iter_zero,
	.write_iter = write_iter_null,
	.mmap = mmap_zero,
	.get_unmapped_area = get_unmapped_area_zero,
};

static const struct file_operations full_fops = {
	.llseek = null_lseek,
	.read_iter = read_iter_zero,
	.write_iter = write_full,
};

// ---- The minor table ----

struct memdev {
	const char *name;
	const struct file_operations *fops;
	fmode_t fmode;
	umode_t mode;
};

static constexpr struct memdev devlist[] = {
	[0] = {},
	[1] = {"mem", &mem_fops, 0, 0},
	[2] = {},
	[3] = {"null", &null_fops, FMODE_NOWAIT, 0666},
	[4] = {"port", &port_fops, 0, 0},
	[5] = {"zero", &zero_fops, FMODE_NOWAIT, 0666},
	[6] = {},
	[7] = {"full", &full_fops, 0, 0666},
	[8] = {"random", &random_fops, FMODE_NOWAIT, 0666},
	[9] = {"urandom", &urandom_fops, FMODE_NOWAIT, 0666},
	[10] = {},
	[11] = {"kmsg", &kmsg_fops, 0, 0644},
};
static_assert(ARRAY_SIZE(devlist) == 12);

extern "C" int memory_open(struct inode *inode, struct file *filp)
{
	unsigned int minor = MINOR(inode->i_rdev);
	if (minor >= ARRAY_SIZE(devlist))
		return -ENXIO;
	const struct memdev *dev = &devlist[minor];
	if (!dev->fops)
		return -ENXIO;
	filp->f_op = dev->fops;
	filp->f_mode |= dev->fmode;
	if (dev->fops->open)
		return dev->fops->open(inode, filp);
	return 0;
}

static const struct file_operations memory_fops = {
	.llseek = noop_llseek,
	.open = memory_open,
};

static char *mem_devnode(const struct device *dev, umode_t *mode)
{
	if (mode && devlist[MINOR(dev->devt)].mode)
		*mode = devlist[MINOR(dev->devt)].mode;
	return nullptr;
}

static const struct class_ mem_class = {
	.name = "mem",
	.devnode = mem_devnode,
};

extern "C" int __init chr_dev_init(void)
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);

	int ret = class_register(&mem_class);
	if (ret)
		return ret;

	for (unsigned int minor = 1; minor < ARRAY_SIZE(devlist); minor++) {
		if (!devlist[minor].name)
			continue;
		device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s",
			      devlist[minor].name);
	}
	return tty_init();
}
fs_initcall(chr_dev_init);
