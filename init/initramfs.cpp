// The initramfs: cpio "newc" archives unpacked into the root file system,
// first the one built into the image, then the boot loader's. Archives
// may be concatenated, padded with zero bytes and compressed; the reader
// is a byte-driven state machine that takes its input in pieces of any
// size, as a decompressor hands them out.

#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sprintf.h>
#include <kavro/printk.h>
#include <kavro/kernel.h>
#include <kavro/decompress/generic.h>
#include "initramfs_cpio.h"
#include "boot_stages.h"

extern unsigned long initrd_start, initrd_end;

static char *message;

static void __init error(const char *x)
{
	if (!message)
		message = const_cast<char *>(x);
}

// --- Hard links: earlier names of multiply linked files ---

#define N_HASH 32
static struct hash {
	int ino, minor, major;
	umode_t mode;
	struct hash *next;
	char name[CPIO_NAME_MAX + 2];
} *head[N_HASH];

static inline int hash(int major, int minor, int ino)
{
	unsigned long tmp = ino + minor + (major << 3);
	tmp += tmp >> 5;
	return tmp & (N_HASH - 1);
}

static char __init *find_link(int major, int minor, int ino, umode_t mode, char *name)
{
	struct hash **p, *q;
	for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
		if ((*p)->ino != ino || (*p)->minor != minor || (*p)->major != major)
			continue;
		if (((*p)->mode ^ mode) & S_IFMT)
			continue;
		return (*p)->name;
	}
	q = static_cast<struct hash *>(kmalloc(sizeof(struct hash), GFP_KERNEL));
	if (!q)
		panic("can't allocate link hash entry");
	q->major = major;
	q->minor = minor;
	q->ino = ino;
	q->mode = mode;
	strscpy(q->name, name, sizeof(q->name));
	q->next = nullptr;
	*p = q;
	return nullptr;
}

static void __init free_hash(void)
{
	for (struct hash **p = head; p < head + N_HASH; p++) {
		while (*p) {
			struct hash *q = *p;
			*p = q->next;
			kfree(q);
		}
	}
}

