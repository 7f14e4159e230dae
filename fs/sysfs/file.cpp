// Sysfs attribute files: the kernfs operations that turn reads and writes
// into the object type's show and store routines on one page of text, or
// into a binary attribute's own read and write; creating, removing and
// changing attribute files; the page-bounded formatters of show routines.

#include "sysfs.h"
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kobject.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

static struct kobject *sysfs_file_kobj(struct kernfs_node *kn)
{
	return static_cast<struct kobject *>(kn->parent->priv);
}

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
	struct kobject *kobj = sysfs_file_kobj(kn);
	return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// One show call per read sequence: the seq_file then serves its text.
static int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->priv);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	char *buf;

	size_t size = seq_get_buf(sf, &buf);
	if (size < PAGE_SIZE) {
		seq_commit(sf, -1); // ask for a bigger buffer
		return 0;
	}
	memset(buf, 0, PAGE_SIZE);

	if (!ops->show) {
		WARN_ONCE(1, "sysfs: no show routine\n");
		return -EINVAL;
	}
	ssize_t count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
	if (count < 0)
		return count;
	if (count >= (ssize_t)PAGE_SIZE) {
		printk("fill_read_buffer: %pS returned bad count\n", ops->show);
		count = PAGE_SIZE - 1;
	}
	seq_commit(sf, count);
	return 0;
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (!count)
		return 0;
	if (size) {
		if (pos >= size)
			return 0;
		if (pos + (loff_t)count > size)
			count = size - pos;
	}
	if (!battr->read)
		return -EIO;
	return battr->read(of->file, kobj, battr, buf, pos, count);
}

// Every read shows the attribute again into the preallocated buffer.
static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);

	if (WARN_ON_ONCE(buf != of->prealloc_buf))
		return 0;
	ssize_t len = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
	if (len < 0)
		return len;
	if (pos) {
		if (len <= pos)
			return 0;
		len -= pos;
		memmove(buf, buf + pos, len);
	}
	return min_t(ssize_t, count, len);
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t)
{
	const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	if (!count)
		return 0;
	return ops->store(kobj, static_cast<struct attribute *>(of->kn->priv), buf, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	loff_t size = file_inode(of->file)->i_size;

	if (size) {
		if (size <= pos)
			return -EFBIG;
		count = min_t(ssize_t, count, size - pos);
	}
	if (!count)
		return 0;
	if (!battr->write)
		return -EIO;
	return battr->write(of->file, kobj, battr, buf, pos, count);
}

static loff_t sysfs_kf_bin_llseek(struct kernfs_open_file *of, loff_t offset, int whence)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	if (battr->llseek)
		return battr->llseek(of->file, kobj, battr, offset, whence);
	return generic_file_llseek(of->file, offset, whence);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	struct kobject *kobj = sysfs_file_kobj(of->kn);
	return battr->mmap(of->file, kobj, battr, vma);
}

static int sysfs_kf_bin_open(struct kernfs_open_file *of)
{
	auto *battr = static_cast<const struct bin_attribute *>(of->kn->priv);
	if (battr->f_mapping)
		of->file->f_mapping = battr->f_mapping();
	return 0;
}

static const struct kernfs_ops sysfs_file_kfops_empty = {};

static const struct kernfs_ops sysfs_file_kfops_ro = {
	.seq_show = sysfs_kf_seq_show,
};

static const struct kernfs_ops sysfs_file_kfops_wo = {
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_file_kfops_rw = {
	.seq_show = sysfs_kf_seq_show,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_prealloc_kfops_ro = {
	.read = sysfs_kf_read,
	.prealloc = true,
};

static const struct kernfs_ops sysfs_prealloc_kfops_wo = {
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
	.read = sysfs_kf_read,
	.prealloc = true,
	.write = sysfs_kf_write,
};

static const struct kernfs_ops sysfs_bin_kfops_ro = {
	.read = sysfs_kf_bin_read,
};

static const struct kernfs_ops sysfs_bin_kfops_wo = {
	.write = sysfs_kf_bin_write,
};

static const struct kernfs_ops sysfs_bin_kfops_rw = {
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
};

static const struct kernfs_ops sysfs_bin_kfops_mmap = {
	.open = sysfs_kf_bin_open,
	.read = sysfs_kf_bin_read,
	.write = sysfs_kf_bin_write,
	.mmap = sysfs_kf_bin_mmap,
	.llseek = sysfs_kf_bin_llseek,
};

extern "C" int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr,
				      umode_t mode, kuid_t uid, kgid_t gid, const void *ns)
{
	auto *kobj = static_cast<struct kobject *>(parent->priv);
	const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	const struct kernfs_ops *ops;

	if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n",
		 kobject_name(kobj)))
		return -EINVAL;

	if (mode & SYSFS_PREALLOC) {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_prealloc_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_prealloc_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	} else {
		if (sysfs_ops->show && sysfs_ops->store)
			ops = &sysfs_file_kfops_rw;
		else if (sysfs_ops->show)
			ops = &sysfs_file_kfops_ro;
		else if (sysfs_ops->store)
			ops = &sysfs_file_kfops_wo;
		else
			ops = &sysfs_file_kfops_empty;
	}

	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid,
						      PAGE_SIZE, ops, (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return PTR_ERR(kn);
	}
	return 0;
}

