// In-kernel tests of user address spaces on the booted machine: a fresh
// address space is loaded on this CPU, its pages are faulted in through
// the user copies, a copy made as fork makes it shares pages copy-on-write,
// and bad user addresses give -EFAULT, never an oops.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

using ktest::map_anon;
using ktest::uptr;
using ktest::UserSpace;

// Writes fault fresh pages in; reads give the data back; untouched pages read as zero.
KTEST_LATE(usermm, copies_fault_anonymous_pages_in)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a), "mmap failed: %ld", (long)a);

	char buf[64], back[64];
	for (int i = 0; i < 64; i++)
		buf[i] = (char)(i * 7 + 1);
	// Across the boundary of the first two pages.
	KEXPECT_EQ(copy_to_user(uptr(a + PAGE_SIZE - 32), buf, sizeof(buf)), 0ul);
	memset(back, 0, sizeof(back));
	KEXPECT_EQ(copy_from_user(back, uptr(a + PAGE_SIZE - 32), sizeof(back)), 0ul);
	KEXPECT_EQ(memcmp(buf, back, sizeof(buf)), 0, "read back differs");

	// A read of an untouched page maps the zero page.
	unsigned long v = 1;
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a + 3 * PAGE_SIZE)), 0);
	KEXPECT_EQ(v, 0ul, "an untouched page is not zero");
	KEXPECT_EQ(get_mm_counter(us.mm(), MM_ANONPAGES), 2ul, "two written pages expected");
	// Writing after reading the zero page gives the page its own copy.
	KEXPECT_EQ(put_user(0x1234UL, UserPtr<unsigned long>::from_addr(a + 3 * PAGE_SIZE)), 0);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a + 3 * PAGE_SIZE)), 0);
	KEXPECT_EQ(v, 0x1234ul);
	KEXPECT_EQ(get_mm_counter(us.mm(), MM_ANONPAGES), 3ul);
}

// Bad addresses fail with a short count and the rest zero-filled, never an oops.
KTEST_LATE(usermm, bad_user_addresses_fail_without_oops)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	char buf[32];
	memset(buf, 'x', sizeof(buf));

	// NULL, an unmapped page, a kernel address, a non-canonical one.
	const unsigned long bad[] = {0, a + 16 * PAGE_SIZE, (unsigned long)&init_mm,
				     0x8000000000000000UL};
	for (unsigned long b : bad) {
		KEXPECT_EQ(copy_from_user(buf, uptr(b), sizeof(buf)), sizeof(buf), "read of %lx", b);
		KEXPECT_EQ(copy_to_user(uptr(b), buf, sizeof(buf)), sizeof(buf), "write of %lx", b);
	}
	KEXPECT_EQ(buf[0], 0, "a failed copy-in left stale bytes");

	// A buffer that runs off the end of the mapping copies up to the hole.
	memset(buf, 'y', sizeof(buf));
	KEXPECT_EQ(copy_to_user(uptr(a + PAGE_SIZE - 8), buf, sizeof(buf)), sizeof(buf) - 8);
	KEXPECT_EQ(copy_from_user(buf, uptr(a + PAGE_SIZE - 8), sizeof(buf)), sizeof(buf) - 8);
	KEXPECT_EQ(buf[7], 'y');
	KEXPECT_EQ(buf[8], 0, "the uncopied tail is not zeroed");

	// Strings: one ending in the hole faults, one ending before it does not.
	KEXPECT_EQ(copy_to_user(uptr(a + PAGE_SIZE - 4), "abc", 4), 0ul);
	char s[16];
	KEXPECT_EQ(strncpy_from_user(s, UserPtr<const char>::from_addr(a + PAGE_SIZE - 4), 16), 3L);
	KEXPECT_EQ(copy_to_user(uptr(a + PAGE_SIZE - 4), "abcd", 4), 0ul);
	KEXPECT_EQ(strncpy_from_user(s, UserPtr<const char>::from_addr(a + PAGE_SIZE - 4), 16),
		   (long)-EFAULT);
}

