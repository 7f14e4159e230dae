/*
 * Address-space calls from user space: mmap, munmap, mprotect, mremap and
 * brk, their error numbers, and what the program sees afterwards.
 */
#include "rt/rt.h"

static const unsigned long PAGE = 4096;

static void mmap_cases(void)
{
	struct {
		void *addr;
		size_t len;
		int prot, flags, fd;
		long off;
		long want;
		const char *what;
	} cases[] = {
		{nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, -EINVAL, "zero length"},
		{nullptr, PAGE, PROT_READ, MAP_ANONYMOUS, -1, 0, -EINVAL, "neither private nor shared"},
		{(void *)0x10001, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0, -EINVAL,
		 "unaligned fixed address"},
		{nullptr, PAGE, PROT_READ, MAP_PRIVATE, 999, 0, -EBADF, "bad descriptor"},
		{nullptr, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 123, -EINVAL, "unaligned offset"},
		{nullptr, (size_t)-PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, -ENOMEM, "huge length"},
		{(void *)0x800000000000UL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0,
		 -ENOMEM, "fixed above the user space"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = sys(__NR_mmap, cases[i].addr, cases[i].len, cases[i].prot, cases[i].flags, cases[i].fd,
			     cases[i].off);
		CHECK(r == cases[i].want, "%s: got %ld, want %ld", cases[i].what, r, cases[i].want);
	}

	char *p = (char *)rt_mmap(nullptr, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(!is_err(p) && ((unsigned long)p & (PAGE - 1)) == 0, "mmap %p", p);
	if (is_err(p))
		return;
	// Anonymous memory starts zeroed.
	bool zero = true;
	for (unsigned long i = 0; i < 4 * PAGE; i += 512)
		zero &= p[i] == 0;
	CHECK(zero, "fresh anonymous memory is not zero");
	p[0] = 1;
	p[3 * PAGE] = 2;

	// MAP_FIXED_NOREPLACE over an existing mapping fails with EEXIST.
	long r = sys(__NR_mmap, p, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
	CHECK(r == -EEXIST, "MAP_FIXED_NOREPLACE over a mapping: %ld", r);
	// MAP_FIXED replaces it with fresh zero pages.
	r = sys(__NR_mmap, p + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(r == (long)(p + PAGE), "MAP_FIXED: %ld", r);

	// munmap: alignment and length rules; a hole in the middle.
	CHECK_RET(sys(__NR_munmap, p + 1, PAGE), -EINVAL);
	CHECK_RET(sys(__NR_munmap, p, 0), -EINVAL);
	CHECK_RET(sys(__NR_munmap, p + PAGE, PAGE), 0);
	CHECK(p[0] == 1 && p[3 * PAGE] == 2, "munmap of the middle page damaged its neighbours");
	CHECK_RET(sys(__NR_munmap, p + PAGE, PAGE), 0); // nothing there: not an error
	CHECK_RET(sys(__NR_munmap, p, 4 * PAGE), 0);
}

static void mprotect_cases(void)
{
	// Three pages with the last one unmapped again: a hole right after the
	// mapping, whatever the address space placed above it.
	char *p = (char *)rt_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	if (is_err(p)) {
		CHECK(false, "mmap");
		return;
	}
	CHECK_RET(sys(__NR_munmap, p + 2 * PAGE, PAGE), 0);
	CHECK_RET(sys(__NR_mprotect, p + 1, PAGE, PROT_READ), -EINVAL);
	CHECK_RET(sys(__NR_mprotect, p, PAGE, 0x1000), -EINVAL);
	CHECK_RET(sys(__NR_mprotect, p, PAGE, PROT_READ), 0);
	CHECK_RET(sys(__NR_mprotect, p, 3 * PAGE, PROT_READ), -ENOMEM); // runs past the mapping
	sys(__NR_munmap, p, 2 * PAGE);
	CHECK_RET(sys(__NR_mprotect, p, PAGE, PROT_READ), -ENOMEM);
}

static void mremap_cases(void)
{
	char *p = (char *)rt_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	if (is_err(p)) {
		CHECK(false, "mmap");
		return;
	}
	p[0] = 'x';
	p[PAGE] = 'y';
	CHECK_RET(sys(__NR_mremap, p + 1, PAGE, PAGE, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_mremap, p, PAGE, 0, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_mremap, p, PAGE, PAGE, 8, 0), -EINVAL);
	CHECK_RET(sys(__NR_mremap, p, 2 * PAGE, 2 * PAGE, MREMAP_FIXED, p), -EINVAL);
	// Shrinking in place.
	CHECK_RET(sys(__NR_mremap, p, 2 * PAGE, PAGE, 0, 0), (long)p);
	// Growing, moved if it must be: the contents come along.
	long q = sys(__NR_mremap, p, PAGE, 16 * PAGE, MREMAP_MAYMOVE, 0);
	CHECK(q > 0 && ((char *)q)[0] == 'x', "mremap grow: %ld", q);
	if (q > 0) {
		((char *)q)[15 * PAGE] = 'z';
		sys(__NR_munmap, q, 16 * PAGE);
	}
}

static void brk_cases(void)
{
	unsigned long cur = sys(__NR_brk, 0);
	CHECK(cur > 0, "brk(0) %#lx", cur);
	unsigned long want = cur + 5 * PAGE + 100;
	unsigned long got = sys(__NR_brk, want);
	CHECK(got == want, "brk grow: %#lx, want %#lx", got, want);
	char *heap = (char *)cur;
	heap[0] = 1;
	heap[5 * PAGE + 99] = 2;
	// Shrinking drops the pages: growing again brings zeroes.
	CHECK((unsigned long)sys(__NR_brk, cur) == cur, "brk shrink");
	CHECK((unsigned long)sys(__NR_brk, want) == want, "brk regrow");
	CHECK(heap[5 * PAGE + 99] == 0, "stale heap data after shrink and regrow");
	// A request into nowhere is refused by returning the old break.
	CHECK((unsigned long)sys(__NR_brk, 0x7fffffffffffUL) == want, "brk to the top moved the break");
	sys(__NR_brk, cur);
}

int main(int argc, char **argv, char **envp)
{
	mmap_cases();
	mprotect_cases();
	mremap_cases();
	brk_cases();
	return rt_report();
}