extern "C" int sysfs_add_bin_file_mode_ns(struct kernfs_node *parent,
					  const struct bin_attribute *battr, umode_t mode,
					  kuid_t uid, kgid_t gid, const void *ns)
{
	const struct attribute *attr = &battr->attr;
	const struct kernfs_ops *ops;

	if (battr->mmap)
		ops = &sysfs_bin_kfops_mmap;
	else if (battr->read && battr->write)
		ops = &sysfs_bin_kfops_rw;
	else if (battr->read)
		ops = &sysfs_bin_kfops_ro;
	else if (battr->write)
		ops = &sysfs_bin_kfops_wo;
	else
		ops = &sysfs_file_kfops_empty;

	struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, uid, gid,
						      battr->size, ops, (void *)attr, ns, nullptr);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, attr->name);
		return PTR_ERR(kn);
	}
	return 0;
}

extern "C" int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr,
				    const void *ns)
{
	kuid_t uid;
	kgid_t gid;
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_file_mode_ns(kobj->sd, attr, attr->mode, uid, gid, ns);
}

extern "C" int sysfs_create_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	int err = 0;
	int i;
	for (i = 0; ptr[i] && !err; i++)
		err = sysfs_create_file(kobj, ptr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, ptr[i]);
	return err;
}

extern "C" int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
				       const char *group)
{
	struct kernfs_node *parent;
	kuid_t uid;
	kgid_t gid;
	int error;

	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (!parent)
		return -ENOENT;
	kobject_get_ownership(kobj, &uid, &gid);
	error = sysfs_add_file_mode_ns(parent, attr, attr->mode, uid, gid, nullptr);
	kernfs_put(parent);
	return error;
}

extern "C" int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (!kn)
		return -ENOENT;
	struct iattr newattrs = {};
	newattrs.ia_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
	newattrs.ia_valid = ATTR_MODE;
	int rc = kernfs_setattr(kn, &newattrs);
	kernfs_put(kn);
	return rc;
}

extern "C" struct kernfs_node *sysfs_break_active_protection(struct kobject *kobj,
							     const struct attribute *attr)
{
	kobject_get(kobj);
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (kn)
		kernfs_break_active_protection(kn);
	else
		kobject_put(kobj);
	return kn;
}

extern "C" void sysfs_unbreak_active_protection(struct kernfs_node *kn)
{
	auto *kobj = static_cast<struct kobject *>(kn->parent->priv);
	kernfs_unbreak_active_protection(kn);
	kernfs_put(kn);
	kobject_put(kobj);
}

extern "C" void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr,
				     const void *ns)
{
	kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

extern "C" bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
	if (WARN_ON_ONCE(!kn))
		return false;
	bool ret = kernfs_remove_self(kn);
	kernfs_put(kn);
	return ret;
}

extern "C" void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *ptr)
{
	for (int i = 0; ptr[i]; i++)
		sysfs_remove_file(kobj, ptr[i]);
}

extern "C" void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
					     const char *group)
{
	struct kernfs_node *parent;
	if (group) {
		parent = kernfs_find_and_get(kobj->sd, group);
	} else {
		parent = kobj->sd;
		kernfs_get(parent);
	}
	if (parent) {
		kernfs_remove_by_name(parent, attr->name);
		kernfs_put(parent);
	}
}

extern "C" int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kuid_t uid;
	kgid_t gid;
	if (WARN_ON(!kobj || !kobj->sd || !attr))
		return -EINVAL;
	kobject_get_ownership(kobj, &uid, &gid);
	return sysfs_add_bin_file_mode_ns(kobj->sd, attr, attr->attr.mode, uid, gid, nullptr);
}

extern "C" void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

extern "C" void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	struct kernfs_node *kn = kobj->sd, *tmp;
	if (kn && dir)
		kn = kernfs_find_and_get(kn, dir);
	else
		kernfs_get(kn);
	if (kn && attr) {
		tmp = kernfs_find_and_get(kn, attr);
		kernfs_put(kn);
		kn = tmp;
	}
	if (kn) {
		kernfs_notify(kn);
		kernfs_put(kn);
	}
}

// Show routines write into the page they were given, never past it: the
// start must be that page's start.
extern "C" int sysfs_emit(char *buf, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf), "invalid sysfs_emit: buf:%p\n", buf))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
	va_end(args);
	return len;
}

extern "C" int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
	if (WARN(!buf || offset_in_page(buf) || at < 0 || at >= (int)PAGE_SIZE,
		 "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
		return 0;
	va_list args;
	va_start(args, fmt);
	int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
	va_end(args);
	return len;
}
