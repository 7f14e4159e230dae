/*
 * Address-space calls from user space: mmap, munmap, mprotect, mremap and
 * brk, their error numbers, and what the program sees afterwards; a file
 * truncated while several processes map it.
 */
#include "rt/rt.h"
#include <uapi/kavro/fcntl.h>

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

/*
 * A file mapped shared and private by a parent and the children it forked
 * (each with its own entries for the pages) is cut to one page: every
 * process loses the pages past the end, the private copy of one of them
 * too, and keeps the first page.
 */
enum { TRUNC_CHILDREN = 3 };

struct trunc_child {
	char *shared, *priv;
	int ready, go;
	int what; /* 0: touch the shared page past the end, 1: the private copy */
};

static int truncated_child(void *argp)
{
	struct trunc_child *c = (struct trunc_child *)argp;
	// Own entries for every page before the cut.
	volatile char *sh = c->shared, *pv = c->priv;
	if (sh[0] != 'a' || sh[PAGE] != 'b' || pv[PAGE] != 'b' || pv[2 * PAGE] != 'P')
		return 20;
	char byte = 'r';
	if (sys(__NR_write, c->ready, &byte, 1) != 1 || sys(__NR_read, c->go, &byte, 1) != 1)
		return 21;
	if (sh[0] != 'a')
		return 22; /* the first page must stay */
	// Past the end: SIGBUS ends the child here, surviving is the failure.
	if (c->what == 0)
		return sh[PAGE] == 'b' ? 23 : 24;
	return pv[2 * PAGE] == 'P' ? 25 : 26;
}

static void truncate_while_mapped(void)
{
	const char *path = "/t_memory-truncate";
	long fd = sys(__NR_open, path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0) {
		CHECK(false, "open: %ld", fd);
		return;
	}
	sys(__NR_unlink, path);
	CHECK_RET(sys(__NR_ftruncate, fd, 3 * PAGE), 0);
	char *sh = (char *)rt_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
	char *pv = (char *)rt_mmap(nullptr, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, (int)fd);
	int ready[2], go[2];
	if (is_err(sh) || is_err(pv) || sys(__NR_pipe2, ready, 0) || sys(__NR_pipe2, go, 0)) {
		CHECK(false, "mmap or pipe");
		sys(__NR_close, fd);
		return;
	}
	sh[0] = 'a';
	sh[PAGE] = 'b';
	sh[2 * PAGE] = 'c';
	pv[2 * PAGE] = 'P'; // a private copy of the last page

	long pids[TRUNC_CHILDREN];
	int forked = 0;
	for (int i = 0; i < TRUNC_CHILDREN; i++) {
		struct trunc_child c = {sh, pv, ready[1], go[0], i == TRUNC_CHILDREN - 1};
		long pid = sys(__NR_fork);
		if (pid == 0)
			sys(__NR_exit_group, truncated_child(&c));
		if (pid < 0)
			break;
		pids[forked++] = pid;
	}
	CHECK(forked == TRUNC_CHILDREN, "fork");
	char buf[TRUNC_CHILDREN];
	long got = 0;
	// Every child has touched its pages before the cut.
	while (got < forked) {
		long n = sys(__NR_read, ready[0], buf, (size_t)(forked - got));
		if (n <= 0)
			break;
		got += n;
	}
	CHECK(got == forked, "children ready: %ld of %d", got, forked);
	CHECK(sh[PAGE] == 'b' && pv[2 * PAGE] == 'P', "data before the cut");

	CHECK_RET(sys(__NR_ftruncate, fd, PAGE), 0);
	for (int i = 0; i < forked; i++)
		sys(__NR_write, go[1], "g", 1);
	for (int i = 0; i < forked; i++) {
		int st = 0;
		sys(__NR_wait4, pids[i], &st, 0, 0);
		CHECK(wifsignaled(st) && wtermsig(st) == SIGBUS,
		      "child %d (%s page) after the cut: status %#x", i,
		      i == TRUNC_CHILDREN - 1 ? "private" : "shared", st);
	}
	// In the parent the kernel's reads fault on the pages past the end.
	int pfd[2];
	if (!sys(__NR_pipe2, pfd, 0)) {
		CHECK_RET(sys(__NR_write, pfd[1], sh, 1), 1);
		CHECK_RET(sys(__NR_write, pfd[1], sh + PAGE, 1), -EFAULT);
		CHECK_RET(sys(__NR_write, pfd[1], pv + 2 * PAGE, 1), -EFAULT);
		CHECK_RET(sys(__NR_write, pfd[1], pv + PAGE, 1), -EFAULT);
		sys(__NR_close, pfd[0]);
		sys(__NR_close, pfd[1]);
	}
	CHECK(sh[0] == 'a', "the first page after the cut");
	// Grown again, the file reads zeroes where the old data was.
	CHECK_RET(sys(__NR_ftruncate, fd, 2 * PAGE), 0);
	CHECK(sh[PAGE] == 0, "stale data after truncate and regrow: %d", sh[PAGE]);
	sys(__NR_munmap, sh, 3 * PAGE);
	sys(__NR_munmap, pv, 3 * PAGE);
	const int fds[] = {ready[0], ready[1], go[0], go[1]};
	for (int p : fds)
		sys(__NR_close, p);
	sys(__NR_close, fd);
}

int main(int argc, char **argv, char **envp)
{
	mmap_cases();
	mprotect_cases();
	mremap_cases();
	brk_cases();
	truncate_while_mapped();
	return rt_report();
}
