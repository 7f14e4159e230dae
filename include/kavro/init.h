/*
 * Boot-only code and data, initcall levels and command-line set-up hooks.
 *
 * Everything marked __init lives in sections that are released once the
 * first user program is about to run.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

#define __init __section(".init.text") __cold notrace
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __ro_after_init __section(".data..ro_after_init")
#define __page_aligned_data __section(".data..page_aligned") __aligned(4096)
#define __page_aligned_bss __section(".bss..page_aligned") __aligned(4096)

/*
 * An initcall entry is a 32-bit signed offset from the entry itself to
 * the function: half the size of a pointer and position independent.
 */
typedef int initcall_entry_t;

static inline initcall_t initcall_from_entry(const initcall_entry_t *entry)
{
	return (initcall_t)((unsigned long)entry + *entry);
}

/*
 * The stub is never called: it exists so that the assembler sees the
 * function's real (possibly mangled, possibly file-local) symbol through
 * an "i" operand when it emits the table entry.
 */
#define ___define_initcall(fn, id, secname)                                    \
	static void __used __section(".discard.initcall")                     \
	__PASTE(__initcall_stub_, __PASTE(fn, id))(void)                        \
	{                                                                      \
		__asm__(".pushsection \"" secname "\", \"a\"\n"               \
			".balign 4\n"                                         \
			".long %c0 - .\n"                                     \
			".popsection\n" ::"i"(fn));                           \
	}

#define __define_initcall(fn, id) ___define_initcall(fn, id, ".initcall" #id ".init")

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
/* The rootfs calls run at the end of level 5, after the fs calls. */
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)

/*
 * Test initcalls: the test image registers its in-kernel test runner here
 * (see <kavro/ktest.h>); the shipped image has none. They are called where
 * the initcalls run and again at the very end of boot.
 */
enum test_initcall_stage {
	TEST_INITCALL_AT_INITCALLS, // init sections still present
	TEST_INITCALL_AT_END,       // init sections freed, kernel write-protected
};
typedef void (*test_initcall_t)(enum test_initcall_stage stage);

#define test_initcall(fn)                                                      \
	static const test_initcall_t __PASTE(__test_initcall_, fn) __used      \
		__section(".test_initcall") __aligned(8) = fn

/* One command-line set-up hook. */
struct obs_kernel_param {
	const char *str;
	int (*setup_func)(char *);
	int early;
};

#define __setup_param(str, unique_id, fn, early)                               \
	static const char __setup_str_##unique_id[] __initconst __aligned(1) = str; \
	static const struct obs_kernel_param __setup_##unique_id __used        \
		__section("init_setup") __aligned(__alignof__(struct obs_kernel_param)) = { \
			__setup_str_##unique_id, fn, early }

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

extern "C" {
/* Bounds of the set-up hook table; the linker names them after its section. */
extern const struct obs_kernel_param __start_init_setup[], __stop_init_setup[];
extern char __init_begin[], __init_end[];
extern const test_initcall_t __test_initcall_start[], __test_initcall_end[];
extern char _text[], _stext[], _etext[], _end[], _sdata[], _edata[];
extern char __bss_start[], __bss_stop[], __brk_base[], __brk_limit[];
extern char __start_rodata[], __end_rodata[];

extern char boot_command_line[];
extern char *saved_command_line;
extern unsigned int saved_command_line_len;

void parse_early_param(void);
void parse_early_options(char *cmdline);

/* The end of boot: init sections go back to the page allocator, and the
 * kernel text and read-only data become read-only. */
void free_initmem(void);
void mark_rodata_ro(void);
void free_initrd_mem(unsigned long start, unsigned long end);
}
