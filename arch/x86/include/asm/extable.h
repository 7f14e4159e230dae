/*
 * Exception-table entries: instructions allowed to fault and where execution
 * continues when they do. Both addresses are displacements from their own
 * fields, so the table needs no relocation, and an entry that moves must be
 * adjusted by the distance it moved.
 */
#pragma once

#include <kavro/types.h>

struct exception_table_entry {
	int insn;
	int fixup;
	/* Handler type and argument; only the architecture reads it. */
	int data;
};
static_assert(sizeof(struct exception_table_entry) == 12);
static_assert(__builtin_offsetof(struct exception_table_entry, fixup) == 4);
static_assert(__builtin_offsetof(struct exception_table_entry, data) == 8);

static inline unsigned long ex_to_insn(const struct exception_table_entry *x)
{
	return (unsigned long)&x->insn + x->insn;
}

static inline unsigned long ex_fixup_addr(const struct exception_table_entry *x)
{
	return (unsigned long)&x->fixup + x->fixup;
}
