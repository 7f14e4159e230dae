/*
 * Assertions. Each BUG or WARN site is a two-byte trapping instruction plus
 * a 12-byte record in the "__bug_table" section; the trap handler hands the
 * faulting address to report_bug(), which finds the record and prints the
 * report. Keeping the message out of line keeps the sites small enough to
 * use everywhere.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct bug_entry {
	/* Both displacements are taken from the address of the field itself. */
	s32 bug_addr_disp;
	s32 file_disp;
	u16 line;
	u16 flags;
};
static_assert(sizeof(struct bug_entry) == 12);
static_assert(__builtin_offsetof(struct bug_entry, file_disp) == 4);
static_assert(__builtin_offsetof(struct bug_entry, line) == 8);
static_assert(__builtin_offsetof(struct bug_entry, flags) == 10);

#define BUGFLAG_WARNING (1 << 0)
#define BUGFLAG_ONCE (1 << 1)
#define BUGFLAG_DONE (1 << 2)
#define BUGFLAG_NO_CUT_HERE (1 << 3)
#define BUGFLAG_TAINT(taint) ((taint) << 8)
#define BUG_GET_TAINT(bug) ((bug)->flags >> 8)

#ifndef TAINT_WARN
#define TAINT_WARN 9
#endif

enum bug_trap_type {
	BUG_TRAP_TYPE_NONE = 0,
	BUG_TRAP_TYPE_WARN = 1,
	BUG_TRAP_TYPE_BUG = 2,
};

struct pt_regs;
struct module;
struct warn_args;

extern "C" {
extern struct bug_entry __start___bug_table[], __stop___bug_table[];

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs);
struct bug_entry *find_bug(unsigned long bugaddr);
void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line);
void generic_bug_clear_once(void);

/* The kernel's warning printer and the first line of a warning report. */
__printf(1, 2) void __warn_printk(const char *fmt, ...);
void __warn(const char *file, int line, void *caller, unsigned taint,
	    struct pt_regs *regs, struct warn_args *args);
}

static inline unsigned long bug_addr(const struct bug_entry *bug)
{
	return (unsigned long)&bug->bug_addr_disp + bug->bug_addr_disp;
}

static inline const char *bug_file(const struct bug_entry *bug)
{
	return (const char *)&bug->file_disp + bug->file_disp;
}

/* _BUG_FLAGS(flags): the trap and its table record; is_valid_bugaddr(). */
#include <asm/bug.h>

#define __WARN_FLAGS(flags) _BUG_FLAGS(BUGFLAG_WARNING | (flags))
#define __WARN() __WARN_FLAGS(BUGFLAG_TAINT(TAINT_WARN))

#define BUG()                                                                  \
	do {                                                                   \
		_BUG_FLAGS(0);                                                 \
		__builtin_unreachable();                                       \
	} while (0)

#define BUG_ON(condition)                                                      \
	do {                                                                   \
		if (unlikely(condition))                                       \
			BUG();                                                 \
	} while (0)

#define WARN_ON(condition)                                                     \
	({                                                                     \
		bool __ret_warn_on = !!(condition);                            \
		if (unlikely(__ret_warn_on))                                   \
			__WARN();                                              \
		unlikely(__ret_warn_on);                                       \
	})

#define WARN_ON_ONCE(condition)                                                \
	({                                                                     \
		bool __ret_warn_on = !!(condition);                            \
		if (unlikely(__ret_warn_on))                                   \
			__WARN_FLAGS(BUGFLAG_ONCE | BUGFLAG_TAINT(TAINT_WARN)); \
		unlikely(__ret_warn_on);                                       \
	})

/* The message is printed first; the trap then adds the report body. */
#define WARN(condition, format...)                                             \
	({                                                                     \
		bool __ret_warn_on = !!(condition);                            \
		if (unlikely(__ret_warn_on)) {                                 \
			__warn_printk(format);                                 \
			__WARN_FLAGS(BUGFLAG_NO_CUT_HERE |                     \
				     BUGFLAG_TAINT(TAINT_WARN));               \
		}                                                              \
		unlikely(__ret_warn_on);                                       \
	})

/*
 * The "already done" byte is set without synchronisation: two CPUs racing
 * may both warn, which is harmless.
 */
#define WARN_ONCE(condition, format...)                                        \
	({                                                                     \
		static bool __already_done;                                    \
		bool __ret_do_once = !!(condition);                            \
		if (unlikely(__ret_do_once && !__already_done)) {              \
			__already_done = true;                                 \
			WARN(1, format);                                       \
		}                                                              \
		unlikely(__ret_do_once);                                       \
	})
