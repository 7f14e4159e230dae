/*
 * The hardened user-copy check's findings, kept apart from the report so
 * that the rules can be examined without stopping the kernel.
 */
#pragma once

#include <kavro/types.h>

struct slab;

/* What a refused copy is reported as: the kind of memory, and where. */
struct usercopy_violation {
	const char *name;
	const char *detail;
	unsigned long offset;
	unsigned long len;
};

extern "C" {
/*
 * True (with *v filled) when [addr, addr + n) is no legitimate copy range.
 * Only addresses are looked at, never the bytes behind them.
 */
bool usercopy_find_violation(unsigned long addr, unsigned long n, struct usercopy_violation *v);
/* The slab allocator's part: whether the range stays in one object's window. */
bool slab_usercopy_find_violation(unsigned long addr, unsigned long n, const struct slab *slab,
				  struct usercopy_violation *v);
}