static void __init do_utime(char *filename, time64_t mtime)
{
	struct timespec64 t[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
	init_utimes(filename, t);
}

static void __init do_utime_path(const struct path *path, time64_t mtime)
{
	struct timespec64 t[2] = {{.tv_sec = mtime, .tv_nsec = 0}, {.tv_sec = mtime, .tv_nsec = 0}};
	vfs_utimes(path, t);
}

// Directories get their times back after their contents are written.
static LIST_HEAD(dir_list);
struct dir_entry {
	struct list_head list;
	time64_t mtime;
	char name[];
};

static void __init dir_add(const char *name, size_t nlen, time64_t mtime)
{
	struct dir_entry *de =
		static_cast<struct dir_entry *>(kmalloc(sizeof(struct dir_entry) + nlen, GFP_KERNEL));
	if (!de)
		panic("can't allocate dir_entry buffer");
	INIT_LIST_HEAD(&de->list);
	strscpy(de->name, name, nlen);
	de->mtime = mtime;
	list_add(&de->list, &dir_list);
}

static void __init dir_utime(void)
{
	struct dir_entry *de, *tmp;
	list_for_each_entry_safe(de, tmp, &dir_list, list) {
		list_del(&de->list);
		do_utime(de->name, de->mtime);
		kfree(de);
	}
}

// --- The current entry ---

static __initdata time64_t mtime;
static __initdata unsigned long ino, major, minor, nlink;
static __initdata umode_t mode;
static __initdata unsigned long body_len, name_len;
static __initdata uid_t uid;
static __initdata gid_t gid;
static __initdata unsigned rdev;
static __initdata u32 hdr_csum;

static void __init parse_header(const struct cpio_header *hp)
{
	const struct cpio_header &h = *hp;
	ino = h.ino;
	mode = h.mode;
	uid = h.uid;
	gid = h.gid;
	nlink = h.nlink;
	mtime = h.mtime;
	body_len = h.body_len;
	major = h.major;
	minor = h.minor;
	rdev = new_encode_dev(MKDEV(h.rdev_major, h.rdev_minor));
	name_len = h.name_len;
	hdr_csum = h.check;
}

// --- The state machine ---

static __initdata enum state {
	Start,
	Collect,
	GotHeader,
	SkipIt,
	GotName,
	CopyFile,
	GotSymlink,
	Reset
} state, next_state;

static __initdata char *victim;
static unsigned long byte_count __initdata;
static __initdata loff_t this_header, next_header;

static inline void __init eat(unsigned n)
{
	victim += n;
	this_header += n;
	byte_count -= n;
}

static __initdata char *collected;
static long remains __initdata;
static __initdata char *collect;

static void __init read_into(char *buf, unsigned size, enum state next)
{
	if (byte_count >= size) {
		collected = victim;
		eat(size);
		state = next;
	} else {
		collect = collected = buf;
		remains = size;
		next_state = next;
		state = Collect;
	}
}

static __initdata char *header_buf, *symlink_buf, *name_buf;

static int __init do_start(void)
{
	read_into(header_buf, CPIO_HEADER_SIZE, GotHeader);
	return 0;
}

static int __init do_collect(void)
{
	unsigned long n = remains;
	if (byte_count < n)
		n = byte_count;
	memcpy(collect, victim, n);
	eat(n);
	collect += n;
	if ((remains -= n) != 0)
		return 1;
	state = next_state;
	return 0;
}

static __initdata bool csum_present;
static __initdata u32 io_csum;

static int __init do_header(void)
{
	switch (cpio_magic(collected)) {
	case CPIO_NEWC:
		csum_present = false;
		break;
	case CPIO_NEWC_CRC:
		csum_present = true;
		break;
	case CPIO_ODC:
		error("incorrect cpio method used: use -H newc option");
		return 1;
	default:
		error("no cpio magic");
		return 1;
	}
	struct cpio_header h;
	cpio_parse_header(collected, &h);
	parse_header(&h);
	next_header = cpio_next_header(this_header, &h);
	state = SkipIt;
	switch (cpio_classify_entry(&h)) {
	case CPIO_SKIP_ENTRY:
		break;
	case CPIO_READ_SYMLINK:
		collect = collected = symlink_buf;
		remains = cpio_name_space(name_len) + body_len;
		next_state = GotSymlink;
		state = Collect;
		break;
	case CPIO_READ_NAME:
		read_into(name_buf, cpio_name_space(name_len), GotName);
		break;
	}
	return 0;
}

static int __init do_skip(void)
{
	if (this_header + (loff_t)byte_count < next_header) {
		eat(byte_count);
		return 1;
	}
	eat(next_header - this_header);
	state = next_state;
	return 0;
}

static int __init do_reset(void)
{
	while (byte_count && *victim == '\0')
		eat(1);
	if (byte_count && (this_header & 3))
		error("broken padding");
	return 1;
}

static void __init clean_path(char *path, umode_t fmode)
{
	struct kstat st;
	if (!init_stat(path, &st, AT_SYMLINK_NOFOLLOW) && (st.mode ^ fmode) & S_IFMT) {
		if (S_ISDIR(st.mode))
			init_rmdir(path);
		else
			init_unlink(path);
	}
}

static int __init maybe_link(void)
{
	if (nlink >= 2) {
		char *old = find_link(major, minor, ino, mode, collected);
		if (old) {
			clean_path(collected, 0);
			return (init_link(old, collected) < 0) ? -1 : 1;
		}
	}
	return 0;
}

static __initdata struct file *wfile;
static __initdata loff_t wfile_pos;

static int __init do_name(void)
{
	state = SkipIt;
	next_state = Reset;

	// The name must end in its NUL: anything else is a malformed entry.
	if (collected[name_len - 1] != '\0') {
		pr_err("initramfs name without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	if (strcmp(collected, "TRAILER!!!") == 0) {
		free_hash();
		return 0;
	}
	clean_path(collected, mode);
	if (S_ISREG(mode)) {
		int ml = maybe_link();
		if (ml >= 0) {
			int openflags = O_WRONLY | O_CREAT | O_LARGEFILE;
			if (ml != 1)
				openflags |= O_TRUNC;
			wfile = filp_open(collected, openflags, mode);
			if (IS_ERR(wfile))
				return 0;
			wfile_pos = 0;
			io_csum = 0;
			vfs_fchown(wfile, uid, gid);
			vfs_fchmod(wfile, mode);
			if (body_len)
				vfs_truncate(&wfile->f_path, body_len);
			state = CopyFile;
		}
	} else if (S_ISDIR(mode)) {
		init_mkdir(collected, mode);
		init_chown(collected, uid, gid, 0);
		init_chmod(collected, mode);
		dir_add(collected, name_len, mtime);
	} else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
		if (maybe_link() == 0) {
			init_mknod(collected, mode, rdev);
			init_chown(collected, uid, gid, 0);
			init_chmod(collected, mode);
			do_utime(collected, mtime);
		}
	}
	return 0;
}

static inline void __init close_wfile(void)
{
	do_utime_path(&wfile->f_path, mtime);
	fput(wfile);
	wfile = nullptr;
}

static int __init do_copy(void)
{
	if (byte_count >= body_len) {
		ssize_t total = 0;
		while (total < (ssize_t)body_len) {
			ssize_t w = kernel_write(wfile, victim + total, body_len - total, &wfile_pos);
			if (w == -EINTR || w == -EAGAIN)
				continue;
			if (w <= 0)
				break;
			total += w;
		}
		if (total != (ssize_t)body_len)
			error("write error");
		if (csum_present)
			for (unsigned long i = 0; i < body_len; i++)
				io_csum += (unsigned char)victim[i];
		close_wfile();
		if (csum_present && io_csum != hdr_csum)
			error("bad data checksum");
		eat(body_len);
		state = SkipIt;
		return 0;
	}
	ssize_t total = 0;
	while (total < (ssize_t)byte_count) {
		ssize_t w = kernel_write(wfile, victim + total, byte_count - total, &wfile_pos);
		if (w == -EINTR || w == -EAGAIN)
			continue;
		if (w <= 0)
			break;
		total += w;
	}
	if (total != (ssize_t)byte_count)
		error("write error");
	if (csum_present)
		for (unsigned long i = 0; i < byte_count; i++)
			io_csum += (unsigned char)victim[i];
	body_len -= byte_count;
	eat(byte_count);
	return 1;
}

static int __init do_symlink(void)
{
	if (collected[name_len - 1] != '\0') {
		pr_err("initramfs symlink without nulterm: %.*s\n", (int)name_len, collected);
		error("malformed archive");
		return 1;
	}
	collected[cpio_name_space(name_len) + body_len] = '\0';
	clean_path(collected, 0);
	init_symlink(collected + cpio_name_space(name_len), collected);
	init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
	do_utime(collected, mtime);
	state = SkipIt;
	next_state = Reset;
	return 0;
}

static __initdata int (*actions[])(void) = {
	[Start] = do_start,	[Collect] = do_collect, [GotHeader] = do_header,
	[SkipIt] = do_skip,	[GotName] = do_name,	[CopyFile] = do_copy,
	[GotSymlink] = do_symlink, [Reset] = do_reset,
};

static long __init write_buffer(char *buf, unsigned long len)
{
	byte_count = len;
	victim = buf;
	while (!actions[state]())
		;
	return len - byte_count;
}

static long __init flush_buffer(void *bufv, unsigned long len)
{
	char *buf = static_cast<char *>(bufv);
	long written;
	long origLen = len;
	if (message)
		return -1;
	while ((written = write_buffer(buf, len)) < (long)len && !message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			state = Reset;
		} else {
			error("junk within compressed archive");
		}
	}
	return origLen;
}

