// Page faults: a fault on a user address is checked against the faulting
// task's memory areas and handed to the generic fault code, whose result
// becomes success, a retry, SIGBUS or SIGSEGV; a kernel fault that an
// instruction declared recoverable resumes at its fix-up; anything else
// is an oops.

#include <asm/vsyscall.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <uapi/asm/signal.h>

extern "C" {
extern bool early_boot_irqs_disabled;
void force_sig_fault(int sig, int code, void *addr);
bool fatal_signal_pending(struct task_struct *p);
bool signal_pending(struct task_struct *p);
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


constexpr unsigned long EFLAGS_IF = 1UL << 9;
constexpr unsigned long EFLAGS_AC = 1UL << 18;
constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000UL;

bool fault_in_kernel_space(unsigned long address)
{
	if ((address & PAGE_MASK) == VSYSCALL_ADDR)
		return false;
	return address >= TASK_SIZE_MAX;
}

// 1 when the access is not allowed by the area's rights.
int access_error(unsigned long error_code, struct vm_area_struct *vma)
{
	if (error_code & (X86_PF_PK | X86_PF_SGX))
		return 1;
	if (error_code & X86_PF_SHSTK)
		return !((vma->vm_flags & VM_SHADOWSTACK) && (vma->vm_flags & VM_WRITE));
	if (error_code & X86_PF_WRITE)
		return (vma->vm_flags & VM_SHADOWSTACK) || !(vma->vm_flags & VM_WRITE);
	if (error_code & X86_PF_PROT)
		return 1;
	return !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
			    unsigned long address, int si_code)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	local_irq_enable();
	if (address >= TASK_SIZE_MAX)
		error_code |= X86_PF_PROT;
	force_sig_fault(SIGSEGV, si_code, (void *)address);
	local_irq_disable();
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	force_sig_fault(SIGBUS, BUS_ADRERR, (void *)address);
}

void do_user_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	unsigned int flags = FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE;
	struct vm_area_struct *vma;
	vm_fault_t fault;

	// The kernel executing from a user page is never legitimate.
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (error_code & X86_PF_RSVD) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	// With SMAP a kernel access to user memory outside a user-copy window is a bug.
	if (boot_cpu_has(X86_FEATURE_SMAP) && (native_read_cr4() & (1UL << 21)) &&
	    !(error_code & X86_PF_USER) && !(regs->flags & EFLAGS_AC)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (tsk->pagefault_disabled || preempt_count() || !mm) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (regs->flags & EFLAGS_IF) {
		local_irq_enable();
	} else if (!early_boot_irqs_disabled) {
		WARN_ON_ONCE(1);
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	// Until the start routine first enables interrupts everything runs
	// with them off, and nothing can contend for the mmap lock.

	if (error_code & (X86_PF_WRITE | X86_PF_SHSTK))
		flags |= FAULT_FLAG_WRITE;
	if (error_code & X86_PF_INSTR)
		flags |= FAULT_FLAG_INSTRUCTION;
	if (user_mode(regs))
		flags |= FAULT_FLAG_USER;

	// Calls into the legacy vsyscall page are emulated, not executed.
	if ((address & PAGE_MASK) == VSYSCALL_ADDR && emulate_vsyscall(error_code, regs, address))
		return;

retry:
	vma = lock_mm_and_find_vma(mm, address, regs);
	if (!vma) {
		bad_area_nosemaphore(regs, error_code, address);
		return;
	}
	if (access_error(error_code, vma)) {
		mmap_read_unlock(mm);
		__bad_area_nosemaphore(regs, error_code, address, SEGV_ACCERR);
		return;
	}
	fault = handle_mm_fault(vma, address, flags, regs);
	if (fault & VM_FAULT_RETRY) {
		if (fatal_signal_pending(tsk)) {
			if (!user_mode(regs))
				kernelmode_fixup_or_oops(regs, error_code, address);
			return;
		}
		if (user_mode(regs) && signal_pending(tsk))
			return;
		if (fault & VM_FAULT_COMPLETED)
			return;
		flags |= FAULT_FLAG_TRIED;
		goto retry;
	}
	if (fault & VM_FAULT_COMPLETED)
		return;
	mmap_read_unlock(mm);
	if (!(fault & VM_FAULT_ERROR_MASK))
		return;

	if (fatal_signal_pending(tsk) && !user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (fault & VM_FAULT_OOM) {
		// No out-of-memory killer yet: a user task gets SIGBUS rather than a retry loop.
		if (!user_mode(regs))
			kernelmode_fixup_or_oops(regs, error_code, address);
		else
			force_sig_fault(SIGBUS, BUS_ADRERR, (void *)address);
		return;
	}
	if (fault & (VM_FAULT_SIGBUS | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
		do_sigbus(regs, error_code, address);
	else if (fault & VM_FAULT_SIGSEGV)
		bad_area_nosemaphore(regs, error_code, address);
	else
		BUG();
}

} // namespace

extern "C" {

// Whether an entry allows the access the error code describes.
int spurious_kernel_fault_check(unsigned long error_code, unsigned long entry)
{
	if ((error_code & X86_PF_WRITE) && !(entry & _PAGE_RW)) {
		// A shadow-stack entry is read-only and dirty.
		if (!cpu_feature_enabled(X86_FEATURE_SHSTK) || !(entry & _PAGE_DIRTY))
			return 0;
	}
	if ((error_code & X86_PF_INSTR) && (entry & _PAGE_NX))
		return 0;
	return 1;
}

// Kernel page-table permissions are raised without flushing other CPUs'
// TLBs, so a write or an instruction fetch may fault on a stale entry
// that the tables already allow: such a fault needs nothing but a retry.
int spurious_kernel_fault(unsigned long error_code, unsigned long address)
{
	if (error_code != (X86_PF_WRITE | X86_PF_PROT) && error_code != (X86_PF_INSTR | X86_PF_PROT))
		return 0;

	pgd_t *pgd = pgd_offset_k(address);
	if (pgtable_l5() && !pgd_present(*pgd))
		return 0;
	p4d_t *p4d = p4d_offset(pgd, address);
	if (!p4d_present(*p4d))
		return 0;
	pud_t *pud = pud_offset(p4d, address);
	if (!pud_present(*pud))
		return 0;
	if (pud_leaf(*pud))
		return spurious_kernel_fault_check(error_code, pud_val(*pud));
	pmd_t *pmd = pmd_offset(pud, address);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_leaf(*pmd))
		return spurious_kernel_fault_check(error_code, pmd_val(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, address);
	if (!(pte_val(*pte) & (_PAGE_PRESENT | _PAGE_GLOBAL)))
		return 0;
	if (!spurious_kernel_fault_check(error_code, pte_val(*pte)))
		return 0;
	// The entry allows it but the table above does not: a real fault.
	int ret = spurious_kernel_fault_check(error_code, pmd_val(*pmd));
	WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
	return ret;
}

} // extern "C"

namespace {

// A fault on the kernel half: a fixup or an oops from kernel mode, a
// SIGSEGV for a user program that pointed there.
void do_kern_addr_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	WARN_ON_ONCE(error_code & X86_PF_PK);
	if (spurious_kernel_fault(error_code, address))
		return;
	bad_area_nosemaphore(regs, error_code, address);
}

} // namespace

extern "C" void exc_page_fault(struct pt_regs *regs, unsigned long error_code)
{
	unsigned long address = native_read_cr2();

	if (fault_in_kernel_space(address)) {
		do_kern_addr_fault(regs, error_code, address);
		return;
	}
	do_user_addr_fault(regs, error_code, address);
	local_irq_disable();
}