// A read-only mapping refuses writes; mprotect splits and merges areas.
KTEST_LATE(usermm, protections_are_enforced)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	unsigned long v = 5;
	KEXPECT_EQ(put_user(7UL, UserPtr<unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_READ), 0L);
	KEXPECT_EQ(us.mm()->map_count, 2, "mprotect of half should split the area");
	KEXPECT_EQ(put_user(v, UserPtr<unsigned long>::from_addr(a)), -EFAULT);
	KEXPECT_EQ(put_user(v, UserPtr<unsigned long>::from_addr(a + PAGE_SIZE)), 0);
	KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_NONE), 0L);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), -EFAULT);
	KEXPECT_EQ(sys_mprotect(a, PAGE_SIZE, PROT_READ | PROT_WRITE), 0L);
	KEXPECT_EQ(us.mm()->map_count, 1, "equal neighbours should merge again");
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(v, 7ul, "the page lost its data across PROT_NONE");
	KEXPECT_EQ(sys_munmap(a, 2 * PAGE_SIZE), 0L);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), -EFAULT);
	KEXPECT_EQ(us.mm()->map_count, 0);
}

// After a copy made as fork, each side sees only its own writes.
KTEST_LATE(usermm, copied_address_space_is_copy_on_write)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	KEXPECT_EQ(put_user(111UL, UserPtr<unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(put_user(222UL, UserPtr<unsigned long>::from_addr(a + PAGE_SIZE)), 0);

	struct mm_struct *child = dup_mm(current, us.mm());
	KASSERT_TRUE(child, "dup_mm failed");
	KEXPECT_EQ(get_mm_counter(child, MM_ANONPAGES), 2ul);

	UserSpace::enter(child);
	unsigned long v = 0;
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(v, 111ul, "the child does not see the parent's data");
	KEXPECT_EQ(put_user(333UL, UserPtr<unsigned long>::from_addr(a)), 0);

	UserSpace::enter(us.mm());
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(v, 111ul, "the child's write reached the parent");
	KEXPECT_EQ(put_user(444UL, UserPtr<unsigned long>::from_addr(a + PAGE_SIZE)), 0);

	UserSpace::enter(child);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a)), 0);
	KEXPECT_EQ(v, 333ul);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a + PAGE_SIZE)), 0);
	KEXPECT_EQ(v, 222ul, "the parent's write reached the child");
	UserSpace::enter(us.mm());
	mmput(child);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(a + PAGE_SIZE)), 0);
	KEXPECT_EQ(v, 444ul);
}

// brk grows and shrinks the heap; mremap grows in place or moves with the data.
KTEST_LATE(usermm, brk_and_mremap_keep_data)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	struct mm_struct *mm = us.mm();
	mm->start_brk = mm->brk = 0x10000000UL;
	KEXPECT_EQ(sys_brk(0x10003000UL), 0x10003000L);
	KEXPECT_EQ(put_user(9UL, UserPtr<unsigned long>::from_addr(0x10002000UL)), 0);
	KEXPECT_EQ(sys_brk(0x10001000UL), 0x10001000L);
	unsigned long v;
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(0x10002000UL)), -EFAULT);

	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	KEXPECT_EQ(put_user(77UL, UserPtr<unsigned long>::from_addr(a)), 0);
	unsigned long b = do_mremap(a, PAGE_SIZE, 64 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
	KASSERT_FALSE(IS_ERR_VALUE(b), "mremap failed: %ld", (long)b);
	KEXPECT_EQ(get_user(v, UserPtr<const unsigned long>::from_addr(b)), 0);
	KEXPECT_EQ(v, 77ul, "the data did not move with the mapping");
	KEXPECT_EQ(put_user(1UL, UserPtr<unsigned long>::from_addr(b + 63 * PAGE_SIZE)), 0);
}
