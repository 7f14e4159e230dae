// In-kernel tests of exceptions: the gates and stacks the CPU uses, fix-ups
// that turn a fault into an error code, WARN sites that continue, the NMI
// path, stack walks that name their functions, and (as fatal cases, one
// boot each) the oops report of each kind of kernel fault.
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/kallsyms.h>
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/stacktrace.h>
#include <kavro/start_kernel.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/desc_defs.h>
#include <asm/idtentry.h>
#include <asm/maccess.h>
#include <asm/msr.h>
#include <asm/nmi.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/unwind.h>

extern "C" {
extern gate_desc idt_table[];
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
}

namespace {

unsigned long gate_addr(const gate_desc *g)
{
	return (unsigned long)g->offset_low | ((unsigned long)g->offset_middle << 16) |
	       ((unsigned long)g->offset_high << 32);
}

// A kernel-half address no page table maps (the guard hole below the
// direct map) and one that is not canonical at all.
constexpr unsigned long unmapped_kernel_address = 0xffff800000001000UL;
constexpr unsigned long non_canonical_address = 0xdead000000000000UL;

} // namespace

KTEST(traps, gates_point_at_the_entry_stubs_with_their_stacks)
{
	struct desc_ptr idtr;
	asm volatile("sidt %0" : "=m"(idtr));
	KASSERT_EQ(idtr.address, (unsigned long)idt_table, "the loaded IDT is not idt_table");

	struct gate_case {
		unsigned int vector;
		void (*stub)(void);
		unsigned int ist; // IST slot + 1, 0 for none
		unsigned int dpl;
	} cases[] = {
		{X86_TRAP_DE, asm_exc_divide_error, 0, 0},
		{X86_TRAP_DB, asm_exc_debug, IST_INDEX_DB + 1, 0},
		{X86_TRAP_NMI, asm_exc_nmi, IST_INDEX_NMI + 1, 0},
		{X86_TRAP_BP, asm_exc_int3, 0, 3},
		{X86_TRAP_OF, asm_exc_overflow, 0, 3},
		{X86_TRAP_UD, asm_exc_invalid_op, 0, 0},
		{X86_TRAP_DF, asm_exc_double_fault, IST_INDEX_DF + 1, 0},
		{X86_TRAP_GP, asm_exc_general_protection, 0, 0},
		{X86_TRAP_PF, asm_exc_page_fault, 0, 0},
		{X86_TRAP_MC, asm_exc_machine_check, IST_INDEX_MCE + 1, 0},
		{X86_TRAP_VC, asm_exc_vmm_communication, IST_INDEX_VC + 1, 0},
	};
	for (const auto &c : cases) {
		const gate_desc *g = &idt_table[c.vector];
		KEXPECT_EQ(gate_addr(g), (unsigned long)c.stub, "vector %u points elsewhere", c.vector);
		KEXPECT_EQ((unsigned int)g->bits.ist, c.ist, "vector %u stack", c.vector);
		KEXPECT_EQ((unsigned int)g->bits.dpl, c.dpl, "vector %u privilege", c.vector);
		KEXPECT_EQ((unsigned int)g->bits.type, (unsigned int)GATE_INTERRUPT,
			   "vector %u must enter with interrupts off", c.vector);
		KEXPECT_EQ((unsigned int)g->segment, (unsigned int)__KERNEL_CS);
	}
	// The reserved vectors keep the early stubs.
	KEXPECT_NE(gate_addr(&idt_table[22]), 0UL);

	unsigned short tr;
	asm volatile("str %0" : "=r"(tr));
	KEXPECT_EQ(tr, (unsigned short)(GDT_ENTRY_TSS * 8), "no task-state segment is loaded");
}

