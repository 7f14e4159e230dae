/*
 * The trap behind BUG and WARN: "ud2" at the site and a record in
 * "__bug_table" that lets report_bug() find the site's file, line and flags.
 * Included from <kavro/bug.h>, which defines struct bug_entry.
 */
#pragma once

#define _BUG_FLAGS(flags)                                                      \
	__asm__ __volatile__("1:\t.byte 0x0f, 0x0b\n"                          \
			     "\t.pushsection __bug_table,\"aw\"\n"            \
			     "2:\t.long 1b - .\n"                              \
			     "\t.long %c0 - .\n"                               \
			     "\t.word %c1\n"                                   \
			     "\t.word %c2\n"                                   \
			     "\t.org 2b + %c3\n"                               \
			     "\t.popsection" ::"i"(__FILE__),                  \
			     "i"(__LINE__), "i"(flags),                        \
			     "i"(sizeof(struct bug_entry)))

/* Lowest kernel-half address: a trap below it is a user address. */
#define BUG_ADDR_MIN ((1UL << 47) - 4096)

static inline bool is_valid_bugaddr(unsigned long addr)
{
	if (addr < BUG_ADDR_MIN)
		return false;
	unsigned short insn;

	/* Trap sites are not aligned. */
	__builtin_memcpy(&insn, (const void *)addr, sizeof(insn));
	return insn == 0x0b0f;
}
