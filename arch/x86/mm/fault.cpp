// Page faults: a fault on a user address is checked against the faulting
// task's memory areas and handed to the generic fault code, whose result
// becomes success, a retry, SIGBUS or SIGSEGV; a kernel fault that an
// instruction declared recoverable resumes at its fix-up; anything else
// is an oops.

#include <asm/vsyscall.h>
#include <asm/fsgsbase.h>
#include <kavro/err.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <asm/cpuinfo.h>
#include <asm/desc_defs.h>
#include <asm/segment.h>
#include <asm/vdso.h>
#include <kavro/percpu.h>
#include <kavro/ratelimit.h>
#include <kavro/sched/task.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/cred.h>
#include <asm/processor-flags.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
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
extern int show_unhandled_signals;
extern char _stext[], _etext[];
}
DECLARE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);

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

// A system descriptor (LDT or TSS) of the GDT, for an oops that may have
// been caused by the CPU reading it on behalf of user code.
void show_ldttss(const struct desc_ptr *gdt, const char *name, u16 index)
{
	u32 offset = (index >> 3) * 8;
	struct ldttss_desc desc;

	if (index == 0) {
		pr_alert("%s: NULL\n", name);
		return;
	}
	offset = index & 0xfff8;
	if (offset + sizeof(struct ldttss_desc) >= gdt->size) {
		pr_alert("%s: 0x%hx -- out of bounds\n", name, index);
		return;
	}
	if (copy_from_kernel_nofault(&desc, (void *)(gdt->address + offset), sizeof(desc))) {
		pr_alert("%s: 0x%hx -- GDT entry is not readable\n", name, index);
		return;
	}
	unsigned long base = desc.base0 | ((unsigned long)desc.base1 << 16) |
			     ((unsigned long)desc.base2 << 24) | ((unsigned long)desc.base3 << 32);
	pr_alert("%s: 0x%hx -- base=0x%lx limit=0x%x\n", name, index, base,
		 desc.limit0 | ((unsigned int)desc.limit1 << 16));
}

void show_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	if (error_code & X86_PF_INSTR) {
		unsigned int level;
		bool nx = false, rw = false;
		pgd_t *pgd = static_cast<pgd_t *>(__va(__native_read_cr3() & pte_pfn_mask)) +
			     pgd_index(address);
		pte_t *pte = lookup_address_in_pgd_attr(pgd, address, &level, &nx, &rw);
		if (pte && pte_present(*pte) && (!pte_exec(*pte) || nx))
			pr_crit("kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
				__kuid_val(current_uid()));
		if (pte && pte_present(*pte) && pte_exec(*pte) && !nx && (pgd_val(*pgd) & _PAGE_USER) &&
		    (native_read_cr4() & X86_CR4_SMEP))
			pr_crit("unable to execute userspace code (SMEP?) (uid: %d)\n",
				__kuid_val(current_uid()));
	}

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

	// A supervisor fault taken from user mode: the CPU touched a descriptor
	// table for the program.
	if (!(error_code & X86_PF_USER) && user_mode(regs)) {
		struct desc_ptr idt, gdt;
		u16 ldtr, tr;
		asm volatile("sidt %0" : "=m"(idt));
		asm volatile("sgdt %0" : "=m"(gdt));
		pr_alert("IDT: 0x%lx (limit=0x%hx) GDT: 0x%lx (limit=0x%hx)\n", idt.address, idt.size,
			 gdt.address, gdt.size);
		asm volatile("sldt %0" : "=r"(ldtr));
		show_ldttss(&gdt, "LDTR", ldtr);
		asm volatile("str %0" : "=r"(tr));
		show_ldttss(&gdt, "TR", tr);
	}
	dump_pagetable(address);
}

void page_fault_oops(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags;
	int sig;

	flags = oops_begin();
	show_fault_oops(regs, error_code, address);
	if (task_stack_end_corrupted(current))
		printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
	sig = SIGKILL;
	if (__die("Oops", regs, error_code))
		sig = 0;
	printk(KERN_DEFAULT "CR2: %016lx\n", address);
	oops_end(flags, regs, sig);
}

// A reserved bit in a paging entry: the tables are corrupt.
void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	unsigned long flags = oops_begin();
	int sig = SIGKILL;

	printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, address);
	dump_pagetable(address);
	if (__die("Bad pagetable", regs, error_code))
		sig = 0;
	oops_end(flags, regs, sig);
}

/* ---- Old AMD errata ---- */

