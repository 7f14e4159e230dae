// The legacy vsyscall page: old 64-bit programs call gettimeofday, time
// and getcpu at fixed addresses in the top page of the address space. The
// page is never executed; an instruction fetch there faults, and the user
// page-fault path hands the fault here to perform the system call and
// emulate the return. "vsyscall=" chooses how much of it exists.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/vsyscall.h>

extern "C" {
extern int show_unhandled_signals;
void force_fatal_sig(int sig);
// The calls the entries stand for; absent ones answer -ENOSYS.
long __x64_sys_gettimeofday(const struct pt_regs *regs) __attribute__((weak));
long __x64_sys_time(const struct pt_regs *regs) __attribute__((weak));
long __x64_sys_getcpu(const struct pt_regs *regs) __attribute__((weak));
}

namespace {

enum vsyscall_mode_t { EMULATE = 0, XONLY = 1, NONE = 2 };
vsyscall_mode_t vsyscall_mode = NONE;

constexpr unsigned long PF_WRITE = 1 << 1;
constexpr unsigned long PF_USER = 1 << 2;
constexpr unsigned long PF_INSTR = 1 << 4;

// What a reader of the page sees in "emulate" mode: at each entry
// "mov $nr, %rax; syscall; ret", every other byte int3.
struct vsyscall_page_bytes {
	u8 b[PAGE_SIZE];
};

constexpr vsyscall_page_bytes make_vsyscall_page()
{
	vsyscall_page_bytes p{};
	constexpr unsigned int nrs[3] = {96, 201, 309};
	for (auto &c : p.b)
		c = 0xcc;
	for (int i = 0; i < 3; i++) {
		u8 *e = &p.b[i * 0x400];
		const u8 code[10] = {0x48, 0xc7, 0xc0, (u8)nrs[i], (u8)(nrs[i] >> 8), 0, 0,
				     0x0f, 0x05, 0xc3};
		for (int j = 0; j < 10; j++)
			e[j] = code[j];
	}
	return p;
}

} // namespace

extern "C" {
alignas(PAGE_SIZE) const vsyscall_page_bytes __vsyscall_page = make_vsyscall_page();
}

namespace {

const struct vm_operations_struct gate_vma_ops = {
	.name = [](struct vm_area_struct *) -> const char * { return "[vsyscall]"; },
};

struct vm_area_struct gate_vma = [] {
	struct vm_area_struct v = {};
	v.vm_start = VSYSCALL_ADDR;
	v.vm_end = VSYSCALL_ADDR + PAGE_SIZE;
	v.vm_page_prot = __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED);
	v.vm_flags = VM_READ | VM_EXEC;
	v.vm_ops = &gate_vma_ops;
	return v;
}();

int __init vsyscall_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp("emulate", str))
		vsyscall_mode = EMULATE;
	else if (!strcmp("xonly", str))
		vsyscall_mode = XONLY;
	else if (!strcmp("none", str))
		vsyscall_mode = NONE;
	else
		return -EINVAL;
	return 0;
}
early_param("vsyscall", vsyscall_setup);

void warn_bad_vsyscall(const char *level, struct pt_regs *regs, const char *message)
{
	if (!show_unhandled_signals)
		return;
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	if (!__ratelimit(&rs))
		return;
	printk("%s%s[%d] %s ip:%lx cs:%x sp:%lx ax:%lx si:%lx di:%lx\n", level, current->comm,
	       current->pid, message, regs->ip, (unsigned int)regs->cs, regs->sp, regs->ax,
	       regs->si, regs->di);
}

// The entry number, or -EINVAL for an address between the entries.
int addr_to_vsyscall_nr(unsigned long addr)
{
	if ((addr & ~0xC00UL) != VSYSCALL_ADDR)
		return -EINVAL;
	int nr = (int)((addr & 0xC00UL) >> 10);
	return nr >= 3 ? -EINVAL : nr;
}

// A null pointer is a valid user address that means "store nothing". A
// pointer outside user space is refused as the store would have faulted.
bool write_ok_or_segv(unsigned long ptr, size_t size)
{
	if (!access_ok(UserPtr<const void>::from_addr(ptr), size)) {
		struct thread_struct *thread = &current->thread;
		thread->error_code = PF_USER | PF_WRITE;
		thread->cr2 = ptr;
		thread->trap_nr = 14;
		force_sig_fault(SIGSEGV, SEGV_MAPERR, (void *)ptr);
		return false;
	}
	return true;
}

