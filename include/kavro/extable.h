/* Exception tables: sorting, searching and trimming, independent of the processor. */
#pragma once

#include <kavro/types.h>
#include <asm/extable.h>

struct module;

extern "C" {
extern struct exception_table_entry __start___ex_table[];
extern struct exception_table_entry __stop___ex_table[];

/* Sorts [start, finish) by ascending instruction address. */
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
/* The entry of a sorted table whose instruction address is value, or NULL. */
const struct exception_table_entry *search_extable(const struct exception_table_entry *base,
						   size_t num, unsigned long value);
/* Drops the leading and trailing entries for the module's init code. */
void trim_init_extable(struct module *m);

/* The kernel's own table, then the modules' and the compiled BPF programs'. */
const struct exception_table_entry *search_exception_tables(unsigned long addr);
const struct exception_table_entry *search_kernel_exception_table(unsigned long addr);
void sort_main_extable(void);
}