KTEST(traps, faulting_reads_are_fixed_up_to_errors)
{
	unsigned long word = 0x1234, copy = 0;

	KEXPECT_EQ(copy_from_kernel_nofault(&copy, &word, sizeof(word)), 0L);
	KEXPECT_EQ(copy, 0x1234UL, "a mapped word was not copied");
	struct bad_case {
		const char *what;
		unsigned long addr;
		long want;
	} cases[] = {
		{"unmapped kernel address (page fault)", unmapped_kernel_address, -EFAULT},
		{"non-canonical address (refused before reading)", non_canonical_address, -ERANGE},
		{"user address (refused before reading)", 0x1000, -ERANGE},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(copy_from_kernel_nofault(&copy, (const void *)c.addr, 8), c.want, "%s",
			   c.what);
	// The load itself, at a non-canonical address: a general protection
	// fault, fixed up like the page fault.
	KEXPECT_EQ(__get_kernel_nofault(&copy, (const void *)non_canonical_address), -EFAULT);
}

KTEST(traps, safe_msr_accesses)
{
	constexpr u32 msr_efer = 0xc0000080;
	struct msr m;
	u64 val = 0;

	KASSERT_EQ(rdmsrl_safe(msr_efer, &val), 0);
	KASSERT_EQ(msr_read(msr_efer, &m), 0);
	KEXPECT_EQ(m.q, val);
	KEXPECT_TRUE(m.q & (1 << 8), "EFER.LME must be set in long mode");
	KEXPECT_EQ(msr_set_bit(msr_efer, 8), 0, "an already set bit is not written");
	KEXPECT_EQ(msr_clear_bit(msr_efer, 64), -EINVAL);

	u32 regs[8] = {0, msr_efer, 0, 4, 5, 6, 7, 8};
	KEXPECT_EQ(rdmsr_safe_regs(regs), 0);
	KEXPECT_EQ(regs[0], (u32)val, "EAX holds the low half");
	KEXPECT_EQ(regs[5], 6u, "the EBP slot is carried through");
	KEXPECT_EQ(regs[7], 8u);
}

// Emulated CPUs may read unknown MSRs as 0 instead of faulting, so the
// safe accessors' fix-up is driven here by an instruction that always
// faults, under the same kind of table entry.
KTEST(traps, msr_fixup_turns_a_fault_into_eio)
{
	int err;
	u32 lo = 1, hi = 2;

	asm volatile("1:	ud2\n"
		     "	xorl %[err], %[err]\n"
		     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_RDMSR_SAFE | EX_DATA_REG(EX_REG_SI))
		     : [err] "=S"(err), "+a"(lo), "+d"(hi));
	KEXPECT_EQ(err, -EIO);
	KEXPECT_EQ(lo, 0u, "a failed read leaves zeros");
	KEXPECT_EQ(hi, 0u);
}

KTEST(traps, warn_prints_and_continues)
{
	bool after = false;

	pr_info("ktest: a WARN follows\n");
	WARN(1, "ktest warning");
	after = true;
	KEXPECT_TRUE(after);
}

namespace {

int int3_seen;

int int3_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	int3_seen++;
	return NOTIFY_STOP;
}

int local_nmis;

int count_local_nmi(unsigned int type, struct pt_regs *regs)
{
	local_nmis++;
	return 1;
}

} // namespace

KTEST(traps, breakpoint_returns_to_the_code_when_a_notifier_takes_it)
{
	struct notifier_block nb = {int3_notify, nullptr, 0};

	register_die_notifier(&nb);
	asm volatile("int3");
	unregister_die_notifier(&nb);
	KEXPECT_EQ(int3_seen, 1, "the breakpoint notifier did not run once");
}

KTEST(traps, nmi_entry_runs_the_local_handlers_once)
{
	static struct nmiaction action = {LIST_HEAD_INIT(action.list), count_local_nmi, 0, 0,
					  "ktest"};
	unsigned int before = nmi_count(0);

	KASSERT_EQ(__register_nmi_handler(NMI_LOCAL, &action), 0);
	// The NMI gate entered by software: same stub, same stack, same exit.
	asm volatile("int $2");
	asm volatile("int $2");
	unregister_nmi_handler(NMI_LOCAL, "ktest");
	KEXPECT_EQ(local_nmis, 2);
	KEXPECT_EQ(nmi_count(0), before + 2);
	unsigned long flags;
	asm volatile("pushfq; popq %0" : "=r"(flags));
	KEXPECT_EQ(flags & 0x400UL, 0UL, "the NMI exit left the direction flag set");
}

namespace {

struct walk {
	unsigned long addrs[16];
	int n;
};

bool collect(void *cookie, unsigned long addr)
{
	auto *w = static_cast<struct walk *>(cookie);
	w->addrs[w->n++] = addr;
	return w->n < 16;
}

} // namespace

