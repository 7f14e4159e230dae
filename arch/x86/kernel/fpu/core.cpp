/*
 * FPU state: boot and per-CPU set-up, the per-thread buffer, the hand-off
 * at context switch (the outgoing thread's registers are saved, the
 * incoming one's are loaded on its way back to user mode), fork and exec,
 * and the state in signal frames.
 *
 * The kernel itself never uses these registers (it is built for general
 * registers only), so between a save and the next load the registers
 * belong to nobody.
 *
 * Signal frames go through the thread's buffer: the registers are saved
 * into it and copied out with the user-copy routines, which survive a
 * fault; on sigreturn the frame is copied in, checked and loaded.
 */
#include <kavro/coredump.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/fpu.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>
#include <uapi/asm/prctl.h>

/* The software descriptor a signal frame carries in the legacy area. */
struct _fpx_sw_bytes {
	u32 magic1;
	u32 extended_size;
	u64 xfeatures;
	u32 xstate_size;
	u32 padding[7];
};
static_assert(sizeof(struct _fpx_sw_bytes) == 48);

#define X86_CR4_OSFXSR 0x00000200UL
#define X86_CR4_OSXMMEXCPT 0x00000400UL
#define X86_CR0_EM 0x00000004UL
#define X86_CR0_TS 0x00000008UL

/* The user components this kernel manages: x87, SSE, AVX, AVX-512. */
#define XFEATURES_MANAGED (XFEATURE_MASK_FPSSE | XFEATURE_MASK_YMM | XFEATURE_MASK_AVX512)

extern "C" {

unsigned int fpu_user_size = FXSAVE_SIZE;
u64 fpu_user_xfeatures = XFEATURE_MASK_FPSSE;
static bool use_xsave;
static u32 mxcsr_feature_mask = 0xffffffffU;
static union fpregs_state init_fpstate __attribute__((aligned(64)));

void cr4_set_bits(unsigned long mask);

static inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" ::"a"((u32)value), "d"((u32)(value >> 32)), "c"(index));
}

