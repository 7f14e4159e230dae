// In-kernel tests of the no-fault accesses: which addresses a kernel read
// may start at, unit copies that stop at the first unmapped byte with the
// units before it stored, writes refused by read-only data, and the
// kernel-string copy's counts and terminators.
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <asm/fixmap.h>
#include <asm/page.h>

namespace {

// Read-only after boot: the write test's target.
const unsigned long nofault_ro_word = 0x5eed;

// One mapped page with the unmapped guard page of its area right after it.
struct edge_page {
	char *page = static_cast<char *>(vmalloc(PAGE_SIZE));
	~edge_page() { vfree(page); }
	char *end() const { return page + PAGE_SIZE; }
};

} // namespace

KTEST(maccess, kernel_reads_start_only_at_canonical_kernel_addresses)
{
	struct {
		unsigned long addr;
		bool allowed;
	} cases[] = {
		{0, false},
		{0x1000, false},
		{TASK_SIZE_MAX - 1, false},
		{TASK_SIZE_MAX, false},                    // the guard page above user space
		{TASK_SIZE_MAX + PAGE_SIZE - 1, false},
		{0x0000800000000000UL, false},             // non-canonical
		{0xdead000000000000UL, false},
		{VSYSCALL_ADDR, false},
		{VSYSCALL_ADDR + 0xfff, false},
		{VSYSCALL_ADDR + 0x1000, true},
		{0xffff800000000000UL, true},
		{(unsigned long)&nofault_ro_word, true},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(copy_from_kernel_nofault_allowed((const void *)c.addr, 8), c.allowed,
			   "address %lx", c.addr);
}

KTEST(maccess, unit_copies_stop_at_the_first_faulting_unit)
{
	edge_page e;
	KASSERT_TRUE(e.page);
	for (int i = 0; i < 16; i++)
		e.end()[-16 + i] = (char)('a' + i);

	// 15 bytes are copied as units of 8, 4, 2 and 1.
	char dst[16];
	memset(dst, '.', sizeof(dst));
	KEXPECT_EQ(copy_from_kernel_nofault(dst, e.end() - 15, 15), 0L);
	KEXPECT_EQ(memcmp(dst, "bcdefghijklmnop.", 16), 0, "got %.16s", dst);

	// 10 bytes before the guard page: the 8-byte unit lands, the 4-byte
	// unit straddles the edge and faults, and nothing of it is stored.
	memset(dst, '.', sizeof(dst));
	KEXPECT_EQ(copy_from_kernel_nofault(dst, e.end() - 10, 15), -EFAULT);
	KEXPECT_EQ(memcmp(dst, "ghijklmn........", 16), 0, "got %.16s", dst);

	// The same for writes into the page.
	KEXPECT_EQ(copy_to_kernel_nofault(e.end() - 10, "0123456789ABCDE", 15), -EFAULT);
	KEXPECT_EQ(memcmp(e.end() - 10, "01234567op", 10), 0, "got %.10s", e.end() - 10);
	KEXPECT_EQ(copy_to_kernel_nofault(e.end() - 15, "0123456789ABCDE", 15), 0L);
	KEXPECT_EQ(memcmp(e.end() - 15, "0123456789ABCDE", 15), 0);

	// Wholly unmapped, and refused before any read.
	KEXPECT_EQ(copy_from_kernel_nofault(dst, e.end(), 1), -EFAULT);
	KEXPECT_EQ(copy_to_kernel_nofault(e.end() + 3, dst, 2), -EFAULT);
	KEXPECT_EQ(copy_from_kernel_nofault(dst, (const void *)0x1000, 8), -ERANGE);
	KEXPECT_EQ(copy_from_kernel_nofault(dst, e.page, 0), 0L);
}

KTEST_LATE(maccess, writes_to_read_only_data_fail_without_changing_it)
{
	unsigned long v = 0xbad;
	KEXPECT_EQ(copy_to_kernel_nofault((void *)&nofault_ro_word, &v, sizeof(v)), -EFAULT);
	KEXPECT_EQ(*(const volatile unsigned long *)&nofault_ro_word, 0x5eedUL);
	KEXPECT_EQ(copy_from_kernel_nofault(&v, &nofault_ro_word, sizeof(v)), 0L);
	KEXPECT_EQ(v, 0x5eedUL);
}

KTEST(maccess, kernel_string_copy_counts_and_terminates)
{
	char dst[8];
	struct {
		const char *src;
		long count;
		long ret;
		const char *want;
	} cases[] = {
		{"abcdef", 4, 4, "abc"}, // cut: count - 1 characters and a NUL
		{"ab", 4, 3, "ab"},      // length + 1 when the NUL came
		{"", 4, 1, ""},
		{"abc", 1, 1, ""},
	};
	for (const auto &c : cases) {
		memset(dst, 'x', sizeof(dst));
		KEXPECT_EQ(strncpy_from_kernel_nofault(dst, c.src, c.count), c.ret, "\"%s\" count %ld",
			   c.src, c.count);
		KEXPECT_EQ(strcmp(dst, c.want), 0, "\"%s\" count %ld gave \"%s\"", c.src, c.count, dst);
		KEXPECT_EQ(dst[c.count], 'x', "\"%s\": a byte past count was written", c.src);
	}

	memset(dst, 'x', sizeof(dst));
	KEXPECT_EQ(strncpy_from_kernel_nofault(dst, "abc", 0), 0L);
	KEXPECT_EQ(strncpy_from_kernel_nofault(dst, "abc", -1), 0L);
	KEXPECT_EQ(strncpy_from_kernel_nofault(dst, (const void *)0x1000, 4), -ERANGE);
	KEXPECT_EQ(dst[0], 'x', "nothing is written for these");

	// A string that runs into the guard page: NUL where the faulting byte went.
	edge_page e;
	KASSERT_TRUE(e.page);
	memcpy(e.end() - 3, "xyz", 3);
	memset(dst, '.', sizeof(dst));
	KEXPECT_EQ(strncpy_from_kernel_nofault(dst, e.end() - 3, 8), -EFAULT);
	KEXPECT_EQ(memcmp(dst, "xyz\0....", 8), 0);
}
