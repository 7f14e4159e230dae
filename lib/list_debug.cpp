// Integrity checks run before every list insertion and deletion. A
// failing check means memory was corrupted or an entry was reused while
// linked; carrying on would spread the damage, so the system stops.
#include <kavro/bug.h>
#include <kavro/list.h>
#include <kavro/printk.h>

extern "C" {

bool __list_add_valid_or_report(struct list_head *new_, struct list_head *prev,
				 struct list_head *next)
{
	if (!prev) {
		pr_err("list_add corruption. prev is NULL.\n");
		BUG();
	}
	if (!next) {
		pr_err("list_add corruption. next is NULL.\n");
		BUG();
	}
	if (next->prev != prev) {
		pr_err("list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
		       prev, next->prev, next);
		BUG();
	}
	if (prev->next != next) {
		pr_err("list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
		       next, prev->next, prev);
		BUG();
	}
	if (new_ == prev || new_ == next) {
		pr_err("list_add double add: new=%px, prev=%px, next=%px.\n", new_, prev, next);
		BUG();
	}
	return true;
}

bool __list_del_entry_valid_or_report(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	if (!next) {
		pr_err("list_del corruption, %px->next is NULL\n", entry);
		BUG();
	}
	if (!prev) {
		pr_err("list_del corruption, %px->prev is NULL\n", entry);
		BUG();
	}
	if ((void *)next == LIST_POISON1) {
		pr_err("list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry, next);
		BUG();
	}
	if ((void *)prev == LIST_POISON2) {
		pr_err("list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry, prev);
		BUG();
	}
	if (prev->next != entry) {
		pr_err("list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
		       entry, prev->next, prev);
		BUG();
	}
	if (next->prev != entry) {
		pr_err("list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
		       entry, next->prev, next);
		BUG();
	}
	return true;
}

} // extern "C"
