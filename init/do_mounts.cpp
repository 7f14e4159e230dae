// The initial root file system and the road to the real root: rootfs is
// tmpfs unless the command line names a root device or other types, and
// when the initramfs gives pid 1 nothing to run, the root named by
// "root=" is mounted on /root and becomes "/".

#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <kavro/kstrtox.h>
#include <kavro/cmdline.h>
#include <kavro/mount.h>
#include <kavro/panic.h>
#include <kavro/mm.h>
#include <kavro/sprintf.h>
#include <kavro/namei.h>
#include <uapi/kavro/fcntl.h>

extern dev_t ROOT_DEV;
// Read-only by default; the set-up header's root_flags can clear it.
extern unsigned long root_mountflags;

bool is_tmpfs;
static char saved_root_name[64];
static char *root_fs_names;
static char *root_mount_data;
static int root_delay;
static int root_wait;
int mount_initrd = 1;

static int __init load_ramdisk(char *)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char *)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}
__setup("ro", readonly);
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = -1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init rootwait_timeout_setup(char *str)
{
	int sec;
	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		goto ignore;
	}
	if (__builtin_mul_overflow(sec, 1000, &root_wait)) {
		pr_warn("ignoring excessive rootwait value\n");
		goto ignore;
	}
	return 1;
ignore:
	root_wait = -1;
	return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
	unsigned int v;
	if (!kstrtouint(str, 0, &v))
		root_delay = v;
	return 1;
}
__setup("rootdelay=", root_delay_setup);

// tmpfs when the command line asks for it, or asks for no other root.
extern "C" void init_rootfs(void)
{
	if ((!root_fs_names && !saved_root_name[0]) || (root_fs_names && strstr(root_fs_names, "tmpfs")))
		is_tmpfs = true;
}

// Mounts name on /root with one file-system type and goes there.
extern "C" int do_mount_root(const char *name, const char *fs, int flags, const void *data)
{
	char *data_page = nullptr;
	if (data) {
		data_page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		if (!data_page)
			return -ENOMEM;
		strscpy(data_page, static_cast<const char *>(data), PAGE_SIZE);
	}
	int ret = init_mount(name, "/root", fs, flags, data_page);
	if (ret)
		goto out;
	init_chdir("/root");
	{
		struct kstat st;
		if (!init_stat(".", &st, 0))
			ROOT_DEV = st.dev;
		struct path p;
		bool ro = false;
		const char *type = fs;
		if (!kern_path(".", 0, &p)) {
			ro = p.mnt->mnt_sb->s_flags & SB_RDONLY;
			type = p.mnt->mnt_sb->s_type->name;
			path_put(&p);
		}
		pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", type,
			ro ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	}
out:
	kfree(data_page);
	return ret;
}

// With no block devices, a root can only be a file system that needs no
// device, named by "rootfstype=".
static int mount_nodev_root(const char *root_device_name)
{
	if (!root_fs_names)
		return -EINVAL;
	char *names = kstrdup(root_fs_names, GFP_KERNEL);
	if (!names)
		return -ENOMEM;
	int err = -EINVAL;
	for (char *p = names, *next; p && *p; p = next) {
		next = strchr(p, ',');
		if (next)
			*next++ = 0;
		struct file_system_type *fs = get_fs_type(p);
		if (!fs)
			continue;
		bool needs_dev = fs->fs_flags & FS_REQUIRES_DEV;
		put_filesystem(fs);
		if (needs_dev)
			continue;
		err = do_mount_root(root_device_name, p, root_mountflags, root_mount_data);
		if (!err)
			break;
	}
	kfree(names);
	return err;
}

extern "C" void mount_root(char *root_device_name)
{
	// Network and CIFS roots are not built in: rootfs stays the root.
	if (!strcmp(root_device_name, "/dev/nfs") || !strcmp(root_device_name, "/dev/cifs"))
		return;
	if (root_device_name[0] && !mount_nodev_root(root_device_name))
		return;
	// Block devices do not exist yet: a root that needs one cannot be had.
	char b[32];
	snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	pr_err("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, -ENXIO);
	pr_err("Please append a correct \"root=\" boot option; here are the available partitions:\n");
	pr_err("Can't find any bdev filesystem to be used for mount!\n");
	panic("VFS: Unable to mount root fs on %s", b);
}

// Runs in pid 1 when the initramfs has nothing to start.
extern "C" void prepare_namespace(void)
{
	if (root_delay)
		pr_info("Waiting %d sec before mounting root device...\n", root_delay);
	// "/dev/ram" would be made for an old RAM disk; none is supported.
	init_unlink("/initrd.image");
	init_mkdir("/root", 0700);
	mount_root(saved_root_name);
	init_mount(".", "/", nullptr, MS_MOVE, nullptr);
	init_chroot(".");
}
