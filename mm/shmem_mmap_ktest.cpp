// In-kernel tests of tmpfs mappings in a user address space: shared
// mappings write through to the file and between two mappings, private
// ones keep their own copies, faults past the end of the file fail, and
// shared anonymous memory is an unnamed tmpfs file.

#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/shmem_fs.h>
#include <kavro/fs.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/err.h>

using ktest::uptr;
using ktest::UserSpace;

KTEST_LATE(shmem_mmap, shared_and_private_file_mappings)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	struct file *f = shmem_file_setup("ktest-map", 2 * PAGE_SIZE, 0);
	KASSERT_TRUE(!IS_ERR(f));
	loff_t pos = PAGE_SIZE + 10;
	KEXPECT_EQ(kernel_write(f, "file text", 9, &pos), 9);

	unsigned long a = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	unsigned long b = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	unsigned long p = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KASSERT_FALSE(IS_ERR_VALUE(a) || IS_ERR_VALUE(b) || IS_ERR_VALUE(p));
	KEXPECT_TRUE(vma_is_anon_shmem(find_vma(us.mm(), a)),
		     "an unnamed file maps as anonymous shared memory");

	char buf[16] = {};
	// The file's data through a mapping; a write through one mapping is
	// seen through the other and in the file.
	KEXPECT_EQ(copy_from_user(buf, uptr(a + PAGE_SIZE + 10), 9), 0ul);
	KEXPECT_EQ(memcmp(buf, "file text", 9), 0);
	KEXPECT_EQ(copy_to_user(uptr(a + 100), "shared", 6), 0ul);
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(copy_from_user(buf, uptr(b + 100), 6), 0ul);
	KEXPECT_EQ(memcmp(buf, "shared", 6), 0, "the second mapping did not see the write");
	pos = 100;
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(kernel_read(f, buf, 6, &pos), 6);
	KEXPECT_EQ(memcmp(buf, "shared", 6), 0, "the file did not see the write");

	// A private mapping's write stays its own.
	KEXPECT_EQ(copy_to_user(uptr(p + PAGE_SIZE + 10), "mine", 4), 0ul);
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(copy_from_user(buf, uptr(a + PAGE_SIZE + 10), 9), 0ul);
	KEXPECT_EQ(memcmp(buf, "file text", 9), 0, "a private write reached the file");

	// A file write shows in the shared mapping.
	pos = 200;
	KEXPECT_EQ(kernel_write(f, "later", 5, &pos), 5);
	memset(buf, 0, sizeof(buf));
	KEXPECT_EQ(copy_from_user(buf, uptr(b + 200), 5), 0ul);
	KEXPECT_EQ(memcmp(buf, "later", 5), 0);

	// Past the end of the file a fault fails.
	unsigned long c = vm_mmap(f, 0, 4 * PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
	KASSERT_FALSE(IS_ERR_VALUE(c));
	KEXPECT_NE(copy_from_user(buf, uptr(c + 3 * PAGE_SIZE), 1), 0ul, "a fault past the end succeeded");
	fput(f);
}

KTEST_LATE(shmem_mmap, shared_anonymous_memory)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				  MAP_SHARED | MAP_ANONYMOUS, 0);
	KASSERT_FALSE(IS_ERR_VALUE(a), "shared anonymous mmap failed: %ld", (long)a);
	struct vm_area_struct *vma = find_vma(us.mm(), a);
	KASSERT_TRUE(vma && vma->vm_file);
	KEXPECT_TRUE(vma_is_anon_shmem(vma));
	KEXPECT_EQ(i_size_read(file_inode(vma->vm_file)), (loff_t)(3 * PAGE_SIZE));
	unsigned long v = 1;
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a + 2 * PAGE_SIZE)), 0);
	KEXPECT_EQ(v, 0ul, "fresh shared memory is not zero");
	KEXPECT_EQ(put_user(0xabcdUL, UserPtr<unsigned long>::from_addr(a)), 0);
	// The page lives in the file, where a fork's copy would find it too.
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(vma->vm_file, &v, sizeof(v), &pos), (ssize_t)sizeof(v));
	KEXPECT_EQ(v, 0xabcdUL);
}
