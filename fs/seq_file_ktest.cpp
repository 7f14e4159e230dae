// In-kernel tests of sequential text files (buffer growth, partial reads,
// replay at an offset, seeking, the output helpers) and of the mount
// listings built on them.

#include <kavro/ktest.h>
#include <kavro/seq_file.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <kavro/err.h>


namespace {

// Records 0..nr-1; record i is "<i>:" followed by len[i] - 3 letters and
// a newline (lengths of at least 3).
struct producer {
	int nr;
	size_t len[4];
};
producer prod;

void *p_start(struct seq_file *, loff_t *pos)
{
	return *pos < prod.nr ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void *p_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < prod.nr ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void p_stop(struct seq_file *, void *) {}
int p_show(struct seq_file *m, void *v)
{
	int i = (int)(uintptr_t)v - 1;
	seq_printf(m, "%d:", i);
	for (size_t k = 3; k < prod.len[i]; k++)
		seq_putc(m, (char)('a' + i));
	seq_putc(m, '\n');
	return 0;
}
const struct seq_operations p_ops = {p_start, p_stop, p_next, p_show};

struct file *fake_file()
{
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (f)
		f->f_mode = FMODE_READ | FMODE_PWRITE;
	return f;
}

} // namespace

KTEST(seq_file, records_buffer_growth_and_positions)
{
	prod = {3, {5, 5000, 5, 0}};
	struct file *f = fake_file();
	KASSERT_TRUE(f != nullptr);
	KASSERT_EQ(seq_open(f, &p_ops), 0);
	KEXPECT_FALSE(f->f_mode & FMODE_PWRITE, "positioned writes stay allowed");
	struct seq_file *m = static_cast<struct seq_file *>(f->private_data);

	// One byte: the first record is produced, the rest stays pending.
	char buf[64];
	loff_t pos = 0;
	KEXPECT_EQ(seq_read(f, buf, 1, &pos), 1);
	KEXPECT_EQ(buf[0], '0');
	KEXPECT_EQ(m->count, 4UL);
	// The next read continues with the pending bytes, not a replay.
	KEXPECT_EQ(seq_read(f, buf, 4, &pos), 4);
	KEXPECT_TRUE(!memcmp(buf, ":aa\n", 4));
	KEXPECT_EQ(m->read_pos, 5);
	// The 5000-byte record does not fit one page: the buffer doubles.
	static char big[6000];
	KEXPECT_EQ(seq_read(f, big, sizeof(big), &pos), 5005);
	KEXPECT_EQ(m->size, 8192UL);
	KEXPECT_TRUE(!memcmp(big, "1:bb", 4) && !memcmp(big + 5000, "2:cc\n", 5));
	KEXPECT_EQ(seq_read(f, buf, 10, &pos), 0, "past the last record");

	// A read at an unexpected position replays to that byte.
	pos = 5 + 4999;
	KEXPECT_EQ(seq_read(f, buf, 3, &pos), 3);
	KEXPECT_TRUE(!memcmp(buf, "\n2:", 3), "replayed bytes differ");
	// Seeking: from the start and the current place; the end is refused.
	KEXPECT_EQ(seq_lseek(f, 2, SEEK_SET), 2);
	KEXPECT_EQ(seq_lseek(f, 1, SEEK_CUR), 3);
	KEXPECT_EQ(seq_lseek(f, 0, SEEK_END), -EINVAL);
	KEXPECT_EQ(seq_lseek(f, -10, SEEK_SET), -EINVAL);
	KEXPECT_EQ(seq_lseek(f, 100000, SEEK_SET), 100000);
	pos = 100000;
	KEXPECT_EQ(seq_read(f, buf, 10, &pos), 0);
	seq_release(nullptr, f);
	kfree(f);
}

KTEST(seq_file, output_helpers_and_overflow)
{
	struct seq_file m = {};
	char buf[16];
	m.buf = buf;
	m.size = sizeof(buf);
	seq_put_decimal_ll(&m, " ", -5);
	seq_put_decimal_ull_width(&m, ",", 42, 4);
	seq_put_hex_ll(&m, ":", 0xab, 4);
	KEXPECT_EQ(m.count, 13UL);
	KEXPECT_TRUE(!memcmp(buf, " -5,  42:00ab", 13), "helpers wrote %.13s", buf);
	// Three bytes left: the signed helper needs more and marks overflow.
	seq_put_decimal_ll(&m, " ", -5);
	KEXPECT_TRUE(seq_has_overflowed(&m));
	// A write that exactly fills the space is overflow too.
	m.count = 10;
	KEXPECT_EQ(seq_write(&m, "abcdef", 6), -1);
	KEXPECT_TRUE(seq_has_overflowed(&m));
	m.count = 10;
	KEXPECT_EQ(seq_write(&m, "abcde", 5), 0);
	// Escaping a path in place.
	char path[32] = "xxxxxxxxa b\\c";
	char *end = mangle_path(path, path + 8, " \\");
	KASSERT_TRUE(end != nullptr);
	KEXPECT_EQ(end - path, 11L);
	KEXPECT_TRUE(!memcmp(path, "a\\040b\\134c", 11));
}

KTEST(seq_file, mount_listings)
{
	KASSERT_EQ(init_mkdir("/ktest ml", 0755), 0);
	KASSERT_EQ(ktest_mount("dev#1", "/ktest ml", "tmpfs", MS_NOSUID, "mode=0700"), 0);
	struct file *f = fake_file();
	KASSERT_TRUE(f != nullptr);
	static char text[4096];
	KASSERT_EQ(mounts_open_common(nullptr, f, show_vfsmnt), 0);
	loff_t pos = 0;
	ssize_t n = seq_read(f, text, sizeof(text) - 1, &pos);
	KASSERT_TRUE(n > 0, "read %zd", n);
	text[n] = 0;
	mounts_release(nullptr, f);
	const char *line = strstr(text, "dev\\0431 /ktest\\040ml tmpfs rw,nosuid,relatime");
	KEXPECT_TRUE(line != nullptr, "no mounts line in:\n%s", text);
	KEXPECT_TRUE(line && !strncmp(strchr(line, ',') + strlen(",nosuid,relatime"),
					 ",mode=700,inode64 0 0\n", 22),
		     "tmpfs options or line end differ");

	memset(f, 0, sizeof(*f));
	f->f_mode = FMODE_READ;
	KASSERT_EQ(mounts_open_common(nullptr, f, show_mountinfo), 0);
	pos = 0;
	n = seq_read(f, text, sizeof(text) - 1, &pos);
	KASSERT_TRUE(n > 0);
	text[n] = 0;
	mounts_release(nullptr, f);
	line = strstr(text, " / /ktest\\040ml rw,nosuid,relatime - tmpfs dev\\0431 rw");
	KEXPECT_TRUE(line != nullptr, "no mountinfo line in:\n%s", text);
	kfree(f);
	KEXPECT_EQ(init_umount("/ktest ml", 0), 0);
	KEXPECT_EQ(init_rmdir("/ktest ml"), 0);
}
