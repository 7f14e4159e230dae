/* The vDSO images the kernel carries and maps into new programs. */
#pragma once

#include <kavro/types.h>

struct pt_regs;
struct task_struct;
struct time_namespace;
struct kavro_binprm;

// One image: its bytes (patched at boot for this CPU), padded to whole
// pages, and the offsets the kernel needs, relative to the image's start.
// Generated at build time by scripts/vdso2c.py.
struct vdso_image {
	void *data;
	unsigned long size; /* a multiple of the page size */
	unsigned long alt, alt_len;
	unsigned long extable_base, extable_len;
	const void *extable;
	long sym_vvar_start; /* the data pages begin this far below the code */
	long sym_vvar_page;
	long sym_pvclock_page;
	long sym_hvclock_page;
	long sym_timens_page;
	long sym_VDSO32_NOTE_MASK;
	long sym___kernel_sigreturn;
	long sym___kernel_rt_sigreturn;
	long sym___kernel_vsyscall;
	long sym_int80_landing_pad;
	long sym_vdso32_sigreturn_landing_pad;
	long sym_vdso32_rt_sigreturn_landing_pad;
};

// One entry of an image's exception table, relative to the image's
// address plus extable_base.
struct vdso_exception_table_entry {
	int insn, fixup;
};

extern "C" {

extern const struct vdso_image vdso_image_64;

int arch_setup_additional_pages(struct kavro_binprm *bprm, int uses_interp);
int map_vdso_once(const struct vdso_image *image, unsigned long addr);
bool fixup_vdso_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			  unsigned long fault_addr);
int vdso_join_timens(struct task_struct *task, struct time_namespace *ns);

} // extern "C"
