/* Resolving code addresses to symbol names. */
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
}
