/* Resolving code addresses to symbol names, and names to addresses. */
#pragma once

#include <kavro/types.h>

#define KSYM_NAME_LEN 512
/* Name, "+0x" offset, "/0x" size and " [module]", with room to spare. */
#define KSYM_SYMBOL_LEN 666

extern "C" {
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
int kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, const unsigned char **modbuildid, char *namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end);
unsigned long kallsyms_sym_address(int idx);
char kallsyms_symbol_type(unsigned long idx);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data);
int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name,
				  void *data);
}
