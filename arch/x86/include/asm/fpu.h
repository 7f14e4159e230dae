/*
 * Per-thread FPU, vector and extended register state, in the XSAVE
 * standard format (or the FXSAVE image on processors without XSAVE).
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

/* State components. */
#define XFEATURE_MASK_FP 0x001ULL
#define XFEATURE_MASK_SSE 0x002ULL
#define XFEATURE_MASK_YMM 0x004ULL
#define XFEATURE_MASK_OPMASK 0x020ULL
#define XFEATURE_MASK_ZMM_Hi256 0x040ULL
#define XFEATURE_MASK_Hi16_ZMM 0x080ULL
#define XFEATURE_MASK_FPSSE (XFEATURE_MASK_FP | XFEATURE_MASK_SSE)
#define XFEATURE_MASK_AVX512 (XFEATURE_MASK_OPMASK | XFEATURE_MASK_ZMM_Hi256 | XFEATURE_MASK_Hi16_ZMM)

#define FP_XSTATE_MAGIC1 0x46505853U
#define FP_XSTATE_MAGIC2 0x46505845U
#define FXSAVE_SIZE 512
#define XSAVE_HDR_OFFSET 512
#define XSAVE_HDR_SIZE 64
#define FPU_REGS_AREA 4096

struct fxregs_state {
	u16 cwd;
	u16 swd;
	u16 twd;
	u16 fop;
	u64 rip;
	u64 rdp;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];
	u32 xmm_space[64];
	u32 padding[12];
	u32 sw_reserved[12];
} __attribute__((aligned(16)));
static_assert(sizeof(struct fxregs_state) == 512);

struct xstate_header {
	u64 xfeatures;
	u64 xcomp_bv;
	u64 reserved[6];
};
static_assert(sizeof(struct xstate_header) == 64);

// The extended components follow the header; the union below sizes the
// whole area.
struct xregs_state {
	struct fxregs_state i387;
	struct xstate_header header;
};

union fpregs_state {
	struct fxregs_state fxsave;
	struct xregs_state xsave;
	u8 __padding[FPU_REGS_AREA];
};


/*
 * The register components a process may use, and the buffer sizes they
 * need. Held by the thread-group leader; reset by exec.
 */
struct fpu_state_perm {
	u64 __state_perm;
	unsigned int __state_size;
	unsigned int __user_state_size;
};

struct fpu {
	unsigned int last_cpu;
	/* For the process (the leader's counts) and for guest buffers. */
	struct fpu_state_perm perm;
	struct fpu_state_perm guest_perm;
	union fpregs_state regs __attribute__((aligned(64)));
};

struct task_struct;

extern "C" {
/* Bytes of the standard-format image user space sees (signal frames). */
extern unsigned int fpu_user_size;
extern u64 fpu_user_xfeatures;

void fpu__init_cpu(void);
void fpu__init_system(void);
/* Stores the live registers into the current task's buffer. */
void save_fpregs_to_fpstate(struct fpu *fpu);
void restore_fpregs_from_fpstate(struct fpu *fpu);
/* Context switch: the outgoing user task's registers go to its buffer. */
void switch_fpu_prepare(struct task_struct *prev);
void switch_fpu_finish(struct task_struct *next);
/* On the way to user mode, when TIF_NEED_FPU_LOAD is set. */
void switch_fpu_return(void);
/* A new task starts with a copy of its creator's state. */
void fpu_clone(struct task_struct *dst, struct task_struct *src);
/* exec and signal delivery: the initial state. */
void fpu__clear_user_states(struct fpu *fpu);
void fpu_flush_thread(void);
/* Signal frames. */
unsigned long fpu__alloc_mathframe(unsigned long sp, unsigned long *buf_fx, unsigned long *size);
bool copy_fpstate_to_sigframe(unsigned long buf_fx, unsigned long size);
bool fpu__restore_sig(unsigned long buf_fx);
unsigned long fpu__get_fpstate_size(void);
/* The architecture process-control codes for register components. */
long fpu_xstate_prctl(int option, unsigned long arg2);
}
