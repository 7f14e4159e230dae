// In-kernel tests of the building blocks of in-memory file systems: copies
// at a file position, transaction files and single-value attribute files.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <kavro/namei.h>
#include <uapi/kavro/stat.h>

namespace {

struct file *fake_file()
{
	auto *f = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
	if (f)
		f->f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	return f;
}

// The value behind an attribute file; the getter counts its calls.
struct attr_value {
	u64 v;
	int gets;
	int fail;
};

int attr_get(void *data, u64 *val)
{
	auto *a = static_cast<attr_value *>(data);
	a->gets++;
	if (a->fail)
		return a->fail;
	*val = a->v;
	return 0;
}

int attr_set(void *data, u64 val)
{
	auto *a = static_cast<attr_value *>(data);
	if (a->fail)
		return a->fail;
	a->v = val;
	return 0;
}

} // namespace

KTEST(libfs, read_from_buffer_limits)
{
	static const char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
	struct {
		loff_t pos;
		size_t count;
		ssize_t ret;
		loff_t end;
	} const cases[] = {
		{0, 3, 3, 3},	// a plain piece
		{5, 10, 3, 8},	// a read past the end gets what is left
		{8, 4, 0, 8},	// at the end: nothing
		{9, 4, 0, 9},	// past it: nothing, position kept
		{2, 0, 0, 2},	// nothing asked, nothing moved
		{-1, 4, -EINVAL, -1},
	};
	for (const auto &c : cases) {
		char out[16] = {};
		loff_t pos = c.pos;
		KEXPECT_EQ(simple_read_from_buffer(out, c.count, &pos, src, sizeof(src)), c.ret,
			   "read %zu at %lld", c.count, (long long)c.pos);
		KEXPECT_EQ(pos, c.end, "position after %zu at %lld", c.count, (long long)c.pos);
		if (c.ret > 0)
			KEXPECT_TRUE(!memcmp(out, src + c.pos, (size_t)c.ret));
	}
	char dst[8] = {};
	loff_t pos = 6;
	KEXPECT_EQ(simple_write_to_buffer(dst, sizeof(dst), &pos, "xyz", 3), 2L);
	KEXPECT_EQ(pos, 8);
	KEXPECT_TRUE(dst[6] == 'x' && dst[7] == 'y');
}

KTEST(libfs, transaction_file)
{
	struct file *f = fake_file();
	KASSERT_TRUE(f != nullptr);
	static char req[SIMPLE_TRANSACTION_LIMIT];
	memset(req, 'q', sizeof(req));
	char out[16];
	loff_t pos = 0;
	KEXPECT_EQ(simple_transaction_read(f, out, sizeof(out), &pos), 0L, "no transaction yet");

	// The request must leave room in the page: one byte less than the limit.
	KEXPECT_EQ(PTR_ERR(simple_transaction_get(f, req, SIMPLE_TRANSACTION_LIMIT)), -EFBIG);
	KEXPECT_TRUE(f->private_data == nullptr, "a refused request installs nothing");
	char *data = simple_transaction_get(f, req, SIMPLE_TRANSACTION_LIMIT - 1);
	KASSERT_TRUE(!IS_ERR(data));
	KEXPECT_EQ(data[SIMPLE_TRANSACTION_LIMIT - 2], 'q');
	KEXPECT_EQ(PTR_ERR(simple_transaction_get(f, "again", 5)), -EBUSY, "one per open file");

	memcpy(data, "reply", 5);
	simple_transaction_set(f, 5);
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(simple_transaction_read(f, out, 3, &pos), 3L);
	KEXPECT_EQ(simple_transaction_read(f, out + 3, sizeof(out), &pos), 2L);
	KEXPECT_TRUE(!strcmp(out, "reply"), "read back \"%s\"", out);
	KEXPECT_EQ(simple_transaction_read(f, out, sizeof(out), &pos), 0L);
	simple_transaction_release(nullptr, f);
	kfree(f);
}

KTEST(libfs, attribute_file_writes)
{
	attr_value a = {7, 0, 0};
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct file *f = fake_file();
	KASSERT_TRUE(inode && f);
	inode->i_private = &a;
	KASSERT_EQ(simple_attr_open(inode, f, attr_get, attr_set, "%llu\n"), 0);
	KEXPECT_FALSE(f->f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE), "not seekable");

	loff_t pos = 0;
	struct {
		const char *text;
		ssize_t ret; // the whole write is taken on success
		u64 value;   // the value afterwards
	} const cases[] = {
		{"0x10\n", 5, 16},
		{"017", 3, 15},
		{"42", 2, 42},
		// Only 23 characters are read: the leading zeros make the 23 an
		// octal 042; all 30 would not parse.
		{"000000000000000000000429999999", 30, 34},
		{"12junk", -EINVAL, 34},
		{"99999999999999999999", -ERANGE, 34},
		{"-1", -EINVAL, 34},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(simple_attr_write(f, c.text, strlen(c.text), &pos), c.ret, "write \"%s\"", c.text);
		KEXPECT_EQ(a.v, c.value, "after \"%s\"", c.text);
	}
	KEXPECT_EQ(simple_attr_write_signed(f, "-5", 2, &pos), 2L);
	KEXPECT_EQ(a.v, (u64)-5);
	a.fail = -EIO;
	KEXPECT_EQ(simple_attr_write(f, "1", 1, &pos), -EIO, "the setter's error is passed on");
	simple_attr_release(inode, f);

	memset(f, 0, sizeof(*f));
	KASSERT_EQ(simple_attr_open(inode, f, attr_get, nullptr, "%llu"), 0);
	KEXPECT_EQ(simple_attr_write(f, "1", 1, &pos), -EACCES, "no setter");
	simple_attr_release(inode, f);
	memset(f, 0, sizeof(*f));
	KASSERT_EQ(simple_attr_open(inode, f, nullptr, attr_set, "%llu"), 0);
	char out[8];
	pos = 0;
	KEXPECT_EQ(simple_attr_read(f, out, sizeof(out), &pos), -EACCES, "no getter");
	simple_attr_release(inode, f);
	kfree(f);
	kfree(inode);
}

