/*
 * Saved call stacks: arrays of return addresses, and the printers that
 * show them one symbolised frame per line.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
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
