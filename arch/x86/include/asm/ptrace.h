/* The register frame saved at every kernel entry. */
#pragma once

#include <kavro/types.h>

struct pt_regs {
	unsigned long r15;
	unsigned long r14;
	unsigned long r13;
	unsigned long r12;
	unsigned long bp;
	unsigned long bx;
	unsigned long r11;
	unsigned long r10;
	unsigned long r9;
	unsigned long r8;
	unsigned long ax;
	unsigned long cx;
	unsigned long dx;
	unsigned long si;
	unsigned long di;
	/* System-call number, error code, vector or -1. */
	unsigned long orig_ax;
	unsigned long ip;
	unsigned long cs;
	unsigned long flags;
	unsigned long sp;
	unsigned long ss;
};
static_assert(sizeof(struct pt_regs) == 168, "pt_regs is 21 words");

static inline bool user_mode(const struct pt_regs *regs)
{
	return (regs->cs & 3) != 0;
}
