// In-kernel tests of the core-dump output primitives: the byte limit,
// owed zeros that become a seek on a file and real bytes on a pipe,
// alignment, and the size order of the area snapshot.

#include <kavro/coredump.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include "internal.h"

KTEST(coredump, align_owes_the_distance_to_the_next_multiple)
{
	static const struct {
		loff_t pos, to_skip;
		int align;
		int ok;
		loff_t owed;
	} cases[] = {
		{10, 0, 4, 1, 2},     {12, 0, 4, 1, 0}, {10, 2, 4, 1, 2}, {10, 3, 4, 1, 6},
		{1, 0, 4096, 1, 4095}, {10, 0, 6, 0, 0}, {10, 0, 0, 0, 0}, {10, 0, -4, 0, 0},
	};
	for (const auto &c : cases) {
		struct coredump_params cprm = {};
		cprm.pos = c.pos;
		cprm.to_skip = c.to_skip;
		KEXPECT_EQ(dump_align(&cprm, c.align), c.ok, "align %d at %lld", c.align, (long long)c.pos);
		KEXPECT_EQ(cprm.to_skip, c.ok ? c.owed : c.to_skip, "align %d at %lld+%lld", c.align,
			   (long long)c.pos, (long long)c.to_skip);
	}
	struct coredump_params cprm = {};
	cprm.pos = 100;
	dump_skip_to(&cprm, 4096);
	KEXPECT_EQ(cprm.to_skip, 3996);
	dump_skip(&cprm, 4);
	KEXPECT_EQ(cprm.to_skip, 4000);
}

KTEST(coredump, pipe_gets_owed_zeros_as_bytes_within_the_limit)
{
	struct file *fds[2];
	KASSERT_EQ(create_pipe_files(fds, O_NONBLOCK), 0);
	struct coredump_params cprm = {};
	cprm.file = fds[1];
	cprm.limit = 6000;
	KEXPECT_EQ(dump_emit(&cprm, "head", 4), 1);
	dump_skip(&cprm, 5000);
	KEXPECT_EQ(dump_emit(&cprm, "x", 1), 1);
	KEXPECT_EQ(cprm.written, 5005);
	KEXPECT_EQ(cprm.pos, 5005);
	KEXPECT_EQ(cprm.to_skip, 0);
	// Past the limit nothing is written and the counts stay.
	char big[1000] = {};
	KEXPECT_EQ(dump_emit(&cprm, big, sizeof(big)), 0, "a write past RLIMIT_CORE was taken");
	KEXPECT_EQ(cprm.written, 5005);
	KEXPECT_EQ(dump_emit(&cprm, big, 995), 1, "a write reaching the limit exactly was refused");

	char *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KASSERT_TRUE(buf);
	loff_t rpos = 0;
	KEXPECT_EQ(kernel_read(fds[0], buf, 8192, &rpos), 6000);
	bool zeros = true;
	for (int i = 4; i < 5004; i++)
		zeros &= buf[i] == 0;
	KEXPECT_TRUE(!memcmp(buf, "head", 4) && zeros && buf[5004] == 'x', "pipe contents");
	kfree(buf);
	fput(fds[0]);
	fput(fds[1]);
}

KTEST(coredump, file_skips_by_seeking_without_charging_the_limit)
{
	init_mkdir("/ktest-core", 0755);
	struct file *f = filp_open("/ktest-core/core", O_RDWR | O_CREAT | O_TRUNC, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	struct coredump_params cprm = {};
	cprm.file = f;
	cprm.limit = 8;
	KEXPECT_EQ(dump_emit(&cprm, "abcd", 4), 1);
	dump_skip(&cprm, 100000);
	KEXPECT_EQ(dump_emit(&cprm, "efgh", 4), 1, "a hole counted against the limit");
	KEXPECT_EQ(cprm.written, 8);
	KEXPECT_EQ(cprm.pos, 100008);
	KEXPECT_EQ(dump_emit(&cprm, "i", 1), 0);
	KEXPECT_EQ(i_size_read(file_inode(f)), 100008);
	char buf[8];
	loff_t pos = 100004;
	KEXPECT_EQ(kernel_read(f, buf, 4, &pos), 4);
	KEXPECT_TRUE(!memcmp(buf, "efgh", 4), "data after the hole");
	pos = 50000;
	KEXPECT_EQ(kernel_read(f, buf, 4, &pos), 4);
	KEXPECT_TRUE(!memcmp(buf, "\0\0\0\0", 4), "the hole does not read as zeros");
	fput(f);
	init_unlink("/ktest-core/core");
	init_rmdir("/ktest-core");
}

KTEST(coredump, areas_order_by_dump_size)
{
	struct core_vma_metadata a = {}, b = {};
	static const struct {
		unsigned long l, r;
		int want;
	} cases[] = {{0, 4096, -1}, {4096, 0, 1}, {4096, 4096, 0}, {~0UL, 1, 1}};
	for (const auto &c : cases) {
		a.dump_size = c.l;
		b.dump_size = c.r;
		KEXPECT_EQ(cmp_vma_size(&a, &b), c.want, "%lu against %lu", c.l, c.r);
	}
}