static inline void xsave(union fpregs_state *st, u64 mask)
{
	asm volatile("xsave64 %0" : "+m"(*st) : "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

static inline void xrstor(const union fpregs_state *st, u64 mask)
{
	asm volatile("xrstor64 %0" ::"m"(*st), "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

static inline void fxsave(union fpregs_state *st)
{
	asm volatile("fxsave64 %0" : "=m"(st->fxsave) : : "memory");
}

static inline void fxrstor(const union fpregs_state *st)
{
	asm volatile("fxrstor64 %0" ::"m"(st->fxsave) : "memory");
}

void fpu__init_cpu(void)
{
	unsigned long cr0;
	asm volatile("mov %%cr0, %0" : "=r"(cr0));
	cr0 &= ~(X86_CR0_EM | X86_CR0_TS);
	cr0 |= X86_CR0_MP | X86_CR0_NE;
	asm volatile("mov %0, %%cr0" ::"r"(cr0) : "memory");

	cr4_set_bits(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
	if (use_xsave) {
		cr4_set_bits(X86_CR4_OSXSAVE);
		xsetbv(0, fpu_user_xfeatures);
	}
	asm volatile("fninit");
}

void __init fpu__init_system(void)
{
	if (boot_cpu_has(X86_FEATURE_XSAVE)) {
		u32 eax = 0xd, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		u64 supported = ((u64)edx << 32 | eax) & XFEATURES_MANAGED;
		// AVX-512 is taken whole or not at all, and only with AVX.
		if ((supported & XFEATURE_MASK_AVX512) != XFEATURE_MASK_AVX512 ||
		    !(supported & XFEATURE_MASK_YMM))
			supported &= ~XFEATURE_MASK_AVX512;
		if (!boot_cpu_has(X86_FEATURE_AVX))
			supported &= ~(XFEATURE_MASK_YMM | XFEATURE_MASK_AVX512);
		fpu_user_xfeatures = supported | XFEATURE_MASK_FPSSE;
		use_xsave = true;
	}
	fpu__init_cpu();

	if (use_xsave) {
		// With XCR0 set, leaf 0xd sub-leaf 0 EBX is the standard-format
		// size of the enabled components.
		u32 eax = 0xd, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		fpu_user_size = ebx;
		if (fpu_user_size > FPU_REGS_AREA) {
			// More than the buffer holds: fall back to AVX at most.
			fpu_user_xfeatures &= ~XFEATURE_MASK_AVX512;
			xsetbv(0, fpu_user_xfeatures);
			eax = 0xd;
			ecx = 0;
			native_cpuid(&eax, &ebx, &ecx, &edx);
			fpu_user_size = ebx;
		}
	}

	// The initial image: the hardware's init state with the x87 control
	// word and MXCSR every program expects.
	memset(&init_fpstate, 0, sizeof(init_fpstate));
	init_fpstate.fxsave.cwd = 0x37f;
	init_fpstate.fxsave.mxcsr = 0x1f80;

	static union fpregs_state probe __attribute__((aligned(64)));
	memset(&probe, 0, sizeof(probe));
	fxsave(&probe);
	if (probe.fxsave.mxcsr_mask)
		mxcsr_feature_mask &= probe.fxsave.mxcsr_mask;
	else
		mxcsr_feature_mask &= 0x0000ffbf;
	init_fpstate.fxsave.mxcsr_mask = mxcsr_feature_mask;

	pr_info("x86/fpu: Enabled xstate features 0x%llx, context size is %u bytes, using '%s' format.\n",
		(unsigned long long)fpu_user_xfeatures, fpu_user_size, use_xsave ? "standard" : "fxsave");
}

void save_fpregs_to_fpstate(struct fpu *fpu)
{
	if (use_xsave)
		xsave(&fpu->regs, fpu_user_xfeatures);
	else
		fxsave(&fpu->regs);
}

void restore_fpregs_from_fpstate(struct fpu *fpu)
{
	if (use_xsave)
		xrstor(&fpu->regs, fpu_user_xfeatures);
	else
		fxrstor(&fpu->regs);
}

static inline bool is_user_task(struct task_struct *t)
{
	return !(t->flags & (PF_KTHREAD | PF_USER_WORKER));
}

void switch_fpu_prepare(struct task_struct *prev)
{
	if (is_user_task(prev) && !test_tsk_thread_flag(prev, TIF_NEED_FPU_LOAD)) {
		save_fpregs_to_fpstate(&prev->thread.fpu);
		set_tsk_thread_flag(prev, TIF_NEED_FPU_LOAD);
	}
}

void switch_fpu_finish(struct task_struct *next)
{
	(void)next;
}

void switch_fpu_return(void)
{
	struct task_struct *t = current;
	unsigned long flags;

	local_irq_save(flags);
	if (test_tsk_thread_flag(t, TIF_NEED_FPU_LOAD)) {
		restore_fpregs_from_fpstate(&t->thread.fpu);
		clear_tsk_thread_flag(t, TIF_NEED_FPU_LOAD);
	}
	local_irq_restore(flags);
}

// The registers of a task still running its user program are live; the
// buffer is only current once they were saved.
static void sync_fpstate(struct task_struct *t)
{
	unsigned long flags;
	local_irq_save(flags);
	if (!test_tsk_thread_flag(t, TIF_NEED_FPU_LOAD)) {
		save_fpregs_to_fpstate(&t->thread.fpu);
		set_tsk_thread_flag(t, TIF_NEED_FPU_LOAD);
	}
	local_irq_restore(flags);
}

// Every component this kernel manages is enabled for every process from
// the start: none is dynamic (no buffer enlargement on first use).
static void fpstate_reset_perms(struct fpu *fpu)
{
	fpu->perm.__state_perm = fpu_user_xfeatures;
	fpu->perm.__state_size = fpu_user_size;
	fpu->perm.__user_state_size = fpu_user_size;
	fpu->guest_perm = fpu->perm;
}

void fpu_clone(struct task_struct *dst, struct task_struct *src)
{
	dst->thread.fpu.last_cpu = ~0U;
	// A new process inherits its creator's permissions; threads read the leader's.
	if (!is_user_task(src) || (src->flags & PF_KTHREAD)) {
		fpstate_reset_perms(&dst->thread.fpu);
	} else {
		dst->thread.fpu.perm = src->group_leader->thread.fpu.perm;
		dst->thread.fpu.guest_perm = src->group_leader->thread.fpu.guest_perm;
	}
	if (!is_user_task(src) || (src->flags & PF_KTHREAD)) {
		memcpy(&dst->thread.fpu.regs, &init_fpstate, fpu_user_size);
	} else {
		sync_fpstate(src);
		memcpy(&dst->thread.fpu.regs, &src->thread.fpu.regs, fpu_user_size);
	}
	set_tsk_thread_flag(dst, TIF_NEED_FPU_LOAD);
}

void fpu__clear_user_states(struct fpu *fpu)
{
	unsigned long flags;
	local_irq_save(flags);
	memcpy(&fpu->regs, &init_fpstate, fpu_user_size);
	set_thread_flag(TIF_NEED_FPU_LOAD);
	local_irq_restore(flags);
}

void fpu_flush_thread(void)
{
	fpstate_reset_perms(&current->thread.fpu);
	fpu__clear_user_states(&current->thread.fpu);
}

/* ---- Component permissions ---- */

// Requestable components: only the tile data (18) would be, and this
// kernel does not manage it, so no request can be granted.
static constexpr u64 xstate_prctl_req[19] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
					      0, 0, 0, 0, 0, 0, 0, 0, 1ULL << 18};
// The user components: x87, SSE, AVX, both MPX, the three AVX-512,
// protection keys and both AMX.
static constexpr u64 MASK_USER_SUPPORTED = 0x602FF;
// Once a guest buffer exists the guest set no longer changes.
static constexpr u64 FPU_GUEST_PERM_LOCKED = 1ULL << 63;

static long xstate_request_perm(unsigned long idx, bool guest)
{
	if (idx >= ARRAY_SIZE(xstate_prctl_req))
		return -EINVAL;
	u64 requested = xstate_prctl_req[idx];
	if (!requested || (fpu_user_xfeatures & requested) != requested)
		return -EOPNOTSUPP;
	const struct fpu *leader = &current->group_leader->thread.fpu;
	u64 perm = READ_ONCE(guest ? leader->guest_perm.__state_perm : leader->perm.__state_perm);
	if ((perm & requested) == requested)
		return 0;
	if (guest && (perm & FPU_GUEST_PERM_LOCKED))
		return -EBUSY;
	// A managed component is already permitted; there is nothing to grant.
	return -EOPNOTSUPP;
}

long fpu_xstate_prctl(int option, unsigned long arg2)
{
	auto uptr = UserPtr<u64>::from_addr(arg2);
	const struct fpu *leader = &current->group_leader->thread.fpu;

	switch (option) {
	case ARCH_XCOMP_GET_SUPPORTED:
		return put_user(fpu_user_xfeatures | XFEATURE_MASK_FPSSE, uptr);
	case ARCH_XCOMP_GET_PERMITTED:
		return put_user(READ_ONCE(leader->perm.__state_perm) & MASK_USER_SUPPORTED, uptr);
	case ARCH_XCOMP_GET_GUEST_PERMITTED:
		return put_user(READ_ONCE(leader->guest_perm.__state_perm) & MASK_USER_SUPPORTED, uptr);
	case ARCH_XCOMP_REQUEST:
		return xstate_request_perm(arg2, false);
	case ARCH_XCOMP_REQUEST_GUEST:
		return xstate_request_perm(arg2, true);
	}
	return -EINVAL;
}

/* ---- Signal frames ---- */

static unsigned long sigframe_size(void)
{
	return fpu_user_size + (use_xsave ? 4 : 0);
}

unsigned long fpu__get_fpstate_size(void)
{
	return sigframe_size() + 112;
}

unsigned long fpu__alloc_mathframe(unsigned long sp, unsigned long *buf_fx, unsigned long *size)
{
	unsigned long frame_size = sigframe_size();
	sp = (sp - frame_size) & ~63UL;
	*buf_fx = sp;
	*size = frame_size;
	return sp;
}

bool copy_fpstate_to_sigframe(unsigned long buf_fx, unsigned long size)
{
	struct task_struct *t = current;
	struct fpu *fpu = &t->thread.fpu;

	if (!access_ok(UserPtr<const void>::from_addr(buf_fx), size))
		return false;
	sync_fpstate(t);

	struct _fpx_sw_bytes sw = {};
	sw.magic1 = FP_XSTATE_MAGIC1;
	sw.extended_size = fpu_user_size + 4;
	sw.xfeatures = fpu_user_xfeatures;
	sw.xstate_size = fpu_user_size;

	union fpregs_state *img = &fpu->regs;
	u64 saved_xfeatures = 0;
	if (use_xsave) {
		// Handlers that edit only the legacy area have it honoured.
		saved_xfeatures = img->xsave.header.xfeatures;
		img->xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
	}
	memcpy(&img->fxsave.sw_reserved, &sw, sizeof(sw));
	bool ok = copy_to_user(UserPtr<void>::from_addr(buf_fx), img, fpu_user_size) == 0;
	if (use_xsave) {
		img->xsave.header.xfeatures = saved_xfeatures;
		u32 magic2 = FP_XSTATE_MAGIC2;
		if (ok && copy_to_user(UserPtr<void>::from_addr(buf_fx + fpu_user_size), &magic2, 4))
			ok = false;
	}
	return ok;
}

bool fpu__restore_sig(unsigned long buf_fx)
{
	struct task_struct *t = current;
	struct fpu *fpu = &t->thread.fpu;

	if (!buf_fx) {
		fpu__clear_user_states(fpu);
		return true;
	}
	if (!access_ok(UserPtr<const void>::from_addr(buf_fx), sigframe_size()))
		goto fail;

	{
		union fpregs_state *img = &fpu->regs;
		u64 features = XFEATURE_MASK_FPSSE;
		bool legacy_only = true;
		struct _fpx_sw_bytes sw;

		if (use_xsave) {
			if (copy_from_user(&sw, UserPtr<const void>::from_addr(buf_fx + 464), sizeof(sw)))
				goto fail;
			if (sw.magic1 == FP_XSTATE_MAGIC1 && sw.xstate_size >= FXSAVE_SIZE + XSAVE_HDR_SIZE &&
			    sw.xstate_size <= fpu_user_size && sw.xstate_size <= sw.extended_size) {
				u32 magic2;
				if (copy_from_user(&magic2, UserPtr<const void>::from_addr(buf_fx + sw.xstate_size),
						   4))
					goto fail;
				if (magic2 == FP_XSTATE_MAGIC2) {
					legacy_only = false;
					features = sw.xfeatures & fpu_user_xfeatures;
				}
			}
		}

		// The registers are reloaded from the buffer on the way out.
		unsigned long flags;
		local_irq_save(flags);
		set_thread_flag(TIF_NEED_FPU_LOAD);
		local_irq_restore(flags);

		unsigned long len = legacy_only ? FXSAVE_SIZE : fpu_user_size;
		if (copy_from_user(img, UserPtr<const void>::from_addr(buf_fx), len))
			goto fail;
		if (img->fxsave.mxcsr & ~mxcsr_feature_mask)
			goto fail;
		if (use_xsave) {
			if (legacy_only) {
				// Everything past the legacy area goes to its init state.
				memset(&img->xsave.header, 0, sizeof(img->xsave.header));
				img->xsave.header.xfeatures = XFEATURE_MASK_FPSSE;
			} else {
				struct xstate_header *h = &img->xsave.header;
				// Reserved header bits and compaction are refused by
				// XRSTOR; the frame may not ask for them.
				if (h->xcomp_bv)
					goto fail;
				for (int i = 0; i < 6; i++)
					if (h->reserved[i])
						goto fail;
				h->xfeatures &= features;
			}
		}
		return true;
	}
fail:
	fpu__clear_user_states(fpu);
	return false;
}

/* ---- Core dumps ---- */

unsigned int fpu_core_xstate_size(void)
{
	return use_xsave ? fpu_user_size : 0;
}

// A thread's registers as a core file records them: the dumper's are
// still live, the parked threads' were saved when they left the CPU.
// The software bytes of the legacy area say which components follow.
void fpu_core_image(struct task_struct *t, void *buf, unsigned int size)
{
	if (t == current)
		sync_fpstate(t);
	if (size > FPU_REGS_AREA)
		size = FPU_REGS_AREA;
	memcpy(buf, &t->thread.fpu.regs, size);
	if (size >= FXSAVE_SIZE) {
		u64 sw[6] = {fpu_user_xfeatures, 0, 0, 0, 0, 0};
		memcpy(static_cast<u8 *>(buf) + 464, sw, sizeof(sw));
	}
}

struct x86_xfeat_component {
	u32 type;
	u32 size;
	u32 offset;
	u32 flags;
};
static_assert(sizeof(struct x86_xfeat_component) == 16);

static unsigned int xsave_layout_count(void)
{
	unsigned int n = 0;
	if (!use_xsave)
		return 0;
	for (int i = 2; i < 64; i++)
		if (fpu_user_xfeatures & (1ULL << i))
			n++;
	return n;
}

// The layout note tells a debugger where each extended component sits in
// the standard-format images of the thread notes.
unsigned int elf_coredump_extra_notes_size(void)
{
	unsigned int n = xsave_layout_count();
	return n ? 20 + 16 * n : 0;
}

int elf_coredump_extra_notes_write(struct coredump_params *cprm)
{
	unsigned int n = xsave_layout_count();
	if (!n)
		return 0;
	struct {
		u32 n_namesz, n_descsz, n_type;
		char name[8];
	} hdr = {6, 16 * n, 0x205, "KAVRO"};
	static_assert(sizeof(hdr) == 20);
	if (!dump_emit(cprm, &hdr, sizeof(hdr)))
		return 1;
	unsigned int written = 0;
	for (u32 i = 2; i < 64; i++) {
		if (!(fpu_user_xfeatures & (1ULL << i)))
			continue;
		u32 eax, ebx, ecx, edx;
		cpuid_count(0xd, i, &eax, &ebx, &ecx, &edx);
		struct x86_xfeat_component c = {i, eax, ebx, 0};
		if (!dump_emit(cprm, &c, sizeof(c)))
			return 1;
		written++;
	}
	return written == n ? 0 : 1;
}

} // extern "C"
