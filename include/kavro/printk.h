/* The kernel log: level markers and the printk entry points. */
#pragma once

#include <stdarg.h>
#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/types.h>

#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'

#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

/* Lengths of the device names stored with a record. */
#define PRINTK_INFO_SUBSYSTEM_LEN 16
#define PRINTK_INFO_DEVICE_LEN 48

/* Which device a record came from; both names empty when none. */
struct dev_printk_info {
	char subsystem[PRINTK_INFO_SUBSYSTEM_LEN];
	char device[PRINTK_INFO_DEVICE_LEN];
};

/* Longest stored message text, terminator included. */
#define PRINTKRB_RECORD_MAX 1024
#define PRINTK_MESSAGE_MAX 2048

#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MIN 1
#define CONSOLE_LOGLEVEL_DEBUG 10
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15
#define CONSOLE_LOGLEVEL_DEFAULT 7
#define MESSAGE_LOGLEVEL_DEFAULT 4

struct console;

extern "C" {
/* Console level, default message level, minimum and default console level. */
extern int console_printk[4];
extern int suppress_printk;
extern bool ignore_loglevel;
extern bool printk_console_no_auto_verbose;
extern int printk_delay_msec;
extern bool printk_time;
/* The early console that early_printk writes to, if any. */
extern struct console *early_console;

__printf(1, 2) __cold int _printk(const char *fmt, ...);
__printf(1, 0) int vprintk(const char *fmt, va_list args);
__printf(4, 0) int vprintk_emit(int facility, int level,
				const struct dev_printk_info *dev_info,
				const char *fmt, va_list args);
__printf(1, 2) void early_printk(const char *fmt, ...);

__printf(1, 0) int vprintk_default(const char *fmt, va_list args);
__printf(1, 0) int vprintk_deferred(const char *fmt, va_list args);
__printf(1, 2) __cold int _printk_deferred(const char *fmt, ...);

void console_verbose(void);
void wake_up_klogd(void);
void defer_console_output(void);
void printk_trigger_flush(void);
bool printk_percpu_data_ready(void);

void __printk_safe_enter(void);
void __printk_safe_exit(void);
void __printk_deferred_enter(void);
void __printk_deferred_exit(void);
bool is_printk_legacy_deferred(void);

int __printk_cpu_sync_try_get(void);
void __printk_cpu_sync_wait(void);
void __printk_cpu_sync_put(void);
bool is_printk_cpu_sync_owner(void);

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

bool this_cpu_in_panic(void);
bool other_cpu_in_panic(void);

void setup_log_buf(int early);
char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
}

#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])

#define printk_deferred(fmt, ...) _printk_deferred(fmt, ##__VA_ARGS__)

/*
 * Sections in which this CPU's messages are only stored, never printed:
 * the safe form also keeps interrupts off, the deferred form is for
 * callers that already hold locks a console could need.
 */
#define printk_safe_enter_irqsave(flags)                                       \
	do {                                                                   \
		local_irq_save(flags);                                         \
		__printk_safe_enter();                                         \
	} while (0)
#define printk_safe_exit_irqrestore(flags)                                     \
	do {                                                                   \
		__printk_safe_exit();                                          \
		local_irq_restore(flags);                                      \
	} while (0)
#define printk_deferred_enter() __printk_deferred_enter()
#define printk_deferred_exit() __printk_deferred_exit()

/*
 * Keeps this CPU's lines together against other CPUs (stack dumps). The
 * caller's interrupts are off while it owns the lock.
 */
#define printk_cpu_sync_get_irqsave(flags)                                     \
	for (;;) {                                                             \
		local_irq_save(flags);                                         \
		if (__printk_cpu_sync_try_get())                               \
			break;                                                 \
		local_irq_restore(flags);                                      \
		__printk_cpu_sync_wait();                                      \
	}
#define printk_cpu_sync_put_irqrestore(flags)                                  \
	do {                                                                   \
		__printk_cpu_sync_put();                                       \
		local_irq_restore(flags);                                      \
	} while (0)

#define printk(fmt, ...) _printk(fmt, ##__VA_ARGS__)

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)

/*
 * Prints at the first call from this site only. The flag is set without
 * synchronisation: two CPUs racing may both print, which is harmless.
 */
#define printk_once(fmt, ...)                                                  \
	({                                                                     \
		static bool __print_once;                                      \
		bool __ret_print_once = !__print_once;                         \
		if (!__print_once) {                                           \
			__print_once = true;                                   \
			printk(fmt, ##__VA_ARGS__);                            \
		}                                                              \
		unlikely(__ret_print_once);                                    \
	})
#define pr_emerg_once(fmt, ...) printk_once(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_notice_once(fmt, ...) printk_once(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
/* Debug messages stay compiled in; dynamic debug decides at run time. */
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
