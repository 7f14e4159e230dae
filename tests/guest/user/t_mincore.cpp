/*
 * mincore: one byte per page of a range, 1 where the page is resident;
 * the errors for a misaligned start, a range outside user space, a hole
 * and a bad vector; a range longer than one pass; a file's pages counted
 * by the page cache.
 */
#include "rt/rt.h"

#define PAGE 4096UL

static long mincore(unsigned long start, unsigned long len, unsigned char *vec)
{
	return sys(__NR_mincore, start, len, vec);
}

static unsigned long map(unsigned long len, int prot, int flags, long fd = -1)
{
	return (unsigned long)sys(__NR_mmap, 0, len, prot, flags, fd, 0);
}

static unsigned char vec[6000];

int main(int, char **, char **)
{
	unsigned long a = map(4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(a < (1UL << 47), "mmap: %ld", (long)a);

	// Only the written pages are resident; a read maps the zero page,
	// which counts as resident too.
	((volatile char *)a)[0] = 1;
	((volatile char *)a)[2 * PAGE] = 1;
	memset(vec, 0xff, 8);
	CHECK_RET(mincore(a, 4 * PAGE, vec), 0);
	CHECK(vec[0] == 1 && vec[1] == 0 && vec[2] == 1 && vec[3] == 0 && vec[4] == 0xff,
	      "residency %d %d %d %d %d", vec[0], vec[1], vec[2], vec[3], vec[4]);
	(void)((volatile char *)a)[3 * PAGE];
	CHECK_RET(mincore(a + 3 * PAGE, 1, vec), 0);
	CHECK(vec[0] == 1, "a page read through the zero page: %d", vec[0]);

	// Errors.
	CHECK_RET(mincore(a, 0, vec), 0);
	CHECK_RET(mincore(a + 1, PAGE, vec), -EINVAL);
	CHECK_RET(mincore(a, PAGE, (unsigned char *)8), -EFAULT);
	CHECK_RET(mincore(a, PAGE, (unsigned char *)0xffff800000000000UL), -EFAULT);
	CHECK_RET(mincore(0x7ffffffff000UL, 2 * PAGE, vec), -ENOMEM);
	CHECK_RET(mincore(a, ~0UL - PAGE, vec), -ENOMEM);

	// A hole: the pages before it are reported, then -ENOMEM.
	CHECK_RET(sys(__NR_munmap, a + PAGE, PAGE), 0);
	memset(vec, 0xff, 8);
	CHECK_RET(mincore(a, 4 * PAGE, vec), -ENOMEM);
	CHECK(vec[0] == 1 && vec[1] == 0xff, "before the hole %d, at it %d", vec[0], vec[1]);
	sys(__NR_munmap, a, 4 * PAGE);

	// More pages than one pass takes.
	unsigned long n = 5000;
	unsigned long big = map(n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	CHECK(big < (1UL << 47), "mmap: %ld", (long)big);
	((volatile char *)big)[(n - 1) * PAGE] = 1;
	((volatile char *)big)[4096 * PAGE] = 1;
	memset(vec, 0xff, sizeof(vec));
	CHECK_RET(mincore(big, n * PAGE, vec), 0);
	int ones = 0;
	for (unsigned long i = 0; i < n; i++)
		ones += vec[i];
	CHECK(ones == 2 && vec[n - 1] == 1 && vec[4096] == 1 && vec[n] == 0xff, "%d resident of %lu", ones, n);
	sys(__NR_munmap, big, n * PAGE);

	// A file's pages are resident when the page cache holds them, mapped
	// by this process or not: this program's own file, which was read
	// to start it.
	long fd = sys(__NR_open, "/tests/t_mincore", O_RDONLY, 0);
	CHECK(fd >= 0, "open: %ld", fd);
	unsigned long f = map(PAGE, PROT_READ, MAP_PRIVATE, fd);
	CHECK(f < (1UL << 47), "mmap of the file: %ld", (long)f);
	vec[0] = 0xff;
	CHECK_RET(mincore(f, PAGE, vec), 0);
	CHECK(vec[0] == 1, "the program's first page: %d", vec[0]);
	sys(__NR_munmap, f, PAGE);
	sys(__NR_close, fd);
	return rt_report();
}
