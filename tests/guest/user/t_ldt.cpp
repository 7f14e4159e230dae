/*
 * modify_ldt: a process's own segment table, written an entry at a time,
 * read back as raw descriptors, loaded into a segment register, copied by
 * fork, and its refusals (zero-extended error numbers, as the call's
 * result is an int).
 */
#include "rt/rt.h"

#include <uapi/asm/ldt.h>


static long modify_ldt(int func, void *ptr, unsigned long bytecount)
{
	return sys(__NR_modify_ldt, func, ptr, bytecount);
}

// An error as the 64-bit result register carries it.
static long err32(int e)
{
	return (long)(unsigned int)-e;
}

static user_desc data_segment(unsigned int entry)
{
	user_desc d = {};
	d.entry_number = entry;
	d.base_addr = 0x1000;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	return d;
}

static unsigned short es_after_load(unsigned short sel)
{
	unsigned short got;
	asm volatile("mov %w1, %%es\n\tmov %%es, %w0" : "=r"(got) : "r"(sel));
	asm volatile("mov %w0, %%es" ::"r"(0));
	return got;
}

static unsigned short read_es(void)
{
	unsigned short sel;
	asm volatile("mov %%es, %w0" : "=r"(sel));
	return sel;
}

// A word through FS loaded from a selector: the processor takes the base
// from the descriptor.
static unsigned long fs_word_through(unsigned short sel)
{
	unsigned long v;
	asm volatile("mov %w1, %%fs\n\tmovq %%fs:0, %0" : "=r"(v) : "r"(sel));
	return v;
}

static void fs_clear(void)
{
	asm volatile("mov %w0, %%fs" ::"r"(0));
}

static volatile unsigned long marker = 0x1d71d7;
static volatile unsigned long other_marker = 0x2e82e8;

static user_desc segment_at(unsigned int entry, const volatile void *p)
{
	user_desc d = {};
	d.entry_number = entry;
	d.base_addr = (unsigned int)(unsigned long)p;
	d.limit = 0xfff;
	d.seg_32bit = 1;
	return d;
}

// A thread of the same process writes entries while the main thread loads
// them: each write is in force on every CPU when modify_ldt returns.
static char thread_stack[16384] __attribute__((aligned(16)));
static volatile int thread_round;
static volatile int thread_bad;

static int ldt_writer(void *)
{
	for (int i = 0; i < 50; i++) {
		user_desc e = segment_at(20 + (i & 3), (i & 1) ? &other_marker : &marker);
		if (modify_ldt(0x11, &e, 16) != 0)
			thread_bad = 1;
		thread_round = i + 1;
		while (thread_round == i + 1)
			sys(__NR_sched_yield);
	}
	return 0;
}

static void shared_table_between_threads(void)
{
	int ctid = 1;
	long tid = rt_clone(CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
				    CLONE_SYSVSEM | CLONE_CHILD_CLEARTID,
			    thread_stack + sizeof(thread_stack), nullptr, &ctid, 0, ldt_writer, nullptr);
	CHECK(tid > 0, "clone: %ld", tid);
	if (tid <= 0)
		return;
	int wrong = 0;
	for (int i = 0; i < 50; i++) {
		while (thread_round != i + 1)
			sys(__NR_sched_yield);
		unsigned long want = (i & 1) ? other_marker : marker;
		if (fs_word_through((unsigned short)((20 + (i & 3)) * 8 + 7)) != want)
			wrong++;
		thread_round = -1;
	}
	fs_clear();
	while (ctid)
		sys(__NR_futex, &ctid, 0 /* FUTEX_WAIT */, ctid, 0, 0, 0);
	CHECK(!thread_bad && !wrong, "writes from the other thread: %d wrong reads, bad %d", wrong, thread_bad);
}