static unsigned long my_inptr __initdata;

extern "C" char *__init unpack_to_rootfs(char *buf, unsigned long len)
{
	long written;
	decompress_fn decompress;
	const char *compress_name;
	static __initdata char msg_buf[64];

	header_buf = static_cast<char *>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
	symlink_buf = static_cast<char *>(kmalloc(CPIO_NAME_MAX + 1 + CPIO_NAME_MAX + 1 + 1, GFP_KERNEL));
	name_buf = static_cast<char *>(kmalloc(cpio_name_space(CPIO_NAME_MAX), GFP_KERNEL));
	if (!header_buf || !symlink_buf || !name_buf)
		panic("can't allocate buffers");

	state = Start;
	this_header = 0;
	message = nullptr;
	while (!message && len) {
		loff_t saved_offset = this_header;
		if (*buf == '0' && !(this_header & 3)) {
			state = Start;
			written = write_buffer(buf, len);
			buf += written;
			len -= written;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			this_header++;
			continue;
		}
		this_header = 0;
		decompress = decompress_method(reinterpret_cast<unsigned char *>(buf), len,
					       &compress_name);
		if (compress_name)
			pr_debug("Detected %s compressed data\n", compress_name);
		if (decompress) {
			long pos = 0;
			int res = decompress(reinterpret_cast<unsigned char *>(buf), len, nullptr,
					     flush_buffer, nullptr, &pos, error);
			my_inptr = pos;
			if (res)
				error("decompressor failed");
			else if (state != Reset)
				error("junk at the end of compressed archive");
		} else if (compress_name) {
			snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured",
				 compress_name);
			message = msg_buf;
		} else {
			error("invalid magic at start of compressed archive");
		}
		this_header = saved_offset + my_inptr;
		if (my_inptr == 0 || my_inptr > len)
			break; // the decompressor consumed nothing usable: stop rather than spin
		buf += my_inptr;
		len -= my_inptr;
	}
	// An archive cut off in the middle of a file's data leaves that file
	// open: close it so that what was written stays, sized as announced.
	if (wfile)
		close_wfile();
	dir_utime();
	kfree(name_buf);
	kfree(symlink_buf);
	kfree(header_buf);
	return message;
}

