// In-kernel tests of reading another task's FS and GS bases: a null
// selector keeps the base the task set, a real one names a TLS slot or an
// LDT entry whose descriptor holds the base.
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <asm/desc_defs.h>
#include <asm/fsgsbase.h>
#include <asm/ldt.h>
#include <asm/mmu.h>
#include <asm/segment.h>

namespace {

// A flat descriptor image with the given 32-bit base.
u64 desc_with_base(u32 base)
{
	struct desc_struct d = {};
	d.base0 = (u16)base;
	d.base1 = (base >> 16) & 0xff;
	d.base2 = (base >> 24) & 0xff;
	d.type = 3, d.s = 1, d.dpl = 3, d.p = 1;
	u64 raw;
	__builtin_memcpy(&raw, &d, sizeof(raw));
	return raw;
}

} // namespace

KTEST(fsgsbase, saved_bases_come_from_the_selector_they_were_loaded_with)
{
	auto *t = static_cast<struct task_struct *>(kzalloc(sizeof(struct task_struct), GFP_KERNEL));
	auto *mm = static_cast<struct mm_struct *>(kzalloc(sizeof(struct mm_struct), GFP_KERNEL));
	struct desc_struct entries[2];
	struct ldt_struct ldt = {entries, 2, -1};
	if (!t || !mm) {
		kfree(t);
		kfree(mm);
		KASSERT_TRUE(false, "no memory for the test task");
	}
	mutex_init(&mm->context.lock);
	mm->context.ldt = &ldt;
	t->mm = mm;
	t->thread.tls_array[1].raw = desc_with_base(0x12345678);
	u64 e = desc_with_base(0xcafe0000);
	__builtin_memcpy(&entries[1], &e, sizeof(e));

	struct {
		unsigned short selector;
		unsigned long base;
	} cases[] = {
		{0, 0x7f0000001000UL},                         // null: the base the task set
		{(GDT_ENTRY_TLS_MIN + 1) * 8 + 3, 0x12345678}, // the second TLS slot
		{GDT_ENTRY_TLS_MIN * 8 + 3, 0},                // an empty TLS slot
		{2 * 8 + 3, 0},                                // a GDT entry that is no TLS slot
		{1 * 8 + 7, 0xcafe0000},                       // LDT entry 1
		{2 * 8 + 7, 0},                                // past the LDT's end
	};
	for (const auto &c : cases) {
		t->thread.fsindex = c.selector;
		t->thread.fsbase = 0x7f0000001000UL;
		t->thread.gsindex = c.selector;
		t->thread.gsbase = 0x7f0000001000UL;
		KEXPECT_EQ(x86_fsbase_read_task(t), c.base, "FS selector %#x", c.selector);
		KEXPECT_EQ(x86_gsbase_read_task(t), c.base, "GS selector %#x", c.selector);
	}
	KEXPECT_EQ(x86_fsgsbase_read_task(t, 1 * 8 + 4), 0xcafe0000UL, "RPL 0");
	mm->context.ldt = nullptr;
	KEXPECT_EQ(x86_fsgsbase_read_task(t, 1 * 8 + 4), 0UL, "no LDT");
	t->mm = nullptr;
	KEXPECT_EQ(x86_fsgsbase_read_task(t, 1 * 8 + 4), 0UL, "no address space");
	kfree(mm);
	kfree(t);
}