KTEST(libfs, attribute_file_reads_one_value_in_pieces)
{
	attr_value a = {1234, 0, 0};
	auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
	struct file *f = fake_file();
	KASSERT_TRUE(inode && f);
	inode->i_private = &a;
	KASSERT_EQ(simple_attr_open(inode, f, attr_get, attr_set, "%llu\n"), 0);
	char out[8] = {};
	loff_t pos = 0;
	KEXPECT_EQ(simple_attr_read(f, out, 2, &pos), 2L);
	a.v = 9876;
	KEXPECT_EQ(simple_attr_read(f, out + 2, 2, &pos), 2L);
	KEXPECT_EQ(simple_attr_read(f, out + 4, 2, &pos), 1L);
	KEXPECT_TRUE(!strcmp(out, "1234\n"), "pieces gave \"%s\"", out);
	KEXPECT_EQ(a.gets, 1, "one value fetched for the whole read");

	pos = 0;
	memset(out, 0, sizeof(out));
	KEXPECT_EQ(simple_attr_read(f, out, sizeof(out), &pos), 5L);
	KEXPECT_TRUE(!strcmp(out, "9876\n"), "a read from the start fetches afresh: \"%s\"", out);
	a.fail = -ENODEV;
	pos = 0;
	KEXPECT_EQ(simple_attr_read(f, out, sizeof(out), &pos), -ENODEV);
	simple_attr_release(inode, f);
	kfree(f);
	kfree(inode);
}

namespace {

struct emitted {
	struct dir_context ctx;
	int n;
	char names[4][4];
};

bool count_entry(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int)
{
	auto *e = container_of(ctx, struct emitted, ctx);
	if (e->n < 4 && len < 4) {
		memcpy(e->names[e->n], name, len);
		e->names[e->n][len] = 0;
	}
	e->n++;
	return true;
}

} // namespace

// A permanently empty directory: fixed attributes, nothing found in it,
// nothing changed on it, only "." and ".." listed, seeks bounded at 2.
KTEST(libfs, permanently_empty_directory)
{
	struct path root;
	KASSERT_EQ(kern_path("/", LOOKUP_FOLLOW, &root), 0);
	struct inode *inode = new_inode(root.dentry->d_sb);
	KASSERT_TRUE(inode != nullptr);
	inode->i_ino = get_next_ino();
	KEXPECT_FALSE(is_empty_dir_inode(inode));
	make_empty_dir_inode(inode);
	KEXPECT_TRUE(is_empty_dir_inode(inode));
	KEXPECT_EQ(inode->i_mode, (umode_t)(S_IFDIR | 0555));
	KEXPECT_EQ(inode->i_nlink, 2U);
	KEXPECT_EQ(__kuid_val(inode->i_uid), 0U);
	KEXPECT_EQ(inode->i_size, (loff_t)0);

	struct dentry *d = d_alloc_name(root.dentry, "ktest-empty-dir");
	KASSERT_TRUE(d != nullptr);
	d_instantiate(d, inode);
	struct dentry *child = d_alloc_name(d, "x");
	KASSERT_TRUE(child != nullptr);
	KEXPECT_EQ(PTR_ERR(inode->i_op->lookup(inode, child, 0)), (long)-ENOENT);
	dput(child);
	struct iattr ia = {};
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = 0777;
	KEXPECT_EQ(inode->i_op->setattr(&nop_mnt_idmap, d, &ia), -EPERM);

	struct file *f = fake_file();
	KASSERT_TRUE(f != nullptr);
	f->f_path.dentry = d;
	f->f_inode = inode;
	static emitted e;
	e = {};
	e.ctx.actor = count_entry;
	KEXPECT_EQ(inode->i_fop->iterate_shared(f, &e.ctx), 0);
	KEXPECT_EQ(e.n, 2);
	KEXPECT_TRUE(!strcmp(e.names[0], ".") && !strcmp(e.names[1], ".."));
	KEXPECT_EQ(e.ctx.pos, (loff_t)2);
	KEXPECT_EQ(inode->i_fop->llseek(f, 2, SEEK_SET), (loff_t)2);
	KEXPECT_EQ(inode->i_fop->llseek(f, 3, SEEK_SET), (loff_t)-EINVAL);
	kfree(f);
	dput(d); // unhashed: the entry and the inode go
	path_put(&root);
}
