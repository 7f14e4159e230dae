// Hosted layer: the stack-trace printers and the interrupt-entry filter.
// The kernel's own (kernel/stacktrace.cpp) sit on the architecture's frame
// walker, which a host program does not have; these print the same lines.
// Weak, so a test may define its own filter.
#include "kavro_host.h"

#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/stacktrace.h>

extern "C" {

__attribute__((weak)) void stack_trace_print(const unsigned long *entries, unsigned int nr_entries,
					     int spaces)
{
	for (unsigned int i = 0; entries && i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

__attribute__((weak)) int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
					      unsigned int nr_entries, int spaces)
{
	int generated, total = 0;

	for (unsigned int i = 0; entries && i < nr_entries && size; i++) {
		generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
		total += generated;
		if ((size_t)generated >= size)
			break;
		buf += generated;
		size -= generated;
	}
	return total;
}

// No interrupt-entry code runs on the host: nothing is cut.
__attribute__((weak)) unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	return nr_entries;
}

} // extern "C"