// The user-bit on every table level above the page, so user mode may
// reach the one page the last level marks user-readable.
void __init set_vsyscall_pgtable_user_bits(void)
{
	pgd_t *pgd = pgd_offset_k(VSYSCALL_ADDR);
	set_pgd(pgd, __pgd(pgd_val(*pgd) | _PAGE_USER));
	p4d_t *p4d = p4d_offset(pgd, VSYSCALL_ADDR);
	if (pgtable_l5())
		set_p4d(p4d, __p4d(p4d_val(*p4d) | _PAGE_USER));
	pud_t *pud = pud_offset(p4d, VSYSCALL_ADDR);
	set_pud(pud, __pud(pud_val(*pud) | _PAGE_USER));
	pmd_t *pmd = pmd_offset(pud, VSYSCALL_ADDR);
	set_pmd(pmd, __pmd(pmd_val(*pmd) | _PAGE_USER));
}

} // namespace

extern "C" {

void __init map_vsyscall(void)
{
	if (vsyscall_mode == EMULATE) {
		native_set_fixmap(VSYSCALL_PAGE, __pa_symbol(&__vsyscall_page),
				  __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_GLOBAL |
					   _PAGE_NX));
		set_vsyscall_pgtable_user_bits();
	}
	if (vsyscall_mode == XONLY)
		gate_vma.vm_flags = VM_EXEC;
	BUILD_BUG_ON((unsigned long)__fix_to_virt(VSYSCALL_PAGE) != VSYSCALL_ADDR);
}

struct vm_area_struct *get_gate_vma(struct mm_struct *mm)
{
	// Only 64-bit programs get the page: exec sets the context flag.
	if (!mm || !(mm->context.flags & MM_CONTEXT_HAS_VSYSCALL) || vsyscall_mode == NONE)
		return nullptr;
	return &gate_vma;
}

bool in_gate_area(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma = get_gate_vma(mm);
	return vma && addr >= vma->vm_start && addr < vma->vm_end;
}

bool in_gate_area_no_mm(unsigned long addr)
{
	return vsyscall_mode != NONE && (addr & PAGE_MASK) == VSYSCALL_ADDR;
}

bool emulate_vsyscall(unsigned long error_code, struct pt_regs *regs, unsigned long address)
{
	unsigned long caller;
	long ret;

	// Only user-mode reads and instruction fetches are candidates.
	if ((error_code & (PF_WRITE | PF_USER)) != PF_USER)
		return false;
	if (!(error_code & PF_INSTR)) {
		// A read of the page: in "emulate" mode a read never faults here
		// unless something else is wrong, so say nothing.
		if (vsyscall_mode != EMULATE)
			warn_bad_vsyscall(KERN_INFO, regs,
					  "vsyscall read attempt denied -- look up the vsyscall kernel parameter if you need a workaround");
		return false;
	}
	// A fetch fault is reported at the instruction's address.
	WARN_ON_ONCE(address != regs->ip);

	if (vsyscall_mode == NONE) {
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall attempted with vsyscall=none");
		return false;
	}

	int nr = addr_to_vsyscall_nr(address);
	if (nr < 0) {
		warn_bad_vsyscall(KERN_WARNING, regs,
				  "misaligned vsyscall (exploit attempt or buggy program) -- look up the vsyscall kernel parameter if you need a workaround");
		force_sig(SIGSEGV);
		return true;
	}

	if (get_user(caller, UserPtr<unsigned long>::from_addr(regs->sp)) != 0) {
		warn_bad_vsyscall(KERN_WARNING, regs, "vsyscall with bad stack (exploit attempt?)");
		force_sig(SIGSEGV);
		return true;
	}

	static constexpr long syscall_nrs[3] = {96, 201, 309};
	long (*const calls[3])(const struct pt_regs *) = {__x64_sys_gettimeofday, __x64_sys_time,
							   __x64_sys_getcpu};
	bool ok;
	switch (nr) {
	case 0:
		ok = write_ok_or_segv(regs->di, 16) && write_ok_or_segv(regs->si, 8);
		break;
	case 1:
		ok = write_ok_or_segv(regs->di, 8);
		break;
	default:
		ok = write_ok_or_segv(regs->di, 4) && write_ok_or_segv(regs->si, 4);
		break;
	}
	if (!ok) {
		ret = -EFAULT;
	} else {
		// No system-call filter exists to consult, so the call is
		// neither skipped nor rewritten.
		regs->orig_ax = syscall_nrs[nr];
		regs->ax = -ENOSYS;
		regs->orig_ax = -1;
		if (nr == 2) {
			// getcpu's third argument is not part of the old entry.
			unsigned long saved_dx = regs->dx;
			regs->dx = 0;
			ret = calls[nr] ? calls[nr](regs) : -ENOSYS;
			regs->dx = saved_dx;
		} else {
			ret = calls[nr] ? calls[nr](regs) : -ENOSYS;
		}
	}

	if (ret == -EFAULT) {
		// The task has a signal pending for a bad pointer, or the call
		// faulted on a user address.
		warn_bad_vsyscall(KERN_INFO, regs, "vsyscall fault (exploit attempt?)");
		force_sig(SIGSEGV);
		return true;
	}
	regs->ax = ret;

	// The emulated RET.
	regs->ip = caller;
	regs->sp += 8;
	return true;
}

} // extern "C"
