// Page faults the kernel takes. Until processes and their memory maps
// exist, every fault is the kernel's own: one with an exception-table
// entry resumes at its fix-up, any other is an oops.

#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <asm/extable.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <uapi/asm/signal.h>

extern "C" {
int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
		    unsigned long fault_addr);
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
}

// Page-fault error code bits.
enum x86_pf_error_code {
	X86_PF_PROT = 1 << 0,
	X86_PF_WRITE = 1 << 1,
	X86_PF_USER = 1 << 2,
	X86_PF_RSVD = 1 << 3,
	X86_PF_INSTR = 1 << 4,
	X86_PF_PK = 1 << 5,
	X86_PF_SHSTK = 1 << 6,
	X86_PF_SGX = 1 << 15,
	X86_PF_RMP = 1 << 31,
};

namespace {

constexpr unsigned long pte_pfn_mask = 0x000ffffffffff000UL;

bool bad_address(const void *p)
{
	unsigned long dummy;
	return copy_from_kernel_nofault(&dummy, p, sizeof(long)) != 0;
}

// The entries that map `address`, level by level, from the tables in CR3.
void dump_pagetable(unsigned long address)
{
	static const char *const names[] = {"PGD", "P4D", "PUD", "PMD", "PTE"};
	static const int shifts[] = {39, 39, 30, 21, 12};
	unsigned long table = __native_read_cr3() & pte_pfn_mask;
	unsigned long entry = 0;
	int level;

	if (pgtable_l5()) {
		// Five levels: the top level is indexed by bits 48-56.
		auto *p = static_cast<unsigned long *>(__va(table)) + ((address >> 48) & 511);
		if (bad_address(p))
			goto bad;
		entry = *p;
		pr_info("PGD %lx ", entry);
		if (!(entry & _PAGE_PRESENT))
			goto out;
		table = entry & pte_pfn_mask;
		level = 1;
	} else {
		level = 0;
	}
	for (; level < 5; level++) {
		unsigned long *p;

		// With four levels the P4D step reuses the top-level entry.
		if (level == 1 && !pgtable_l5()) {
			pr_cont("P4D %lx ", entry);
			continue;
		}
		p = static_cast<unsigned long *>(__va(table)) + ((address >> shifts[level]) & 511);
		if (bad_address(p))
			goto bad;
		entry = *p;
		if (level == 0)
			pr_info("%s %lx ", names[level], entry);
		else if (level == 4)
			pr_cont("%s %lx", names[level], entry);
		else
			pr_cont("%s %lx ", names[level], entry);
		if (!(entry & _PAGE_PRESENT))
			break;
		if ((level == 2 || level == 3) && (entry & _PAGE_PSE))
			break;
		table = entry & pte_pfn_mask;
	}
out:
	pr_cont("\n");
	return;
bad:
	pr_info("BAD\n");
}

void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (address < PAGE_SIZE && !user_mode(regs))
		pr_alert("BUG: kernel NULL pointer dereference, address: %px\n", (void *)address);
	else
		pr_alert("BUG: unable to handle page fault for address: %px\n", (void *)address);

	pr_alert("#PF: %s %s in %s mode\n", (error_code & X86_PF_USER) ? "user" : "supervisor",
		 (error_code & X86_PF_INSTR)   ? "instruction fetch"
		 : (error_code & X86_PF_WRITE) ? "write access"
					       : "read access",
		 user_mode(regs) ? "user" : "kernel");
	pr_alert("#PF: error_code(0x%04lx) - %s\n", error_code,
		 !(error_code & X86_PF_PROT)  ? "not-present page"
		 : (error_code & X86_PF_RSVD) ? "reserved bit violation"
		 : (error_code & X86_PF_PK)   ? "protection keys violation"
		 : (error_code & X86_PF_RMP)  ? "RMP violation"
					      : "permissions violation");
	dump_pagetable(address);
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags;
	int sig;

	flags = oops_begin();
	show_fault_oops(regs, error_code, address);
	sig = SIGKILL;
	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code,
			      unsigned long address)
{
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	page_fault_oops(regs, error_code, address);
}

} // namespace

extern "C" void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = native_read_cr2();

	// No user memory exists yet: any fault, wherever it came from, is one
	// the kernel cannot resolve.
	kernelmode_fixup_or_oops(regs, error_code, address);
}