bool amd_k8(void)
{
	return boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 == 0xf;
}

// The linear address of the instruction pointer: 64-bit code and the
// kernel have a zero code base; a program's LDT code segment has its own.
unsigned long convert_ip_to_linear(struct pt_regs *regs)
{
	unsigned long ip = regs->ip;
	if (!user_mode(regs) || !(regs->cs & SEGMENT_TI_MASK))
		return ip;
	return (ip + x86_fsgsbase_read_task(current, (unsigned short)regs->cs)) & 0xffffffffUL;
}

bool read_insn_byte(struct pt_regs *regs, const u8 *p, u8 *out)
{
	if (user_mode(regs))
		return !copy_from_user_nofault(out, UserPtr<const void>::from_addr((unsigned long)p), 1);
	return !copy_from_kernel_nofault(out, p, 1);
}

// K8 erratum 91: a prefetch instruction may raise a spurious fault. The
// bytes at the instruction pointer tell whether it was one (prefixes,
// then 0F 0D or 0F 18).
int is_prefetch(struct pt_regs *regs, unsigned long error_code)
{
	if (!amd_k8() || boot_cpu_data.x86_model >= 0x40)
		return 0;
	if (error_code & X86_PF_INSTR)
		return 0;

	const u8 *instr = reinterpret_cast<const u8 *>(convert_ip_to_linear(regs));
	const u8 *max_instr = instr + 15;
	int prefetch = 0;

	pagefault_disable();
	while (instr < max_instr) {
		u8 opcode;
		if (!read_insn_byte(regs, instr, &opcode))
			break;
		instr++;
		u8 instr_hi = opcode & 0xf0, instr_lo = opcode & 0x0f;
		bool scan_more;
		switch (instr_hi) {
		case 0x20:
		case 0x30:
			// Segment-override prefixes.
			scan_more = (instr_lo & 7) == 0x6;
			break;
		case 0x40:
			// REX: only in 64-bit code.
			scan_more = !user_mode(regs) || regs->cs == __USER_CS;
			break;
		case 0x60:
			// FS/GS override, operand and address size.
			scan_more = (instr_lo & 0xc) == 0x4;
			break;
		case 0xf0:
			// LOCK, REPNE, REP.
			scan_more = !instr_lo || (instr_lo >> 1) == 1;
			break;
		case 0x00: {
			if (opcode != 0x0f)
				goto out;
			u8 next;
			if (!read_insn_byte(regs, instr, &next))
				goto out;
			prefetch = (instr_lo == 0xf) && (next == 0x0d || next == 0x18);
			goto out;
		}
		default:
			goto out;
		}
		if (!scan_more)
			break;
	}
out:
	pagefault_enable();
	return prefetch;
}

// K8 erratum 93: the upper half of RIP may come back zero. A kernel fault
// at its own instruction pointer with a zero upper half is repaired when
// setting the upper half gives kernel or module text.
int is_errata93(struct pt_regs *regs, unsigned long address)
{
	static bool warned;
	if (!amd_k8() || address != regs->ip || (address >> 32) != 0)
		return 0;
	address |= 0xffffffffUL << 32;
	bool text = address >= (unsigned long)_stext && address <= (unsigned long)_etext;
	bool module = address >= 0xffffffffc0000000UL && address <= 0xffffffffff000000UL;
	if (text || module) {
		if (!warned) {
			warned = true;
			printk(KERN_ERR "******* Your BIOS seems to not contain a fix for K8 errata #93\n"
					"******* Working around it, but it may cause SEGVs or burn power.\n"
					"******* Please consider a BIOS update.\n"
					"******* Disabling USB legacy in the BIOS may also help.\n");
		}
		regs->ip = address;
		return 1;
	}
	return 0;
}

// Erratum 100: 32-bit code may fault at an address with a nonzero upper
// half; the access is simply made again.
int is_errata100(struct pt_regs *regs, unsigned long address)
{
	if ((regs->cs == __USER32_CS || (regs->cs & SEGMENT_TI_MASK)) && (address >> 32))
		return 1;
	return 0;
}

