// Saved call chains: the architecture's walker fills a caller's array of
// return addresses, innermost first, and the printers show them one
// symbolised frame per line.

#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/stacktrace.h>
#include <asm/unwind.h>

extern "C" char __irqentry_text_start[], __irqentry_text_end[];

namespace {

struct stacktrace_cookie {
	unsigned long *store;
	unsigned int size;
	unsigned int skip;
	unsigned int len;
};

bool stack_trace_consume_entry(void *cookie, unsigned long addr)
{
	auto *c = static_cast<struct stacktrace_cookie *>(cookie);

	if (c->len >= c->size)
		return false;
	if (c->skip > 0) {
		c->skip--;
		return true;
	}
	c->store[c->len++] = addr;
	return c->len < c->size;
}

} // namespace

extern "C" {

void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces)
{
	if (WARN_ON(!entries))
		return;
	for (unsigned int i = 0; i < nr_entries; i++)
		printk("%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
}

int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries,
			unsigned int nr_entries, int spaces)
{
	int generated, total = 0;

	if (WARN_ON(!entries))
		return 0;
	for (unsigned int i = 0; i < nr_entries && size; i++) {
		generated = snprintf(buf, size, "%*c%pS\n", 1 + spaces, ' ', (void *)entries[i]);
		total += generated;
		// The line did not fit: it is cut, and nothing follows it.
		if ((size_t)generated >= size)
			break;
		buf += generated;
		size -= generated;
	}
	return total;
}

// Dropping this function's own frame too: skip + 1.
noinline unsigned int stack_trace_save(unsigned long *store, unsigned int size, unsigned int skip)
{
	struct stacktrace_cookie c = {store, size, skip + 1, 0};

	arch_stack_walk(stack_trace_consume_entry, &c, current, nullptr);
	return c.len;
}

unsigned int stack_trace_save_regs(struct pt_regs *regs, unsigned long *store, unsigned int size,
				   unsigned int skip)
{
	struct stacktrace_cookie c = {store, size, skip, 0};

	arch_stack_walk(stack_trace_consume_entry, &c, current, regs);
	return c.len;
}

// Other tasks do not run yet: only the current one can be walked, and its
// stack lives as long as it does.
noinline unsigned int stack_trace_save_tsk(struct task_struct *tsk, unsigned long *store,
					   unsigned int size, unsigned int skip)
{
	struct stacktrace_cookie c = {store, size, skip + (tsk == current), 0};

	arch_stack_walk(stack_trace_consume_entry, &c, tsk, nullptr);
	return c.len;
}

int stack_trace_save_tsk_reliable(struct task_struct *tsk, unsigned long *store,
				  unsigned int size)
{
	struct stacktrace_cookie c = {store, size, 0, 0};
	int ret = arch_stack_walk_reliable(stack_trace_consume_entry, &c, tsk);

	return ret ? ret : (int)c.len;
}

// Every task is a kernel thread until user mode exists: no user stack.
unsigned int stack_trace_save_user(unsigned long *store, unsigned int size)
{
	return 0;
}

unsigned int filter_irq_stacks(unsigned long *entries, unsigned int nr_entries)
{
	for (unsigned int i = 0; i < nr_entries; i++) {
		if (entries[i] >= (unsigned long)__irqentry_text_start &&
		    entries[i] < (unsigned long)__irqentry_text_end)
			return i + 1; // keep the entry itself, drop the interrupted context
	}
	return nr_entries;
}

} // extern "C"
