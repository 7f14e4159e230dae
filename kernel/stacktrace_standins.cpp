// Stand-ins for the stack-trace printers and the interrupt-entry filter,
// until the stack-trace code is built: entries print one per line through
// %pS, and no entry is recognised as interrupt entry, so none is cut.

#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/stacktrace.h>

extern "C" {

__weak void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

__weak int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			       unsigned int nr_entries, int spaces)
{
	int total = 0;

	for (unsigned int i = 0; i < nr_entries; i++) {
		size_t off = (size_t)total < size ? (size_t)total : size;
		total += snprintf(buf ? buf + off : nullptr, size - off, "%*c%pS\n", 1 + spaces, ' ',
				  (void *)entries[i]);
	}
	return total;
}

__weak unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	return nr_entries;
}

} // extern "C"
