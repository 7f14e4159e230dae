/*
 * Core dumps: a program killed by SIGSEGV or SIGABRT under an unlimited
 * RLIMIT_CORE leaves an ELF core file (header, a PT_NOTE with the status,
 * registers, process information, signal, auxiliary vector and FPU image
 * of every thread, one PT_LOAD per mapping with its contents and holes)
 * and its wait status carries the core-dumped bit; kernel.core_pattern
 * and core_uses_pid name the file; a limit of 0 or below one page, a
 * non-dumpable process, a directory that does not exist or a pipe pattern
 * leave no file and no bit; the settings refuse values out of range.
 */
#include "rt/rt.h"

#define RLIMIT_CORE 4
#define PR_SET_DUMPABLE 4
#define PT_LOAD 1
#define PT_NOTE 4
#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_SIGINFO 0x53494749
#define AT_PAGESZ 6
#define DIR "/core-test"

static const unsigned long MAGIC_R12 = 0x1122334455667788UL;
static const unsigned long MAGIC_XMM = 0x0badc0ffee0ddf00UL;

struct rlimit_u {
	unsigned long cur, max;
};

struct ehdr {
	unsigned char ident[16];
	uint16_t type, machine;
	uint32_t version;
	uint64_t entry, phoff, shoff;
	uint32_t flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};

