// In-kernel tests of the memory devices through their nodes in a devtmpfs
// mount: node modes from the table, the null, zero and full devices,
// empty minors, /dev/port at the end of the port space, and /dev/mem's
// seek limits, zeroed first megabyte and refused RAM.

#include <kavro/ktest.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/namei.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/page.h>

extern "C" int chr_dev_init(void);

namespace {

constexpr const char *DEV = "/ktest-mem-dev";

struct file *open_node(const char *name, int flags)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%s", DEV, name);
	return filp_open(path, flags, 0);
}

// The start-up routine is an initcall, which this image may not have run:
// run it once when major 1 has no driver yet.
bool mem_devices_ready()
{
	static bool mounted;
	if (!mounted) {
		init_mkdir(DEV, 0755);
		mounted = !init_mount("devtmpfs", DEV, "devtmpfs", 0, nullptr);
	}
	if (!mounted)
		return false;
	struct kstat st;
	if (init_stat("/ktest-mem-dev/null", &st, 0))
		chr_dev_init();
	return !init_stat("/ktest-mem-dev/null", &st, 0);
}

ssize_t read_at(struct file *f, void *buf, size_t len, loff_t *pos)
{
	return kernel_read(f, buf, len, pos);
}

} // namespace

KTEST(memdev, nodes_carry_the_table_modes)
{
	KASSERT_TRUE(mem_devices_ready(), "the memory devices have no nodes");
	static const struct {
		const char *name;
		umode_t mode;
		dev_t dev;
	} cases[] = {
		{"mem", 0600, MKDEV(1, 1)},   {"null", 0666, MKDEV(1, 3)},   {"port", 0600, MKDEV(1, 4)},
		{"zero", 0666, MKDEV(1, 5)},  {"full", 0666, MKDEV(1, 7)},   {"random", 0666, MKDEV(1, 8)},
		{"urandom", 0666, MKDEV(1, 9)}, {"kmsg", 0644, MKDEV(1, 11)},
	};
	for (const auto &c : cases) {
		char path[64];
		snprintf(path, sizeof(path), "%s/%s", DEV, c.name);
		struct kstat st;
		KEXPECT_EQ(init_stat(path, &st, 0), 0, "no node %s", c.name);
		KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | c.mode), "mode of %s", c.name);
		KEXPECT_EQ(st.rdev, c.dev, "number of %s", c.name);
	}
}

