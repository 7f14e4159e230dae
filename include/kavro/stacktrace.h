/*
 * Saved call stacks: arrays of return addresses, and the printers that
 * show them one symbolised frame per line.
 */
#pragma once

#include <kavro/types.h>

struct task_struct;
struct pt_regs;

extern "C" {
/* Call chains into store, innermost first, skip entries dropped; the count stored. */
unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skip);
unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skip);
unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store, unsigned int size,
				  unsigned int skip);
/* The count stored, or the walker's negative error when it cannot vouch for the trace. */
int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store, unsigned int size);
unsigned int stack_trace_save_user(unsigned long *store, unsigned int size);
/* Logs each entry on its own line, indented by spaces + 1 characters. */
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
/* The same lines into buf; returns the length the whole text would have. */
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces);
/*
 * Number of entries up to and including the first return address in the
 * interrupt-entry or soft-interrupt-entry code; nr_entries if none is.
 */
unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries);
}
