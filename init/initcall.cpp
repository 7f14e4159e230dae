// Running one initcall: the blacklist from the command line, and the
// checks that an initcall left preemption and interrupts as it found them.

#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/kallsyms.h>
#include <kavro/sprintf.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/preempt.h>
#include <kavro/string.h>
#include "initcall.h"

namespace {

struct blacklist_entry {
	struct list_head next;
	char *buf;
};

LIST_HEAD(blacklisted_initcalls);

} // namespace

// "initcall_blacklist=a,b": each name, empty ones included, goes on the list.
static int __init initcall_blacklist(char *str)
{
	char *str_entry;
	do {
		str_entry = strsep(&str, ",");
		if (!str_entry)
			break;
		pr_debug("blacklisting initcall %s\n", str_entry);
		auto *entry = static_cast<blacklist_entry *>(
			memblock_alloc(sizeof(blacklist_entry), SMP_CACHE_BYTES));
		if (!entry)
			panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(*entry));
		size_t len = strlen(str_entry) + 1;
		entry->buf = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
		if (!entry->buf)
			panic("%s: Failed to allocate %zu bytes\n", __func__, len);
		strcpy(entry->buf, str_entry);
		list_add(&entry->next, &blacklisted_initcalls);
	} while (str);
	return 1;
}
__setup("initcall_blacklist=", initcall_blacklist);

extern "C" bool initcall_blacklisted(initcall_t fn)
{
	if (list_empty(&blacklisted_initcalls))
		return false;

	char fn_name[KSYM_SYMBOL_LEN];
	snprintf(fn_name, sizeof(fn_name), "%ps", (void *)fn);
	// Module symbols print as "name [module]": compare the name alone.
	char *blank = strchr(fn_name, ' ');
	if (blank)
		*blank = '\0';

	struct list_head *pos;
	list_for_each(pos, &blacklisted_initcalls) {
		auto *entry = container_of(pos, blacklist_entry, next);
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

extern "C" int do_one_initcall(initcall_t fn)
{
	int count = preempt_count();
	char msgbuf[64];

	if (initcall_blacklisted(fn))
		return -EPERM;

	msgbuf[0] = 0;
	int ret = fn();

	if (preempt_count() != count) {
		strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	if (irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", fn, msgbuf);

	add_device_randomness(nullptr, 0);
	return ret;
}
