// Exception tables: sorting, binary search and the trimming of module
// entries for discarded init code. The entries are position-relative, so
// the sort brings its own swap that keeps each entry pointing at the same
// instruction and fixup when it moves.
#include <kavro/extable.h>
#include <kavro/bsearch.h>
#include <kavro/init.h>
#include <kavro/module.h>
#include <kavro/printk.h>
#include <kavro/sort.h>

extern "C" {
/* The module loader's and the BPF JIT's tables, when they are part of the image. */
const struct exception_table_entry *search_module_extables(unsigned long addr) __weak;
const struct exception_table_entry *search_bpf_extables(unsigned long addr) __weak;
}

namespace {

/* The linker does not sort the kernel's table, so it is sorted at boot. */
bool main_extable_sort_needed = true;

int cmp_ex_sort(const void *a, const void *b)
{
	unsigned long x = ex_to_insn(static_cast<const struct exception_table_entry *>(a));
	unsigned long y = ex_to_insn(static_cast<const struct exception_table_entry *>(b));

	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

/*
 * Entry a takes b's targets and b takes a's: each displacement is corrected
 * by the distance between the two entries. The data word is absolute.
 */
void swap_ex(void *a, void *b, int size)
{
	auto *x = static_cast<struct exception_table_entry *>(a);
	auto *y = static_cast<struct exception_table_entry *>(b);
	int delta = (char *)b - (char *)a;
	struct exception_table_entry tmp = *x;

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->data = y->data;
	y->data = tmp.data;
}

int cmp_ex_search(const void *key, const void *elt)
{
	unsigned long value = *static_cast<const unsigned long *>(key);
	unsigned long insn = ex_to_insn(static_cast<const struct exception_table_entry *>(elt));

	if (value > insn)
		return 1;
	if (value < insn)
		return -1;
	return 0;
}

} // namespace

extern "C" {

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex_sort, swap_ex);
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value)
{
	return static_cast<const struct exception_table_entry *>(
		bsearch(&value, base, num, sizeof(struct exception_table_entry), cmp_ex_search));
}

/*
 * Only the ends are trimmed: an entry for init code between two others stays,
 * harmlessly, since nothing will fault there once the code is gone.
 */
void trim_init_extable(struct module *m)
{
	while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[0]), m)) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries &&
	       within_module_init(ex_to_insn(&m->extable[m->num_exentries - 1]), m))
		m->num_exentries--;
}

void __init sort_main_extable(void)
{
	struct exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;

	if (main_extable_sort_needed && stop > start) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(start, stop);
	}
}

const struct exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = search_kernel_exception_table(addr);

	if (!e && search_module_extables)
		e = search_module_extables(addr);
	if (!e && search_bpf_extables)
		e = search_bpf_extables(addr);
	return e;
}

} // extern "C"