void kernelmode_fixup_or_oops(struct pt_regs *regs, unsigned long error_code,
			      unsigned long address)
{
	WARN_ON_ONCE(user_mode(regs));
	if (fixup_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	// A spurious prefetch fault of the kernel needs only a retry.
	if (is_prefetch(regs, error_code))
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

// A user program sees every fault on the kernel half as a protection fault.
void sanitize_error_code(unsigned long address, unsigned long *error_code)
{
	if (address >= TASK_SIZE_MAX)
		*error_code |= X86_PF_PROT;
}

// What the signal handler and a core dump learn of the fault.
void set_signal_archinfo(unsigned long address, unsigned long error_code)
{
	struct task_struct *tsk = current;
	tsk->thread.trap_nr = X86_TRAP_PF;
	tsk->thread.error_code = error_code | X86_PF_USER;
	tsk->thread.cr2 = address;
}

bool sigsegv_unhandled(struct task_struct *tsk)
{
	if (is_global_init(tsk))
		return true;
	__sighandler_t handler = tsk->sighand->action[SIGSEGV - 1].sa.sa_handler;
	return handler == SIG_IGN || handler == SIG_DFL;
}

// " in " and the file mapping that holds ip, with its base and size.
void print_vma_addr(const char *prefix, unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	if (!mm || preempt_count() || !mmap_read_trylock(mm))
		return;
	struct vm_area_struct *vma = vma_lookup(mm, ip);
	if (vma && vma->vm_file) {
		char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_NOWAIT));
		if (buf) {
			char *p = d_path(&vma->vm_file->f_path, buf, PAGE_SIZE);
			if (IS_ERR(p))
				p = const_cast<char *>("?");
			const char *slash = strrchr(p, '/');
			printk("%s%s[%lx+%lx]", prefix, slash ? slash + 1 : p, vma->vm_start,
			       vma->vm_end - vma->vm_start);
			kfree(buf);
		}
	}
	mmap_read_unlock(mm);
}

void show_signal_msg(struct pt_regs *regs, unsigned long error_code, unsigned long address,
		     struct task_struct *tsk)
{
	const char *loglvl = task_pid_nr(tsk) > 1 ? KERN_INFO : KERN_EMERG;
	static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	if (!sigsegv_unhandled(tsk))
		return;
	if (!__ratelimit(&rs))
		return;
	int cpu = raw_smp_processor_id();
	printk("%s%s[%d]: segfault at %lx ip %px sp %px error %lx", loglvl, tsk->comm,
	       task_pid_nr(tsk), address, (void *)regs->ip, (void *)regs->sp, error_code);
	print_vma_addr(KERN_CONT " in ", regs->ip);
	printk(KERN_CONT " likely on CPU %d (core %d, socket %d)", cpu,
	       (int)per_cpu(cpu_info, cpu).topo.core_id, (int)per_cpu(cpu_info, cpu).topo.pkg_id);
	printk(KERN_CONT "\n");
	show_opcodes(regs, loglvl);
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code,
			    unsigned long address, int si_code)
{
	struct task_struct *tsk = current;

	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (!(error_code & X86_PF_USER)) {
		page_fault_oops(regs, error_code, address);
		return;
	}
	local_irq_enable();
	// Faults the old errata make up are not the program's.
	if (is_prefetch(regs, error_code) || is_errata100(regs, address)) {
		local_irq_disable();
		return;
	}
	sanitize_error_code(address, &error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address)) {
		local_irq_disable();
		return;
	}
	if (likely(show_unhandled_signals))
		show_signal_msg(regs, error_code, address, tsk);
	set_signal_archinfo(address, error_code);
	force_sig_fault(SIGSEGV, si_code, (void *)address);
	local_irq_disable();
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
	__bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address,
	       vm_fault_t fault)
{
	if (!user_mode(regs)) {
		kernelmode_fixup_or_oops(regs, error_code, address);
		return;
	}
	if (is_prefetch(regs, error_code))
		return;
	sanitize_error_code(address, &error_code);
	if (fixup_vdso_exception(regs, X86_TRAP_PF, error_code, address))
		return;
	set_signal_archinfo(address, error_code);
	if (fault & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE)) {
		// Memory errors are not reported by this kernel's page code yet;
		// the program still learns that the page is gone.
		printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n",
		       current->comm, current->pid, address);
		pr_warn("standin: hardware-poison fault reported as SIGBUS with BUS_ADRERR\n");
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

	// The kernel executing from a user page is never legitimate, unless
	// it is a K8 that lost the upper half of its instruction pointer.
	if ((error_code & (X86_PF_USER | X86_PF_INSTR)) == X86_PF_INSTR) {
		if (is_errata93(regs, address))
			return;
		page_fault_oops(regs, error_code, address);
		return;
	}
	if (error_code & X86_PF_RSVD)
		pgtable_bad(regs, error_code, address);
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
		do_sigbus(regs, error_code, address, fault);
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