static int __initdata do_retain_initrd;

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

// The archive built into the image: /dev, /dev/console and /root.
static char __initdata builtin_archive[512];

static unsigned long __init builtin_entry(char *p, const char *name, unsigned int mode,
					  unsigned int rmajor, unsigned int rminor)
{
	unsigned long namesize = strlen(name) + 1;
	int n = sprintf(p, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 0, mode, 0,
			0, 1, 0, 0, 0, 0, rmajor, rminor, (unsigned int)namesize, 0);
	memcpy(p + n, name, namesize);
	unsigned long total = n + namesize;
	while (total & 3)
		p[total++] = 0;
	return total;
}

static unsigned long __init build_builtin_archive(void)
{
	char *p = builtin_archive;
	p += builtin_entry(p, "dev", S_IFDIR | 0755, 0, 0);
	p += builtin_entry(p, "dev/console", S_IFCHR | 0600, 5, 1);
	p += builtin_entry(p, "root", S_IFDIR | 0700, 0, 0);
	p += builtin_entry(p, "TRAILER!!!", 0, 0, 0);
	unsigned long len = p - builtin_archive;
	BUG_ON(len > sizeof(builtin_archive));
	return len;
}

static bool initramfs_done;

static void __init do_populate_rootfs(void)
{
	unsigned long len = build_builtin_archive();
	char *err = unpack_to_rootfs(builtin_archive, len);
	if (err)
		panic("%s", err);

	if (!initrd_start)
		goto done;
	pr_info("Trying to unpack rootfs image as initramfs...\n");
	err = unpack_to_rootfs(reinterpret_cast<char *>(initrd_start), initrd_end - initrd_start);
	if (err)
		pr_emerg("Initramfs unpacking failed: %s\n", err);

	if (!do_retain_initrd && initrd_start)
		free_initrd_mem(initrd_start, initrd_end);
	else if (do_retain_initrd)
		pr_warn("retain_initrd: the image stays in memory, but /sys/firmware/initrd is not built\n");
	initrd_start = 0;
	initrd_end = 0;
done:
	flush_delayed_fput();
}

// The unpacking runs in the caller: without worker threads there is
// nothing to run it beside the boot, and waiting for it is immediate.
extern "C" int __init populate_rootfs(void)
{
	do_populate_rootfs();
	initramfs_done = true;
	return 0;
}

extern "C" void wait_for_initramfs(void)
{
	if (!initramfs_done)
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
}