int main(int argc, char **argv, char **)
{
	static unsigned char buf[65536 + 256];

	// Started again by execve from a process with a table: the new
	// program starts without one.
	if (argc == 2 && !strcmp(argv[1], "after-exec"))
		return modify_ldt(0, buf, 16) == 0 && read_es() == 0 ? 0 : 1;

	// No table yet: nothing to read; the default table is 128 zero bytes.
	CHECK_RET(modify_ldt(0, buf, 16), 0);
	memset(buf, 0xff, 1000);
	CHECK_RET(modify_ldt(2, buf, 1000), 128);
	bool zeros = true;
	for (int i = 0; i < 128; i++)
		zeros = zeros && buf[i] == 0;
	CHECK(zeros && buf[128] == 0xff, "default table bytes %02x .. %02x", buf[0], buf[128]);

	// Refusals leave the table as it was.
	user_desc d = data_segment(0);
	CHECK_RET(modify_ldt(0x11, &d, 15), err32(EINVAL));
	user_desc far = data_segment(8192);
	CHECK_RET(modify_ldt(0x11, &far, 16), err32(EINVAL));
	user_desc conforming = data_segment(0);
	conforming.contents = 3;
	CHECK_RET(modify_ldt(0x11, &conforming, 16), err32(EINVAL));
	CHECK_RET(modify_ldt(3, &d, 16), err32(ENOSYS));
	CHECK_RET(modify_ldt(0x11, (void *)0x10, 16), err32(EFAULT));
	CHECK_RET(modify_ldt(0, buf, 16), 0);

	// One entry: read back as the hardware descriptor, zero-filled after.
	CHECK_RET(modify_ldt(0x11, &d, 16), 0);
	memset(buf, 0xff, 32);
	CHECK_RET(modify_ldt(0, buf, 24), 24);
	static const unsigned char want[8] = {0xff, 0xff, 0x00, 0x10, 0x00, 0xf3, 0xcf, 0x00};
	CHECK(!memcmp(buf, want, 8), "descriptor %02x %02x %02x %02x %02x %02x %02x %02x", buf[0], buf[1],
	      buf[2], buf[3], buf[4], buf[5], buf[6], buf[7]);
	zeros = true;
	for (int i = 8; i < 24; i++)
		zeros = zeros && buf[i] == 0;
	CHECK(zeros && buf[24] == 0xff, "tail after the table not zero-filled");

	// The processor takes the selector (entry 0, LDT, privilege 3).
	CHECK_RET(es_after_load(0x7), 0x7);

	// A child gets a copy: it loads the same selector, and its own writes
	// stay its own.
	int st = run_child(
		[](void *) -> int {
			if (es_after_load(0x7) != 0x7)
				return 1;
			user_desc e = data_segment(1);
			if (modify_ldt(0x11, &e, 16) != 0 || es_after_load(0xf) != 0xf)
				return 2;
			return 0;
		},
		nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "child with the copied table: status %#x", st);
	CHECK_RET(modify_ldt(0, buf, 16), 16);
	zeros = true;
	for (int i = 8; i < 16; i++)
		zeros = zeros && buf[i] == 0;
	CHECK(zeros, "the child's entry reached the parent");

	// A segment really is loaded from the table: FS takes the entry's
	// base, and keeps it across a trip off the CPU.
	user_desc m = segment_at(2, &marker);
	CHECK_RET(modify_ldt(0x11, &m, 16), 0);
	CHECK(fs_word_through(0x17) == marker, "%%fs:0 through entry 2 reads %#lx", fs_word_through(0x17));
	{
		unsigned long before = fs_word_through(0x17), after;
		struct { long s, ns; } nap = {0, 2000000};
		sys(__NR_nanosleep, &nap, 0);
		asm volatile("movq %%fs:0, %0" : "=r"(after));
		CHECK(before == marker && after == marker, "%%fs:0 after a sleep reads %#lx", after);
		fs_clear();
	}

	// A selector still held in ES when its entry is cleared: the
	// table's reload drops it to the null selector instead of faulting.
	asm volatile("mov %w0, %%es" ::"r"(0x17));
	user_desc gone = {};
	gone.entry_number = 2;
	gone.read_exec_only = 1;
	gone.seg_not_present = 1;
	CHECK_RET(modify_ldt(0x11, &gone, 16), 0);
	CHECK(read_es() == 0, "ES after its entry was cleared: %#x", read_es());
	asm volatile("mov %w0, %%es" ::"r"(0));

	shared_table_between_threads();

	// execve drops the table; a fork's child with ES loaded execs.
	asm volatile("mov %w0, %%es" ::"r"(0x7));
	long pid = sys(__NR_fork);
	if (pid == 0) {
		const char *args[] = {"/tests/t_ldt", "after-exec", nullptr};
		sys(__NR_execve, args[0], args, nullptr);
		sys(__NR_exit_group, 99);
	}
	asm volatile("mov %w0, %%es" ::"r"(0));
	st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "after exec: status %#x", st);

	// Old mode: base and limit 0 clear the entry whatever the flags say.
	user_desc clear = {};
	clear.entry_number = 0;
	clear.seg_32bit = 1;
	CHECK_RET(modify_ldt(1, &clear, 16), 0);
	CHECK_RET(modify_ldt(0, buf, 8), 8);
	CHECK(!memcmp(buf, "\0\0\0\0\0\0\0\0", 8), "old-mode clear left %02x %02x", buf[5], buf[6]);

	// The last entry makes the table its full 64 KiB; reads stop there.
	user_desc last = data_segment(8191);
	CHECK_RET(modify_ldt(0x11, &last, 16), 0);
	CHECK_RET(modify_ldt(0, buf, sizeof(buf)), 65536);
	CHECK(!memcmp(buf + 8191 * 8, want, 8), "entry 8191 reads back wrong");
	CHECK_RET(es_after_load(8191 * 8 + 7), 8191 * 8 + 7);
	return rt_report();
}
