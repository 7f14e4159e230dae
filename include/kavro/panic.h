/* Panic, oops bracketing, warnings and the taint mask. */
#pragma once

#include <stdarg.h>
#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/types.h>

struct pt_regs;
struct atomic_notifier_head;

/* Taint flags: the bit numbers are user-visible and never change. */
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15
#define TAINT_AUX 16
#define TAINT_RANDSTRUCT 17
#define TAINT_TEST 18
#define TAINT_FLAGS_COUNT 19
#define TAINT_FLAGS_MAX ((1UL << TAINT_FLAGS_COUNT) - 1)

struct taint_flag {
	char c_true;
	char c_false;
	bool module;
	const char *desc;
};

enum lockdep_ok {
	LOCKDEP_STILL_OK = 0,
	LOCKDEP_NOW_UNRELIABLE = 1,
};

#define PANIC_CPU_INVALID -1

/* Extra information that panic prints, selected by "panic_print". */
#define PANIC_PRINT_TASK_INFO 0x00000001
#define PANIC_PRINT_MEM_INFO 0x00000002
#define PANIC_PRINT_TIMER_INFO 0x00000004
#define PANIC_PRINT_LOCK_INFO 0x00000008
#define PANIC_PRINT_FTRACE_INFO 0x00000010
#define PANIC_PRINT_ALL_PRINTK_MSG 0x00000020
#define PANIC_PRINT_ALL_CPU_BT 0x00000040
#define PANIC_PRINT_BLOCKED_TASKS 0x00000080

struct warn_args {
	const char *fmt;
	va_list args;
};

extern "C" {
extern atomic_t panic_cpu;
extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned int warn_limit;
extern unsigned long panic_print;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern long (*panic_blink)(int state);
/* Run during a panic with action 0 and the panic message as data. */
extern struct atomic_notifier_head panic_notifier_list;
extern unsigned long tainted_mask;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int sysctl_oops_all_cpu_backtrace;
extern bool panic_triggering_all_cpu_backtrace;
extern const struct taint_flag taint_flags[TAINT_FLAGS_COUNT];

/* panic() itself is declared in <kavro/kernel.h>. */
/* Returns only when this CPU is already the one panicking. */
void nmi_panic(struct pt_regs *regs, const char *msg);
__noreturn void panic_smp_self_stop(void);
__noreturn void nmi_panic_self_stop(struct pt_regs *regs);
void oops_enter(void);
void oops_exit(void);
bool oops_may_print(void);
void __warn(const char *file, int line, void *caller, unsigned int taint,
	    struct pt_regs *regs, struct warn_args *args);
__printf(1, 2) void __warn_printk(const char *fmt, ...);
void check_panic_on_warn(const char *origin);
void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok);
int test_taint(unsigned int flag);
unsigned long get_taint(void);
const char *print_tainted(void);
const char *print_tainted_verbose(void);
__noreturn void __stack_chk_fail(void);
}
