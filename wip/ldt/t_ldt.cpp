/*
 * modify_ldt: a process's own segment table, written an entry at a time,
 * read back as raw descriptors, loaded into a segment register, copied by
 * fork, and its refusals (zero-extended error numbers, as the call's
 * result is an int).
 */
#include "rt/rt.h"

struct user_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
	unsigned int lm : 1;
};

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

int main(int, char **, char **)
{
	static unsigned char buf[65536 + 256];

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