struct phdr {
	uint32_t type, flags;
	uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

static long open_(const char *path, int flags, int mode = 0)
{
	return sys(__NR_openat, AT_FDCWD, path, flags, mode);
}

static long put(const char *path, const char *text)
{
	long fd = open_(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys(__NR_write, fd, text, strlen(text));
	sys(__NR_close, fd);
	return n;
}

static long get(const char *path, char *buf, size_t size)
{
	long fd = open_(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = sys(__NR_read, fd, buf, size - 1);
	sys(__NR_close, fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

static unsigned char *core_buf;
static const size_t CORE_BUF = 8 << 20;

// Reads a whole core file; its length, or a negative error.
static long read_core(const char *path)
{
	long fd = open_(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long n = sys(__NR_read, fd, core_buf + total, CORE_BUF - total);
		if (n <= 0)
			break;
		total += n;
	}
	sys(__NR_close, fd);
	return total;
}

static bool exists(const char *path)
{
	long fd = open_(path, O_RDONLY);
	if (fd < 0)
		return false;
	sys(__NR_close, fd);
	return true;
}

/* ---- The parsed file ---- */

struct note_ref {
	const unsigned char *desc;
	uint32_t size;
};

struct core_view {
	const ehdr *eh;
	const phdr *ph;
	long len;
	// The notes in file order, up to a bound.
	struct {
		char name[8];
		uint32_t type;
		note_ref d;
	} notes[32];
	int nnotes;
};

static bool parse_core(core_view *v, long len)
{
	v->len = len;
	v->nnotes = 0;
	if (len < (long)sizeof(ehdr))
		return false;
	v->eh = (const ehdr *)core_buf;
	v->ph = (const phdr *)(core_buf + v->eh->phoff);
	if (v->eh->phoff + (uint64_t)v->eh->phnum * sizeof(phdr) > (uint64_t)len)
		return false;
	const phdr *n = &v->ph[0];
	if (n->type != PT_NOTE || n->offset + n->filesz > (uint64_t)len)
		return false;
	uint64_t off = n->offset, end = n->offset + n->filesz;
	while (off + 12 <= end && v->nnotes < 32) {
		const uint32_t *h = (const uint32_t *)(core_buf + off);
		uint32_t namesz = h[0], descsz = h[1], type = h[2];
		auto &e = v->notes[v->nnotes++];
		memset(e.name, 0, sizeof(e.name));
		memcpy(e.name, core_buf + off + 12, namesz < 8 ? namesz : 7);
		e.type = type;
		uint64_t desc = off + 12 + ((namesz + 3) & ~3u);
		e.d.desc = core_buf + desc;
		e.d.size = descsz;
		off = desc + ((descsz + 3) & ~3u);
	}
	return true;
}

static const note_ref *find_note(const core_view *v, uint32_t type, int nth = 0)
{
	for (int i = 0; i < v->nnotes; i++)
		if (v->notes[i].type == type && nth-- == 0)
			return &v->notes[i].d;
	return nullptr;
}

static int count_notes(const core_view *v, uint32_t type)
{
	int n = 0;
	for (int i = 0; i < v->nnotes; i++)
		n += v->notes[i].type == type;
	return n;
}

static const phdr *find_load(const core_view *v, unsigned long addr)
{
	for (int i = 1; i < v->eh->phnum; i++)
		if (v->ph[i].type == PT_LOAD && v->ph[i].vaddr == addr)
			return &v->ph[i];
	return nullptr;
}

template <typename T> static T at(const note_ref *n, size_t off)
{
	T v;
	memcpy(&v, n->desc + off, sizeof(v));
	return v;
}

/* ---- Children that crash ---- */

static unsigned char *area_a, *area_b;

// Every crashing child drops the parent's read buffer first: it would
// only make its core file large.
static void set_core_limit(unsigned long lim)
{
	sys(__NR_munmap, core_buf, CORE_BUF);
	rlimit_u rl = {lim, ~0UL};
	sys(__NR_setrlimit, RLIMIT_CORE, &rl);
}

static long set_pattern(const char *p)
{
	return put("/proc/sys/kernel/core_pattern", p) == (long)strlen(p) ? 0 : -1;
}

// Writes pages 0 and 2 of area A (page 1 stays untouched), leaves area B
// alone, puts known values in r12 and xmm5 and writes to address 0x10.
static int crash_segv(void *lim)
{
	set_core_limit((unsigned long)lim);
	memset(area_a, 0xa5, 4096);
	memset(area_a + 8192, 0x5a, 4096);
	asm volatile("mov %0, %%r12\n\t"
		     "movq %1, %%xmm5\n\t"
		     "mov $0x10, %%r13\n\t"
		     "movl $1, (%%r13)"
		     :
		     : "r"(MAGIC_R12), "r"(MAGIC_XMM)
		     : "r12", "r13", "xmm5", "memory");
	return 0;
}

static int crash_abort(void *lim)
{
	set_core_limit((unsigned long)lim);
	sys(__NR_kill, sys(__NR_getpid), SIGABRT);
	return 0;
}

static int crash_not_dumpable(void *)
{
	set_core_limit(~0UL);
	sys(__NR_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
	sys(__NR_kill, sys(__NR_getpid), SIGSEGV);
	return 0;
}

static int fork_crash(int (*fn)(void *), void *arg, long *pid_out)
{
	long pid = sys(__NR_fork);
	if (pid == 0)
		sys(__NR_exit_group, fn(arg));
	*pid_out = pid;
	int st = 0;
	sys(__NR_wait4, pid, &st, 0, 0);
	return st;
}

/* ---- Cases ---- */

// SIGSEGV with the default pattern: the file "core" in the current
// directory, its header, notes and areas.
static void segv_dump(void)
{
	CHECK_RET(set_pattern("core"), 0);
	sys(__NR_unlink, "core");
	long pid;
	int st = fork_crash(crash_segv, (void *)~0UL, &pid);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "status %#x", st);
	CHECK(st & 0x80, "no core-dumped bit in %#x", st);

	struct {
		unsigned long dev, ino, nlink;
		unsigned int mode, uid, gid, pad;
		unsigned long rdev;
		long size;
		long rest[12];
	} stb;
	CHECK_RET(sys(__NR_stat, "core", &stb), 0);
	CHECK((stb.mode & 0777) == 0600 && stb.nlink == 1, "mode %o links %lu", stb.mode, stb.nlink);

	long len = read_core("core");
	CHECK(len > 4096 && len == stb.size, "core file length %ld, size %ld", len, stb.size);
	core_view v;
	if (!parse_core(&v, len)) {
		CHECK(false, "core file does not parse (%ld bytes)", len);
		return;
	}
	const ehdr *eh = v.eh;
	CHECK(!memcmp(eh->ident, "\177ELF", 4) && eh->ident[4] == 2 && eh->ident[5] == 1 &&
		      eh->ident[6] == 1,
	      "ident %02x %02x %02x", eh->ident[4], eh->ident[5], eh->ident[6]);
	CHECK(eh->type == 4 && eh->machine == 62 && eh->version == 1 && eh->entry == 0,
	      "type %u machine %u", eh->type, eh->machine);
	CHECK(eh->phoff == 64 && eh->ehsize == 64 && eh->phentsize == 56 && eh->shnum == 0 &&
		      eh->shoff == 0,
	      "phoff %lu phentsize %u shnum %u", (unsigned long)eh->phoff, eh->phentsize, eh->shnum);
	const phdr *note = &v.ph[0];
	CHECK(note->offset == 64 + 56UL * eh->phnum && note->align == 4 && note->vaddr == 0,
	      "PT_NOTE at %lu align %lu", (unsigned long)note->offset, (unsigned long)note->align);

	// Loads: page-aligned, back to back from the first page after the notes.
	uint64_t data = (note->offset + note->filesz + 4095) & ~4095UL;
	bool ordered = true, addr_order = true;
	for (int i = 1; i < eh->phnum; i++) {
		const phdr *p = &v.ph[i];
		ordered &= p->type == PT_LOAD && p->offset == data && p->align == 4096 &&
			   p->filesz <= p->memsz;
		if (i > 1)
			addr_order &= p->vaddr > v.ph[i - 1].vaddr;
		data += p->filesz;
	}
	CHECK(ordered, "PT_LOAD headers are not back to back from the data offset");
	CHECK(addr_order, "PT_LOAD headers are not in address order");
	CHECK((long)data == len, "file length %ld, areas end at %lu", len, (unsigned long)data);

	const phdr *a = find_load(&v, (unsigned long)area_a);
	const phdr *b = find_load(&v, (unsigned long)area_b);
	CHECK(a && a->memsz == 3 * 4096 && a->filesz == 3 * 4096 && a->flags == 6, "area A: %s",
	      a ? "wrong sizes or flags" : "no PT_LOAD");
	if (a && a->filesz == 3 * 4096) {
		const unsigned char *p = core_buf + a->offset;
		bool ok = true;
		for (int i = 0; i < 4096; i++)
			ok &= p[i] == 0xa5 && p[4096 + i] == 0 && p[8192 + i] == 0x5a;
		CHECK(ok, "area A's pages are not written, hole, written");
	}
	CHECK(b && b->memsz == 2 * 4096 && b->filesz == 0 && b->flags == 4, "area B never written: %s",
	      b ? "has contents" : "no PT_LOAD");

	// The notes of the one thread: status, process, signal, auxv, FPU.
	CHECK(v.nnotes >= 5 && v.notes[0].type == NT_PRSTATUS && v.notes[1].type == NT_PRPSINFO &&
		      v.notes[2].type == NT_SIGINFO && v.notes[3].type == NT_AUXV,
	      "note order: %u %u %u %u", v.notes[0].type, v.notes[1].type, v.notes[2].type,
	      v.notes[3].type);
	CHECK(!strcmp(v.notes[0].name, "CORE"), "owner %s", v.notes[0].name);
	const note_ref *prs = find_note(&v, NT_PRSTATUS);
	if (prs && prs->size == 336) {
		CHECK(at<int>(prs, 0) == SIGSEGV && at<short>(prs, 12) == SIGSEGV, "pr_info %d cursig %d",
		      at<int>(prs, 0), at<short>(prs, 12));
		CHECK(at<int>(prs, 32) == pid && at<int>(prs, 36) == sys(__NR_getpid), "pid %d ppid %d",
		      at<int>(prs, 32), at<int>(prs, 36));
		CHECK(at<unsigned long>(prs, 112 + 3 * 8) == MAGIC_R12, "r12 %#lx",
		      at<unsigned long>(prs, 112 + 3 * 8));
		CHECK(at<unsigned long>(prs, 112 + 2 * 8) == 0x10, "r13 %#lx", at<unsigned long>(prs, 112 + 2 * 8));
		CHECK(at<unsigned long>(prs, 112 + 17 * 8) == 0x33, "cs %#lx", at<unsigned long>(prs, 112 + 17 * 8));
		CHECK(at<int>(prs, 328) == 1, "pr_fpvalid %d", at<int>(prs, 328));
	} else {
		CHECK(false, "NT_PRSTATUS %s", prs ? "has the wrong size" : "missing");
	}
	const note_ref *ps = find_note(&v, NT_PRPSINFO);
	CHECK(ps && ps->size == 136 && at<int>(ps, 24) == pid && !strcmp((const char *)ps->desc + 40, "t_coredump"),
	      "NT_PRPSINFO");
	const note_ref *si = find_note(&v, NT_SIGINFO);
	CHECK(si && si->size == 128 && at<int>(si, 0) == SIGSEGV && at<int>(si, 8) == 1 &&
		      at<unsigned long>(si, 16) == 0x10,
	      "NT_SIGINFO: signo %d code %d addr %#lx", si ? at<int>(si, 0) : -1, si ? at<int>(si, 8) : -1,
	      si ? at<unsigned long>(si, 16) : 0);
	const note_ref *aux = find_note(&v, NT_AUXV);
	bool pagesz = false;
	if (aux) {
		for (uint32_t o = 0; o + 16 <= aux->size; o += 16)
			pagesz |= at<unsigned long>(aux, o) == AT_PAGESZ && at<unsigned long>(aux, o + 8) == 4096;
		CHECK(aux->size % 16 == 0 && at<unsigned long>(aux, aux->size - 16) == 0, "auxv not ended");
	}
	CHECK(pagesz, "no AT_PAGESZ 4096 in NT_AUXV");
	const note_ref *fp = find_note(&v, NT_PRFPREG);
	CHECK(fp && fp->size == 512 && at<unsigned long>(fp, 160 + 5 * 16) == MAGIC_XMM, "xmm5 %#lx",
	      fp ? at<unsigned long>(fp, 160 + 5 * 16) : 0);
	CHECK_RET(sys(__NR_unlink, "core"), 0);
}

// SIGABRT with a pattern of specifiers; core_uses_pid appends the pid only
// when the pattern has none.
static void pattern_names(void)
{
	char name[128], want[128];
	CHECK_RET(set_pattern(DIR "/c.%e.%p.%s.%%.%z%"), 0);
	CHECK(get("/proc/sys/kernel/core_pattern", name, sizeof(name)) > 0 &&
		      !strcmp(name, DIR "/c.%e.%p.%s.%%.%z%\n"),
	      "pattern reads back as %s", name);
	long pid;
	int st = fork_crash(crash_abort, (void *)~0UL, &pid);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGABRT && (st & 0x80), "status %#x", st);
	snprintf(want, sizeof(want), DIR "/c.t_coredump.%ld.6.%%.", pid);
	long len = read_core(want);
	core_view v;
	if (len > 0 && parse_core(&v, len)) {
		const note_ref *prs = find_note(&v, NT_PRSTATUS);
		CHECK(prs && at<short>(prs, 12) == SIGABRT, "cursig");
		const note_ref *si = find_note(&v, NT_SIGINFO);
		// Sent by kill: SI_USER with the sender's pid.
		CHECK(si && at<int>(si, 8) == 0 && at<int>(si, 16) == pid, "kill siginfo");
	} else {
		CHECK(false, "no core file %s (%ld)", want, len);
	}
	sys(__NR_unlink, want);

	CHECK_RET(put("/proc/sys/kernel/core_uses_pid", "1"), 1);
	CHECK_RET(set_pattern(DIR "/plain"), 0);
	st = fork_crash(crash_abort, (void *)~0UL, &pid);
	snprintf(want, sizeof(want), DIR "/plain.%ld", pid);
	CHECK(exists(want) && (st & 0x80), "core_uses_pid: no %s (status %#x)", want, st);
	sys(__NR_unlink, want);
	CHECK_RET(set_pattern(DIR "/p.%p"), 0);
	st = fork_crash(crash_abort, (void *)~0UL, &pid);
	snprintf(want, sizeof(want), DIR "/p.%ld", pid);
	CHECK(exists(want), "pid named twice or not at all: no %s", want);
	sys(__NR_unlink, want);
	CHECK_RET(put("/proc/sys/kernel/core_uses_pid", "0"), 1);
}

// No file and no core-dumped bit, the process still dies of its signal.
static void no_dump(void)
{
	static const struct {
		const char *why;
		const char *pattern;
		int (*fn)(void *);
		unsigned long limit;
	} cases[] = {
		{"RLIMIT_CORE 0", DIR "/none", crash_abort, 0},
		{"RLIMIT_CORE below one page", DIR "/none", crash_abort, 4095},
		{"not dumpable", DIR "/none", crash_not_dumpable, ~0UL},
		{"missing directory", DIR "/missing/none", crash_abort, ~0UL},
		{"pipe pattern, no helper", "|/bin/true", crash_abort, ~0UL},
	};
	for (const auto &c : cases) {
		CHECK(set_pattern(c.pattern) == 0, "%s: pattern", c.why);
		long pid;
		int st = fork_crash(c.fn, (void *)c.limit, &pid);
		int sig = c.fn == crash_not_dumpable ? SIGSEGV : SIGABRT;
		CHECK(wifsignaled(st) && wtermsig(st) == sig && !(st & 0x80), "%s: status %#x", c.why, st);
		CHECK(!exists(DIR "/none"), "%s: a core file was written", c.why);
		sys(__NR_unlink, DIR "/none");
	}
}

static char stacks[2][16384] __attribute__((aligned(16)));
static int ctids[2];
static volatile int started;

static int parked(void *)
{
	__atomic_fetch_add(&started, 1, __ATOMIC_SEQ_CST);
	for (;;)
		sys(__NR_pause);
	return 0;
}

// Two threads wait in pause; the main thread crashes: each thread gets a
// status note (the dumper's first) with its own thread id and FPU image.
static int crash_threads(void *)
{
	set_core_limit(~0UL);
	for (int i = 0; i < 2; i++)
		rt_clone(CLONE_THREAD_FLAGS & ~CLONE_SETTLS, stacks[i] + sizeof(stacks[i]), &ctids[i],
			 &ctids[i], 0, parked, nullptr);
	while (__atomic_load_n(&started, __ATOMIC_SEQ_CST) < 2)
		sys(__NR_sched_yield);
	asm volatile("movl $1, 0x10" ::: "memory");
	return 0;
}

static void threads_dump(void)
{
	CHECK_RET(set_pattern(DIR "/threads"), 0);
	long pid;
	int st = fork_crash(crash_threads, nullptr, &pid);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV && (st & 0x80), "status %#x", st);
	long len = read_core(DIR "/threads");
	core_view v;
	if (!(len > 0 && parse_core(&v, len))) {
		CHECK(false, "no core file of the threaded process (%ld)", len);
		return;
	}
	CHECK(count_notes(&v, NT_PRSTATUS) == 3 && count_notes(&v, NT_PRFPREG) == 3 &&
		      count_notes(&v, NT_PRPSINFO) == 1,
	      "%d status notes, %d FPU notes", count_notes(&v, NT_PRSTATUS), count_notes(&v, NT_PRFPREG));
	const note_ref *p0 = find_note(&v, NT_PRSTATUS, 0);
	const note_ref *p1 = find_note(&v, NT_PRSTATUS, 1);
	const note_ref *p2 = find_note(&v, NT_PRSTATUS, 2);
	if (p0 && p1 && p2) {
		int t0 = at<int>(p0, 32), t1 = at<int>(p1, 32), t2 = at<int>(p2, 32);
		CHECK(t0 == pid && t1 != pid && t2 != pid && t1 != t2 && t1 > 0 && t2 > 0,
		      "thread ids %d %d %d for pid %ld", t0, t1, t2, pid);
		// The parked threads were killed, not the cause of the dump.
		CHECK(at<short>(p1, 12) == SIGSEGV && at<short>(p2, 12) == SIGSEGV, "cursig of the others");
	}
	sys(__NR_unlink, DIR "/threads");
}

// With core_sort_vma the areas come smallest first.
static void sorted_areas(void)
{
	CHECK_RET(put("/proc/sys/kernel/core_sort_vma", "1"), 1);
	CHECK_RET(set_pattern(DIR "/sorted"), 0);
	long pid;
	int st = fork_crash(crash_segv, (void *)~0UL, &pid);
	CHECK(st & 0x80, "status %#x", st);
	long len = read_core(DIR "/sorted");
	core_view v;
	if (len > 0 && parse_core(&v, len)) {
		bool sorted = true;
		for (int i = 2; i < v.eh->phnum; i++)
			sorted &= v.ph[i].filesz >= v.ph[i - 1].filesz;
		CHECK(sorted, "areas not in ascending size order");
	} else {
		CHECK(false, "no sorted core file");
	}
	sys(__NR_unlink, DIR "/sorted");
	CHECK_RET(put("/proc/sys/kernel/core_sort_vma", "0"), 1);
}

// The settings: defaults and bounds.
static void settings(void)
{
	char buf[64];
	CHECK(get("/proc/sys/kernel/core_file_note_size_limit", buf, sizeof(buf)) > 0 &&
		      !strcmp(buf, "4194304\n"),
	      "note size limit %s", buf);
	CHECK(get("/proc/sys/kernel/core_pipe_limit", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"),
	      "pipe limit %s", buf);
	CHECK_RET(put("/proc/sys/kernel/core_file_note_size_limit", "4194303"), -EINVAL);
	CHECK_RET(put("/proc/sys/kernel/core_file_note_size_limit", "16777217"), -EINVAL);
	CHECK_RET(put("/proc/sys/kernel/core_file_note_size_limit", "16777216"), 8);
	CHECK_RET(put("/proc/sys/kernel/core_file_note_size_limit", "4194304"), 7);
	CHECK_RET(put("/proc/sys/kernel/core_sort_vma", "2"), -EINVAL);
	CHECK_RET(put("/proc/sys/fs/suid_dumpable", "3"), -EINVAL);
	CHECK_RET(put("/proc/sys/fs/suid_dumpable", "-1"), -EINVAL);
	// A relative pattern with set-uid dumps enabled is warned about.
	CHECK_RET(set_pattern("core"), 0);
	CHECK_RET(put("/proc/sys/fs/suid_dumpable", "2"), 1);
	CHECK_RET(put("/proc/sys/fs/suid_dumpable", "0"), 1);
}

int main(int argc, char **argv, char **envp)
{
	core_buf = (unsigned char *)rt_mmap(nullptr, CORE_BUF, PROT_READ | PROT_WRITE,
					    MAP_PRIVATE | MAP_ANONYMOUS);
	// Area A (read-write) gets unmapped pages on both sides and area B is
	// read-only, so neither merges with a neighbour.
	unsigned char *base = (unsigned char *)rt_mmap(nullptr, 5 * 4096, PROT_READ | PROT_WRITE,
						       MAP_PRIVATE | MAP_ANONYMOUS);
	area_b = (unsigned char *)rt_mmap(nullptr, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	if (is_err(core_buf) || is_err(base) || is_err(area_b)) {
		CHECK(false, "mmap");
		return rt_report();
	}
	sys(__NR_munmap, base, 4096);
	sys(__NR_munmap, base + 4 * 4096, 4096);
	area_a = base + 4096;
	sys(__NR_mkdir, "/proc", 0555);
	long r = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(r == 0 || r == -EBUSY, "mount proc: %ld", r);
	sys(__NR_mkdir, DIR, 0755);
	CHECK_RET(sys(__NR_chdir, DIR), 0);
	char old_pattern[160] = "core\n";
	get("/proc/sys/kernel/core_pattern", old_pattern, sizeof(old_pattern));

	settings();
	segv_dump();
	pattern_names();
	no_dump();
	threads_dump();
	sorted_areas();

	size_t n = strlen(old_pattern);
	if (n && old_pattern[n - 1] == '\n')
		old_pattern[n - 1] = 0;
	put("/proc/sys/kernel/core_pattern", old_pattern);
	sys(__NR_chdir, "/");
	return rt_report();
}
