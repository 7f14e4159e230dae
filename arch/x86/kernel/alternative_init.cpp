// The boot-time patching run: once the boot CPU's capabilities are final
// and before any other CPU starts, the kernel's alternatives table is
// applied with NMI handlers held off. Two self-tests frame it: the
// breakpoint path that live patching depends on, and a replacement whose
// RIP-relative load and call only work if relocation moved them right.

#define pr_fmt(fmt) "SMP alternatives: " fmt

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <asm/alternative.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>

// Stores 1 through its argument and touches nothing else: the breakpoint
// self-test calls it by emulation from the middle of code that expects no
// register to change.
asm(".pushsection .init.text, \"ax\"\n"
    ".type int3_magic, @function\n"
    "int3_magic:\n\t"
    "movl $1, (%rdi)\n\t"
    "ret\n"
    ".size int3_magic, . - int3_magic\n"
    ".popsection\n");

extern "C" {
void int3_magic(unsigned int *ptr);
// Set by the relocation self-test's callee: the patched site ran.
int alt_reloc_selftest_ran;
int __alt_reloc_selftest_addr;
void __alt_reloc_selftest(void *arg);
}

// An assembler-local label: the breakpoint address the notifier expects.
extern const char int3_selftest_ip[] asm(".Lint3_selftest_ip");

namespace {

int __init debug_alt(char *str)
{
	if (str && *str == '=')
		str++;
	if (!str || kstrtouint(str, 0, &debug_alternative))
		debug_alternative = ~0u;
	return 1;
}
__setup("debug-alternative", debug_alt);

int __init int3_exception_notify(struct notifier_block *, unsigned long val, void *data)
{
	auto *args = static_cast<struct die_args *>(data);
	struct pt_regs *regs = args->regs;

	if (!regs || user_mode(regs))
		return NOTIFY_DONE;
	if (val != DIE_INT3)
		return NOTIFY_DONE;
	if (regs->ip - INT3_INSN_SIZE != (unsigned long)int3_selftest_ip)
		return NOTIFY_DONE;

	int3_emulate_call(regs, (unsigned long)&int3_magic);
	return NOTIFY_STOP;
}

// A breakpoint followed by four one-byte NOPs, emulated as a 5-byte call:
// proves the #BP path can take over an instruction in flight.
void __init int3_selftest(void)
{
	static __initdata struct notifier_block int3_exception_nb = {
		int3_exception_notify, nullptr, 0x7ffffffe,
	};
	unsigned int val = 0;

	BUG_ON(register_die_notifier(&int3_exception_nb));
	asm volatile(".Lint3_selftest_ip:\n\t"
		     "int3; nop; nop; nop; nop\n\t"
		     : : "D"(&val) : "memory");
	BUG_ON(val != 1);
	unregister_die_notifier(&int3_exception_nb);
}

void __init alt_reloc_selftest(void)
{
	// Twelve NOPs become a RIP-relative load of the variable's address
	// and a call: both were assembled to run in the replacement section.
	asm volatile(ALTERNATIVE_SAME_LEN(".skip 12, 0x90",
					  "leaq __alt_reloc_selftest_addr(%%rip), %%rdi\n\t"
					  "call __alt_reloc_selftest",
					  X86_FEATURE_ALWAYS_SET)
		     : : : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}

} // namespace

extern "C" {

void __init __alt_reloc_selftest(void *arg)
{
	WARN_ONCE(arg != &__alt_reloc_selftest_addr, "alternatives: relocation self-test failed\n");
	alt_reloc_selftest_ran = 1;
}

void __init alternative_instructions(void)
{
	int3_selftest();

	// No NMI handler may run code that is half rewritten.
	stop_nmi();

	// The image carries no retpoline, return-thunk, call-depth or ENDBR
	// site lists: only the alternatives table is applied.
	apply_alternatives(__alt_instructions, __alt_instructions_end);

	alternatives_smp_boot();

	restart_nmi();
	alternatives_patched = 1;

	alt_reloc_selftest();
}

} // extern "C"