KTEST(traps, stack_walk_names_the_callers)
{
	struct walk w = {};
	char name[KSYM_SYMBOL_LEN];
	bool found = false;

	arch_stack_walk(collect, &w, nullptr, nullptr);
	KASSERT_GT(w.n, 2, "the walk stopped early");
	for (int i = 0; i < w.n; i++) {
		sprint_backtrace(name, w.addrs[i]);
		if (strstr(name, "ktest_run_traps__stack_walk_names_the_callers+0x"))
			found = true;
	}
	KEXPECT_TRUE(found, "the test case's own frame is not in the walk");

	KEXPECT_EQ(kallsyms_lookup_name("start_kernel"), (unsigned long)start_kernel);
	sprint_symbol(name, (unsigned long)start_kernel + 1);
	KEXPECT_TRUE(!strncmp(name, "start_kernel+0x1/0x", 19), "got %s", name);
	pr_info("ktest: a call trace follows\n");
	dump_stack();
}

/* ---- Fatal: one boot each ---- */

namespace {

// Kept out of line so the trace has a frame of its own to show.
noinline int divide(int a, int b)
{
	int q;
	asm volatile("cltd; idivl %2" : "=a"(q) : "a"(a), "r"(b) : "rdx", "cc");
	return q;
}

} // namespace

KTEST_FATAL(oops_divide, divide_error_oopses)
{
	pr_info("ktest: dividing by zero\n");
	divide(1, 0);
	KEXPECT_TRUE(false, "the division by zero did not trap");
}

KTEST_FATAL(oops_gp, non_canonical_load_oopses)
{
	pr_info("ktest: loading from a non-canonical address\n");
	unsigned long v = *(volatile unsigned long *)non_canonical_address;
	KEXPECT_TRUE(false, "the load returned %lx", v);
}

KTEST_FATAL(oops_pf, bad_kernel_address_oopses)
{
	pr_info("ktest: loading from an unmapped kernel address\n");
	unsigned long v = *(volatile unsigned long *)unmapped_kernel_address;
	KEXPECT_TRUE(false, "the load returned %lx", v);
}

KTEST_FATAL(oops_bug, bug_oopses)
{
	pr_info("ktest: BUG() follows\n");
	BUG();
}

/* ---- Saved stack traces ---- */

namespace {

// Out of line, so that the saved trace has a known innermost caller.
noinline unsigned int save_from_helper(unsigned long *store, unsigned int size, unsigned int skip)
{
	unsigned int n = stack_trace_save(store, size, skip);
	asm volatile("" ::: "memory"); // not a tail call
	return n;
}

} // namespace

KTEST(stacktrace, save_skips_and_stops_at_the_size)
{
	unsigned long all[16] = {}, some[4] = {};
	char name[KSYM_SYMBOL_LEN];

	KEXPECT_EQ(stack_trace_save(all, 0, 0), 0u, "size 0 stores nothing");
	unsigned int n = save_from_helper(all, 16, 0);
	KASSERT_GE(n, 4u);
	sprint_backtrace(name, all[0]);
	KEXPECT_TRUE(strstr(name, "save_from_helper+0x") == name,
		     "the innermost entry is the caller of stack_trace_save, got %s", name);

	// Skipping 2 stores the entries after them, and stops at the size.
	KEXPECT_EQ(save_from_helper(some, 4, 2), 4u);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(some[i], all[i + 2], "entry %d", i);
	KEXPECT_EQ(stack_trace_save_user(all, 16), 0u, "the boot task has no user stack");
}

KTEST(stacktrace, printing_and_interrupt_entry_filter)
{
	unsigned long entries[4] = {(unsigned long)start_kernel + 4, (unsigned long)start_kernel + 8,
				    (unsigned long)irq_entries_start + 16 * 3 + 6,
				    (unsigned long)start_kernel + 12};
	char line[KSYM_SYMBOL_LEN + 8], buf[200];

	KEXPECT_EQ(filter_irq_stacks(entries, 4), 3u, "the interrupt-entry stub is kept, its caller dropped");
	KEXPECT_EQ(filter_irq_stacks(entries, 2), 2u);

	int one = snprintf(line, sizeof(line), "%*c%pS\n", 3, ' ', (void *)entries[0]);
	int two = snprintf(line, sizeof(line), "%*c%pS\n", 3, ' ', (void *)entries[1]);
	KEXPECT_EQ(stack_trace_snprint(buf, sizeof(buf), entries, 2, 2), one + two);
	KEXPECT_TRUE(!strncmp(buf, "   start_kernel+0x4/", 20), "got %s", buf);
	// Room for the first line and part of the second: the total still counts both.
	KEXPECT_EQ(stack_trace_snprint(buf, one + 5, entries, 2, 2), one + two);
	KEXPECT_EQ(strlen(buf), (size_t)(one + 4), "the second line is cut to the room left");
}
