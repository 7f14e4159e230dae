/*
 * The vDSO and the legacy vsyscall page as a program sees them: the image
 * found through the auxiliary vector and its symbols looked up the way a C
 * library does (dynamic table, hash table, version definitions), its
 * functions compared with the system calls, its mappings in
 * /proc/self/maps, and calls into the vsyscall page under the mode the
 * command line chose. A boot with "clocksource=acpi_pm" checks that the
 * functions fall back to the system calls when user mode cannot read the
 * counter.
 */
#include "rt/rt.h"

#include <kavro/vdso_datapage.h>

#define AT_SYSINFO_EHDR 33
#define PT_LOAD 1
#define PT_DYNAMIC 2
#define DT_NULL 0
#define DT_HASH 4
#define DT_STRTAB 5
#define DT_SYMTAB 6
#define DT_SONAME 14
#define DT_VERSYM 0x6ffffff0
#define DT_VERDEF 0x6ffffffc

struct Ehdr {
	unsigned char ident[16];
	uint16_t type, machine;
	uint32_t version;
	uint64_t entry, phoff, shoff;
	uint32_t flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
	uint32_t type, flags;
	uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct Dyn {
	int64_t tag;
	uint64_t val;
};
struct Sym {
	uint32_t name;
	unsigned char info, other;
	uint16_t shndx;
	uint64_t value, size;
};
struct Verdef {
	uint16_t version, flags, ndx, cnt;
	uint32_t hash, aux, next;
};
struct Verdaux {
	uint32_t name, next;
};

struct kts {
	int64_t sec, nsec;
};
struct ktv {
	long sec, usec;
};
struct ktz {
	int minuteswest, dsttime;
};

typedef int (*gettime_fn)(int, kts *);
typedef int (*gettimeofday_fn)(ktv *, ktz *);
typedef long (*time_fn)(long *);
typedef int (*getcpu_fn)(unsigned *, unsigned *, void *);

static unsigned long vdso_base;
static const char *dynstr;
static const Sym *dynsym;
static const uint16_t *versym;
static const Verdef *verdef;
static uint32_t nsyms;
static const char *soname;

static void parse_vdso(char **envp)
{
	char **p = envp;
	while (*p)
		p++;
	for (unsigned long *aux = (unsigned long *)(p + 1); aux[0]; aux += 2)
		if (aux[0] == AT_SYSINFO_EHDR)
			vdso_base = aux[1];
	if (!vdso_base)
		return;
	auto *eh = (const Ehdr *)vdso_base;
	CHECK(!memcmp(eh->ident, "\177ELF\2\1", 6) && eh->type == 3 && eh->machine == 62,
	      "the vDSO is not a 64-bit x86-64 shared object");
	auto *ph = (const Phdr *)(vdso_base + eh->phoff);
	const Dyn *dyn = nullptr;
	int loads = 0;
	for (int i = 0; i < eh->phnum; i++) {
		if (ph[i].type == PT_LOAD) {
			loads++;
			CHECK(ph[i].vaddr == 0 && ph[i].offset == 0, "load segment at %#lx", (unsigned long)ph[i].vaddr);
		}
		if (ph[i].type == PT_DYNAMIC)
			dyn = (const Dyn *)(vdso_base + ph[i].vaddr);
	}
	CHECK(loads == 1, "%d load segments", loads);
	CHECK(dyn, "no dynamic segment");
	if (!dyn)
		return;
	uint64_t soname_off = 0;
	for (; dyn->tag != DT_NULL; dyn++) {
		// Linked at address 0: every address in the table is an offset.
		unsigned long a = vdso_base + dyn->val;
		switch (dyn->tag) {
		case DT_STRTAB: dynstr = (const char *)a; break;
		case DT_SYMTAB: dynsym = (const Sym *)a; break;
		case DT_HASH: nsyms = ((const uint32_t *)a)[1]; break; /* nchain */
		case DT_VERSYM: versym = (const uint16_t *)a; break;
		case DT_VERDEF: verdef = (const Verdef *)a; break;
		case DT_SONAME: soname_off = dyn->val; break;
		}
	}
	if (dynstr)
		soname = dynstr + soname_off;
}

// The version name a symbol's version index stands for.
static const char *version_of(uint32_t idx)
{
	if (!versym || !verdef)
		return "";
	uint16_t v = versym[idx] & 0x7fff;
	for (const Verdef *d = verdef;; d = (const Verdef *)((const char *)d + d->next)) {
		if (d->ndx == v)
			return dynstr + ((const Verdaux *)((const char *)d + d->aux))->name;
		if (!d->next)
			return "";
	}
}

static void *vdso_sym(const char *name)
{
	if (!dynsym || !dynstr)
		return nullptr;
	for (uint32_t i = 1; i < nsyms; i++) {
		const Sym *s = &dynsym[i];
		if (s->shndx == 0 || strcmp(dynstr + s->name, name))
			continue;
		if (strcmp(version_of(i), "KAVRO_2.6")) {
			printf("  %s has version %s\n", name, version_of(i));
			return nullptr;
		}
		return (void *)(vdso_base + s->value);
	}
	return nullptr;
}

static int64_t ns_of(const kts &t)
{
	return t.sec * 1000000000LL + t.nsec;
}

// Reads a whole small file into buf; returns its length or an error.
static long read_file(const char *path, char *buf, long size)
{
	long fd = sys(__NR_openat, AT_FDCWD, path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0, r;
	while (n < size - 1 && (r = sys(__NR_read, fd, buf + n, size - 1 - n)) > 0)
		n += r;
	buf[n] = 0;
	sys(__NR_close, fd);
	return n;
}

static char cmdline[2048];
static bool cmdline_has(const char *word)
{
	size_t n = strlen(word);
	for (const char *p = cmdline; *p; p++)
		if ((p == cmdline || p[-1] == ' ') && !strncmp(p, word, n) &&
		    (p[n] == ' ' || p[n] == 0 || p[n] == '\n'))
			return true;
	return false;
}

// The vvar page sits 16 KiB below the code; its first record's mode says
// whether user mode reads the counter (1) or every call falls back (0).
static int vvar_clock_mode(void)
{
	auto *page = (const volatile vdso_data_page *)(vdso_base - 4 * 4096);
	return page->data[0].clock_mode;
}

static void image_and_maps(void)
{
	CHECK(vdso_base, "no AT_SYSINFO_EHDR in the auxiliary vector");
	if (!vdso_base)
		return;
	CHECK(soname && !strcmp(soname, "kavro-vdso.so.1"), "soname %s", soname ? soname : "(none)");
	// One vDSO per address space.
	CHECK_RET(sys(__NR_arch_prctl, 0x2003, 0), -EEXIST);

	// Without per-process /proc files the layout shows only in the data
	// page being readable 16 KiB below the code (see fallback()).
	static char maps[8192];
	long n = read_file("/proc/self/maps", maps, sizeof(maps));
	if (n == -ENOENT) {
		printf("  no /proc/self/maps: mapping layout not checked\n");
		return;
	}
	CHECK(n > 0, "cannot read /proc/self/maps: %ld", n);
	unsigned long vvar_lo = 0, vvar_hi = 0, vdso_lo = 0, vdso_hi = 0;
	for (char *line = maps; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char save = *end;
		*end = 0;
		unsigned long lo = 0, hi = 0;
		const char *p = line;
		for (; *p != '-'; p++)
			lo = lo * 16 + (*p <= '9' ? *p - '0' : *p - 'a' + 10);
		for (p++; *p != ' '; p++)
			hi = hi * 16 + (*p <= '9' ? *p - '0' : *p - 'a' + 10);
		size_t len = strlen(line);
		if (len > 6 && !strcmp(line + len - 6, "[vvar]"))
			vvar_lo = lo, vvar_hi = hi;
		if (len > 6 && !strcmp(line + len - 6, "[vdso]")) {
			vdso_lo = lo, vdso_hi = hi;
			CHECK(!strncmp(p + 1, "r-xp", 4), "[vdso] rights %.4s", p + 1);
		}
		*end = save;
		line = *end ? end + 1 : end;
	}
	CHECK(vdso_lo == vdso_base && vdso_hi - vdso_lo == 8192, "[vdso] %#lx-%#lx, image at %#lx", vdso_lo,
	      vdso_hi, vdso_base);
	CHECK(vvar_hi == vdso_lo && vvar_hi - vvar_lo == 16384, "[vvar] %#lx-%#lx", vvar_lo, vvar_hi);
}

static void clocks(void)
{
	auto gettime = (gettime_fn)vdso_sym("__vdso_clock_gettime");
	auto getres = (gettime_fn)vdso_sym("__vdso_clock_getres");
	CHECK(gettime && getres, "clock_gettime or clock_getres not exported");
	CHECK(vdso_sym("clock_gettime") == (void *)gettime, "the alias clock_gettime differs");
	if (!gettime || !getres)
		return;

	// Each clock read between two system-call readings lies between them;
	// the coarse ones lag by up to a tick (4 ms at 250 Hz).
	static const struct {
		int id;
		int64_t slack;
	} cases[] = {{0, 0}, {1, 0}, {4, 0}, {7, 0}, {11, 0}, {5, 8000000}, {6, 8000000}};
	for (auto &c : cases) {
		kts before, mid, after;
		CHECK_RET(sys(__NR_clock_gettime, c.id, &before), 0);
		CHECK_RET(gettime(c.id, &mid), 0);
		CHECK_RET(sys(__NR_clock_gettime, c.id, &after), 0);
		CHECK(mid.nsec >= 0 && mid.nsec < 1000000000, "clock %d: nsec %ld", c.id, (long)mid.nsec);
		CHECK(ns_of(mid) >= ns_of(before) - c.slack && ns_of(mid) <= ns_of(after),
		      "clock %d: %ld.%09ld not within %ld.%09ld .. %ld.%09ld", c.id, (long)mid.sec,
		      (long)mid.nsec, (long)before.sec, (long)before.nsec, (long)after.sec, (long)after.nsec);

		kts r1 = {-1, -1}, r2 = {-2, -2};
		CHECK_RET(getres(c.id, &r1), 0);
		CHECK_RET(sys(__NR_clock_getres, c.id, &r2), 0);
		CHECK(r1.sec == r2.sec && r1.nsec == r2.nsec, "clock %d resolution %ld.%09ld, the call says %ld.%09ld",
		      c.id, (long)r1.sec, (long)r1.nsec, (long)r2.sec, (long)r2.nsec);
	}
	CHECK_RET(getres(1, nullptr), 0);

	// Clocks the vDSO does not serve go to the system call, errors included.
	static const int others[] = {2, 3, 8, 12, 15, 16, -1, 1000};
	for (int id : others) {
		kts a, b;
		long want = sys(__NR_clock_gettime, id, &b);
		CHECK_RET(gettime(id, &a), want);
		CHECK_RET(getres(id, &a), sys(__NR_clock_getres, id, &b));
	}

	// The monotonic clock never steps back, read after read.
	kts prev, cur;
	gettime(1, &prev);
	int back = 0;
	for (int i = 0; i < 200000; i++) {
		gettime(1, &cur);
		if (ns_of(cur) < ns_of(prev))
			back++;
		prev = cur;
	}
	CHECK(back == 0, "monotonic went back %d times", back);

	// A forked child reads the same clocks through its copy of the mappings.
	int st = run_child(
		[](void *g) -> int {
			kts a, b;
			sys(__NR_clock_gettime, 1, &a);
			if (((gettime_fn)g)(1, &b) != 0 || ns_of(b) < ns_of(a))
				return 1;
			return 0;
		},
		(void *)gettime);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "clock read in a forked child: status %#x", st);
}

static void wall_time(void)
{
	auto gtod = (gettimeofday_fn)vdso_sym("__vdso_gettimeofday");
	auto vtime = (time_fn)vdso_sym("__vdso_time");
	CHECK(gtod && vtime, "gettimeofday or time not exported");
	if (!gtod || !vtime)
		return;
	kts before, after;
	ktv tv;
	ktz tz = {-7, -7};
	long call = sys(__NR_gettimeofday, &tv, &tz);
	if (vvar_clock_mode() == 0 && call < 0) {
		// Falling back, the vDSO answers what the system call answers.
		CHECK_RET(gtod(&tv, &tz), call);
	} else {
		sys(__NR_clock_gettime, 0, &before);
		CHECK_RET(gtod(&tv, &tz), 0);
		sys(__NR_clock_gettime, 0, &after);
		int64_t us = (int64_t)tv.sec * 1000000 + tv.usec;
		CHECK(us >= ns_of(before) / 1000 && us <= ns_of(after) / 1000 && tv.usec < 1000000,
		      "gettimeofday %ld.%06ld outside the wall clock's %ld.%09ld .. %ld.%09ld", tv.sec,
		      tv.usec, (long)before.sec, (long)before.nsec, (long)after.sec, (long)after.nsec);
		CHECK(tz.minuteswest == 0 && tz.dsttime == 0, "time zone %d/%d", tz.minuteswest, tz.dsttime);
	}
	tz = {-7, -7};
	CHECK_RET(gtod(nullptr, &tz), 0);
	CHECK(tz.minuteswest == 0 && tz.dsttime == 0, "time zone alone %d/%d", tz.minuteswest, tz.dsttime);
	CHECK_RET(gtod(nullptr, nullptr), 0);

	// time() is the wall clock's seconds as of the last tick, stored when
	// asked: it may be a second behind a fine reading taken just before,
	// never behind the coarse clock (5, CLOCK_REALTIME_COARSE).
	long t = 0;
	sys(__NR_clock_gettime, 5, &before);
	long r = vtime(&t);
	sys(__NR_clock_gettime, 0, &after);
	CHECK(r == t && r >= before.sec && r <= after.sec, "time %ld (stored %ld), wall clock %ld..%ld", r, t,
	      (long)before.sec, (long)after.sec);
	CHECK(vtime(nullptr) >= r, "time went back");
}

static void cpu_number(void)
{
	auto getcpu = (getcpu_fn)vdso_sym("__vdso_getcpu");
	CHECK(getcpu, "getcpu not exported");
	if (!getcpu)
		return;
	// The task may move between the two readings; a few tries settle it.
	unsigned cpu = ~0u, node = ~0u, scpu = ~0u, snode = ~0u;
	bool same = false;
	for (int i = 0; i < 20 && !same; i++) {
		CHECK_RET(getcpu(&cpu, &node, nullptr), 0);
		CHECK_RET(sys(__NR_getcpu, &scpu, &snode, 0), 0);
		same = cpu == scpu && node == snode;
	}
	CHECK(same, "vDSO says cpu %u node %u, the call cpu %u node %u", cpu, node, scpu, snode);
	CHECK_RET(getcpu(nullptr, nullptr, nullptr), 0);
}

static void fallback(void)
{
	// Unless the command line chose a counter user mode cannot read, the
	// time-stamp counter serves the clocks here.
	bool want_fallback = cmdline_has("clocksource=acpi_pm") || cmdline_has("clocksource=jiffies");
	int mode = vvar_clock_mode();
	if (want_fallback)
		CHECK(mode == 0, "clock mode %d in the data page with a counter user mode cannot read", mode);
	else
		printf("  clock mode %d\n", mode);
}

/* ---- The vsyscall page ---- */

static const unsigned long VSYSCALL = 0xffffffffff600000UL;

static long call_vsyscall(unsigned long addr, long a, long b)
{
	long ret;
	register long rdi asm("rdi") = a;
	register long rsi asm("rsi") = b;
	asm volatile("call *%[f]"
		     : "=a"(ret), "+r"(rdi), "+r"(rsi)
		     : [f] "r"(addr)
		     : "rcx", "rdx", "r8", "r9", "r10", "r11", "memory");
	return ret;
}

// Runs addr's call in a child; returns its wait status.
static int vsyscall_in_child(unsigned long addr)
{
	static unsigned long target;
	target = addr;
	return run_child([](void *) -> int { call_vsyscall(target, 0, 0); return 0; }, nullptr);
}

static int read_in_child(void)
{
	return run_child([](void *) -> int { return *(volatile unsigned char *)VSYSCALL == 0x48 ? 0 : 1; },
			 nullptr);
}

static void vsyscall_page(void)
{
	bool emulate = cmdline_has("vsyscall=emulate"), xonly = cmdline_has("vsyscall=xonly");
	if (!emulate && !xonly) {
		// The default: no page and no emulation.
		int st = vsyscall_in_child(VSYSCALL);
		CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "call with vsyscall=none: status %#x", st);
		st = read_in_child();
		CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "read with vsyscall=none: status %#x", st);
		return;
	}

	// time: the same answer as the system call (whatever that is).
	long t = 0;
	long want = sys(__NR_time, 0);
	long got = call_vsyscall(VSYSCALL + 0x400, (long)&t, 0);
	CHECK(got == want || (want > 0 && got >= want && got <= want + 1), "vsyscall time %ld, the call %ld", got,
	      want);
	if (got > 0)
		CHECK(t == got, "vsyscall time stored %ld, returned %ld", t, got);
	CHECK_RET(call_vsyscall(VSYSCALL + 0x400, 0, 0) >= got, 1);

	// gettimeofday: the same result as the call; the time when it has one.
	ktv tv = {0, 0};
	want = sys(__NR_gettimeofday, &tv, 0);
	got = call_vsyscall(VSYSCALL, (long)&tv, 0);
	CHECK_RET(got, want);
	if (got == 0) {
		kts now;
		sys(__NR_clock_gettime, 0, &now);
		CHECK(tv.sec <= now.sec && tv.sec >= now.sec - 1, "vsyscall gettimeofday %ld, wall clock %ld",
		      tv.sec, (long)now.sec);
	}

	// getcpu writes both numbers.
	unsigned cpu = ~0u, node = ~0u;
	CHECK_RET(call_vsyscall(VSYSCALL + 0x800, (long)&cpu, (long)&node), 0);
	CHECK(cpu < 4096 && node < 64, "vsyscall getcpu %u %u", cpu, node);

	// Between the entries there is nothing to call; a kernel pointer
	// faults like the store would have.
	int st = vsyscall_in_child(VSYSCALL + 0x008);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "misaligned entry: status %#x", st);
	st = vsyscall_in_child(VSYSCALL + 0xc00);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "fourth entry: status %#x", st);
	st = run_child([](void *) -> int { call_vsyscall(VSYSCALL + 0x800, (long)0xffff888000000000UL, 0); return 0; },
		       nullptr);
	CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "kernel pointer: status %#x", st);

	// "emulate" lets programs read the page: the entries' code, int3 elsewhere.
	st = read_in_child();
	if (emulate) {
		CHECK(wifexited(st) && wexitstatus(st) == 0, "read with vsyscall=emulate: status %#x", st);
		auto *page = (const unsigned char *)VSYSCALL;
		static const unsigned char time_entry[] = {0x48, 0xc7, 0xc0, 0xc9, 0, 0, 0, 0x0f, 0x05, 0xc3};
		CHECK(!memcmp(page + 0x400, time_entry, sizeof(time_entry)) && page[0x40a] == 0xcc &&
		      page[0xfff] == 0xcc, "page bytes %02x %02x", page[0x400], page[0x40a]);
	} else {
		CHECK(wifsignaled(st) && wtermsig(st) == SIGSEGV, "read with vsyscall=xonly: status %#x", st);
	}
}

int main(int argc, char **argv, char **envp)
{
	// /proc is where a program learns the command line and its own maps.
	sys(__NR_mkdir, "/proc", 0555);
	long m = sys(__NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(m == 0 || m == -EBUSY, "mount proc: %ld", m);
	CHECK(read_file("/proc/cmdline", cmdline, sizeof(cmdline)) > 0, "cannot read /proc/cmdline");

	parse_vdso(envp);
	image_and_maps();
	if (vdso_base) {
		clocks();
		wall_time();
		cpu_number();
		fallback();
	}
	vsyscall_page();
	return rt_report();
}
