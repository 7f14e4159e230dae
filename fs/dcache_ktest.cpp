// In-kernel tests of the reclaim of unused names: the super block's LRU
// with its second chance, entries found in use by a scan, the counts in
// /proc/sys/fs, and drop_caches. The names are negative entries made in
// a directory of a tmpfs of its own under /ktest-lru (tmpfs itself keeps
// no unused name: its lookups mark misses to be deleted at once).

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/sprintf.h>
#include <kavro/shrinker.h>
#include <kavro/kstrtox.h>
#include "internal.h"

namespace {

#define LRU_DIR "/ktest-lru"
#define LRU_PROC "/ktest-lru-proc"

struct dentry *cached(struct dentry *dir, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	return d_hash_and_lookup(dir, &q);
}

// Names "miss<first>".."miss<first+n-1>" in dir, each cached as an unused
// negative entry; one that exists already is only used again.
void miss(struct dentry *dir, int first, int n)
{
	char name[32];
	for (int i = first; i < first + n; i++) {
		snprintf(name, sizeof(name), "miss%d", i);
		struct dentry *d = cached(dir, name);
		if (!d) {
			d = d_alloc_name(dir, name);
			if (!d)
				continue;
			d_add(d, nullptr);
		}
		dput(d);
	}
}

long prune(struct super_block *sb, unsigned long n)
{
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.nr_to_scan = n;
	return prune_dcache_sb(sb, &sc);
}

// The six numbers of dentry-state.
int dentry_state(long v[6])
{
	char buf[160] = {};
	if (ktest_read_file(LRU_PROC "/sys/fs/dentry-state", buf, sizeof(buf)) <= 0)
		return -1;
	char *p = buf;
	for (int i = 0; i < 6; i++) {
		v[i] = simple_strtol(p, &p, 10);
		while (*p == ' ' || *p == '\t' || *p == '\n')
			p++;
	}
	return 0;
}

} // namespace

KTEST(vfs, unused_names_wait_on_the_lru_with_a_second_chance)
{
	KASSERT_EQ(init_mkdir(LRU_DIR, 0755), 0);
	KASSERT_EQ(ktest_mount("none", LRU_DIR, "tmpfs", 0, nullptr), 0);
	struct path top;
	KASSERT_EQ(kern_path(LRU_DIR, LOOKUP_FOLLOW, &top), 0);
	struct super_block *sb = top.dentry->d_sb;
	struct list_lru *lru = &sb->s_dentry_lru;
	KEXPECT_EQ(list_lru_count(lru), 0L);

	miss(top.dentry, 0, 10);
	KEXPECT_EQ(list_lru_count(lru), 10L, "every unused negative entry waits on the LRU");
	// Used again: marked, not moved.
	miss(top.dentry, 0, 1);
	struct dentry *d = cached(top.dentry, "miss0");
	KASSERT_TRUE(d != nullptr);
	KEXPECT_EQ(d->d_flags & (DCACHE_LRU_LIST | DCACHE_REFERENCED),
		   (unsigned)(DCACHE_LRU_LIST | DCACHE_REFERENCED));
	dput(d);

	// One scan over all: the marked one is only rotated, the rest go.
	KEXPECT_EQ(prune(sb, 10), 9L);
	KEXPECT_EQ(list_lru_count(lru), 1L);
	d = cached(top.dentry, "miss0");
	KEXPECT_TRUE(d != nullptr, "the entry used again did not get its second chance");
	KEXPECT_FALSE(d && (d->d_flags & DCACHE_REFERENCED));
	if (d)
		dput(d);
	d = cached(top.dentry, "miss1");
	KEXPECT_TRUE(d == nullptr, "a reclaimed entry is still found");
	if (d)
		dput(d);

	// Found in use by a scan: it leaves the LRU, and comes back at its
	// next last put.
	d = cached(top.dentry, "miss0");
	KASSERT_TRUE(d != nullptr);
	KEXPECT_EQ(prune(sb, 10), 1L);
	KEXPECT_EQ(list_lru_count(lru), 0L);
	KEXPECT_FALSE(d->d_flags & DCACHE_LRU_LIST);
	dput(d);
	KEXPECT_EQ(list_lru_count(lru), 1L);
	KEXPECT_EQ(prune(sb, 10), 1L, "an entry back from use is not reclaimed");
	d = cached(top.dentry, "miss0");
	KEXPECT_TRUE(d == nullptr);
	if (d)
		dput(d);

	path_put(&top);
	KEXPECT_EQ(init_umount(LRU_DIR, 0), 0);
	KEXPECT_EQ(init_rmdir(LRU_DIR), 0);
}

// dentry-state counts the unused and negative entries; drop_caches with 2
// frees them through the super block's shrinker; 0 and 5 are refused.
KTEST(vfs, dentry_state_and_drop_caches)
{
	KASSERT_EQ(init_mkdir(LRU_DIR, 0755), 0);
	KASSERT_EQ(init_mkdir(LRU_PROC, 0755), 0);
	KASSERT_EQ(ktest_mount("none", LRU_DIR, "tmpfs", 0, nullptr), 0);
	KASSERT_EQ(ktest_mount("proc", LRU_PROC, "proc", 0, nullptr), 0);
	struct path top;
	KASSERT_EQ(kern_path(LRU_DIR, LOOKUP_FOLLOW, &top), 0);
	struct list_lru *lru = &top.dentry->d_sb->s_dentry_lru;

	long before[6], mid[6], after[6];
	KASSERT_EQ(dentry_state(before), 0);
	KEXPECT_EQ(before[2], 45L);
	KEXPECT_EQ(before[3], 0L);
	KEXPECT_EQ(before[5], 0L);
	miss(top.dentry, 100, 20);
	KEXPECT_EQ(list_lru_count(lru), 20L);
	KASSERT_EQ(dentry_state(mid), 0);
	KEXPECT_TRUE(mid[0] >= before[0] + 20, "allocated %ld then %ld", before[0], mid[0]);
	KEXPECT_TRUE(mid[1] >= 20 && mid[4] >= 20, "unused %ld, negative %ld", mid[1], mid[4]);

	KEXPECT_EQ(ktest_write_file(LRU_PROC "/sys/vm/drop_caches", "0"), (ssize_t)-EINVAL);
	KEXPECT_EQ(ktest_write_file(LRU_PROC "/sys/vm/drop_caches", "5"), (ssize_t)-EINVAL);
	KEXPECT_EQ(list_lru_count(lru), 20L, "a refused value dropped something");
	KEXPECT_EQ(ktest_write_file(LRU_PROC "/sys/vm/drop_caches", "2"), (ssize_t)1);
	KEXPECT_EQ(list_lru_count(lru), 0L, "drop_caches left unused names");
	struct dentry *d = cached(top.dentry, "miss100");
	KEXPECT_TRUE(d == nullptr);
	if (d)
		dput(d);
	KASSERT_EQ(dentry_state(after), 0);
	KEXPECT_TRUE(after[0] <= mid[0] - 20, "allocated %ld before, %ld after the drop", mid[0],
		     after[0]);

	path_put(&top);
	KEXPECT_EQ(init_umount(LRU_PROC, 0), 0);
	KEXPECT_EQ(init_umount(LRU_DIR, 0), 0);
	KEXPECT_EQ(init_rmdir(LRU_PROC), 0);
	KEXPECT_EQ(init_rmdir(LRU_DIR), 0);
}