KTEST(memdev, null_zero_and_full_behave_as_sinks_and_sources)
{
	KASSERT_TRUE(mem_devices_ready());
	char buf[300];
	loff_t pos = 0;

	struct file *null = open_node("null", O_RDWR);
	KASSERT_FALSE(IS_ERR(null), "open /dev/null: %ld", PTR_ERR(null));
	KEXPECT_TRUE(null->f_mode & 0x8000000U, "/dev/null is not marked for non-blocking I/O");
	KEXPECT_EQ(read_at(null, buf, sizeof(buf), &pos), 0L, "/dev/null reads end of file");
	KEXPECT_EQ(kernel_write(null, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	null->f_pos = 55;
	KEXPECT_EQ(vfs_llseek(null, 1000, SEEK_SET), 0L, "seeking /dev/null lands on 0");
	KEXPECT_EQ(null->f_pos, 0L);
	fput(null);

	struct file *zero = open_node("zero", O_RDWR);
	KASSERT_FALSE(IS_ERR(zero));
	memset(buf, 0x5a, sizeof(buf));
	pos = 0;
	KEXPECT_EQ(read_at(zero, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	KEXPECT_EQ(memchr_inv(buf, 0, sizeof(buf)), nullptr, "/dev/zero gave non-zero bytes");
	KEXPECT_EQ(kernel_write(zero, buf, 7, &pos), 7L, "/dev/zero swallows writes");
	fput(zero);

	struct file *full = open_node("full", O_RDWR);
	KASSERT_FALSE(IS_ERR(full));
	KEXPECT_EQ(kernel_write(full, buf, 1, &pos), (ssize_t)-ENOSPC);
	memset(buf, 0x5a, 16);
	KEXPECT_EQ(read_at(full, buf, 16, &pos), 16L);
	KEXPECT_EQ(memchr_inv(buf, 0, 16), nullptr, "/dev/full reads as zeros");
	fput(full);
}

KTEST(memdev, empty_minors_have_no_device)
{
	KASSERT_TRUE(mem_devices_ready());
	static const unsigned int minors[] = {0, 2, 6, 10, 12, 200};
	for (unsigned int minor : minors) {
		char path[64];
		snprintf(path, sizeof(path), "%s/kt-minor-%u", DEV, minor);
		KASSERT_EQ(init_mknod(path, S_IFCHR | 0600, new_encode_dev(MKDEV(1, minor))), 0);
		struct file *f = filp_open(path, O_RDONLY, 0);
		KEXPECT_EQ(PTR_ERR(f), (long)-ENXIO, "minor %u", minor);
		if (!IS_ERR(f))
			fput(f);
		init_unlink(path);
	}
}

KTEST(memdev, port_reads_stop_at_the_end_of_the_port_space)
{
	KASSERT_TRUE(mem_devices_ready());
	struct file *port = open_node("port", O_RDONLY);
	KASSERT_FALSE(IS_ERR(port), "open /dev/port: %ld", PTR_ERR(port));
	u8 buf[4];
	KEXPECT_EQ(vfs_llseek(port, 65535, SEEK_SET), 65535L);
	loff_t pos = port->f_pos;
	KEXPECT_EQ(read_at(port, buf, 4, &pos), 1L, "one port is left below 65536");
	KEXPECT_EQ(pos, 65536L);
	KEXPECT_EQ(read_at(port, buf, 4, &pos), 0L, "nothing beyond the last port");
	KEXPECT_EQ(vfs_llseek(port, 0, 3 /* SEEK_DATA */), (loff_t)-EINVAL);
	fput(port);
}

KTEST(memdev, mem_seeks_reads_and_writes_follow_what_each_page_allows)
{
	KASSERT_TRUE(mem_devices_ready());
	struct file *mem = open_node("mem", O_RDWR);
	KASSERT_FALSE(IS_ERR(mem), "open /dev/mem: %ld", PTR_ERR(mem));

	// The top 4095 positions would read back as error numbers.
	KEXPECT_EQ(vfs_llseek(mem, (loff_t)0xFFFFFFFFFFFFF000ULL, SEEK_SET),
		   (loff_t)0xFFFFFFFFFFFFF000ULL);
	KEXPECT_EQ(vfs_llseek(mem, 1, SEEK_CUR), (loff_t)-EOVERFLOW);
	KEXPECT_EQ(vfs_llseek(mem, 0, 2 /* SEEK_END */), (loff_t)-EINVAL);

	// RAM in the first megabyte reads as zeros and ignores writes.
	u8 *page1 = (u8 *)__va(0x1000);
	u8 saved = page1[16];
	page1[16] = 0xa5;
	u8 buf[64];
	memset(buf, 0x5a, sizeof(buf));
	loff_t pos = 0x1000;
	KEXPECT_EQ(kernel_read(mem, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf));
	KEXPECT_EQ(memchr_inv(buf, 0, sizeof(buf)), nullptr, "low RAM is not read as zeros");
	KEXPECT_EQ(pos, 0x1000L + (loff_t)sizeof(buf));
	pos = 0x1000;
	KEXPECT_EQ(kernel_write(mem, buf, sizeof(buf), &pos), (ssize_t)sizeof(buf),
		   "a write of low RAM reports success");
	KEXPECT_EQ(page1[16], 0xa5, "a write of low RAM changed it");
	page1[16] = saved;

	// The ROM area is not RAM: it is read as it is.
	pos = 0xF0000;
	KEXPECT_EQ(kernel_read(mem, buf, 16, &pos), 16L);
	KEXPECT_EQ(memcmp(buf, __va(0xF0000), 16), 0, "the BIOS area read back differently");

	// RAM above the first megabyte is refused, even when the read started
	// on an allowed page.
	pos = 0x100000;
	KEXPECT_EQ(kernel_read(mem, buf, 16, &pos), (ssize_t)-EPERM);
	pos = 0xFFFF8;
	KEXPECT_EQ(kernel_read(mem, buf, 16, &pos), (ssize_t)-EPERM);
	KEXPECT_EQ(pos, 0xFFFF8L, "a failed read moved the position");

	// Beyond the end of RAM nothing is reached.
	pos = (loff_t)max_pfn << PAGE_SHIFT;
	KEXPECT_EQ(kernel_read(mem, buf, 16, &pos), (ssize_t)-EFAULT);
	fput(mem);
}
