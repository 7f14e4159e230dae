/*
 * Loadable modules. Only the fields that the library's table code reads are
 * defined so far; the module loader adds the rest of the structure.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct exception_table_entry;

#define MODULE_NAME_LEN (64 - sizeof(unsigned long))

/* The memory regions a module is laid out in; the init ones go after start-up. */
enum mod_mem_type {
	MOD_TEXT = 0,
	MOD_DATA,
	MOD_RODATA,
	MOD_RO_AFTER_INIT,
	MOD_INIT_TEXT,
	MOD_INIT_DATA,
	MOD_INIT_RODATA,
	MOD_MEM_NUM_TYPES,
	MOD_INVALID = -1,
};

struct module_memory {
	void *base;
	unsigned int size;
};

struct module {
	char name[MODULE_NAME_LEN];
	struct module_memory mem[MOD_MEM_NUM_TYPES];
	/* The module's exception table, sorted at load time. */
	unsigned int num_exentries;
	const struct exception_table_entry *extable;
};

static inline bool within_module_mem_type(unsigned long addr, const struct module *mod,
					  enum mod_mem_type type)
{
	unsigned long base = (unsigned long)mod->mem[type].base;

	return addr - base < mod->mem[type].size;
}

static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
	return within_module_mem_type(addr, mod, MOD_INIT_TEXT) ||
	       within_module_mem_type(addr, mod, MOD_INIT_DATA) ||
	       within_module_mem_type(addr, mod, MOD_INIT_RODATA);
}

extern "C" {
/* Asks user space to load the module named by the format; 0 once asked. */
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);
}
#define request_module(...) __request_module(true, __VA_ARGS__)
