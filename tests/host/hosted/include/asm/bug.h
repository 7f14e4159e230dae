/*
 * Hosted layer: the same "ud2" trap and "__bug_table" record as in the
 * kernel (the host is x86-64 too). The hosted SIGILL handler plays the
 * kernel's invalid-opcode handler and calls report_bug(); each site also
 * references that handler so the linker brings it in.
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
			     "\t.popsection\n"                                 \
			     "\t.pushsection hosted_bug_refs,\"aw\"\n"         \
			     "\t.quad hosted_bug_trap_handler\n"               \
			     "\t.popsection" ::"i"(__FILE__),                  \
			     "i"(__LINE__), "i"(flags),                        \
			     "i"(sizeof(struct bug_entry)))

/* Host code lives at low addresses: only the instruction bytes are checked. */
static inline bool is_valid_bugaddr(unsigned long addr)
{
	unsigned short insn;

	/* Trap sites are not aligned. */
	__builtin_memcpy(&insn, (const void *)addr, sizeof(insn));
	return insn == 0x0b0f;
}
