/* What the printk files share among themselves. */
#pragma once

#include <stdarg.h>
#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/types.h>

struct console;
struct printk_info;
struct printk_record;
struct dev_printk_info;

/* Reports a broken invariant once, then lets the caller treat it as failure. */
#define prb_warn_once(condition)                                               \
	({                                                                     \
		static bool __warned;                                          \
		bool __cond = !!(condition);                                   \
		if (unlikely(__cond) && !__warned) {                           \
			__warned = true;                                       \
			printk(KERN_WARNING "printk: inconsistent log state at %s:%d\n", \
			       __FILE__, __LINE__);                            \
		}                                                              \
		unlikely(__cond);                                              \
	})

/* Buffers for formatting one record for output. */
struct printk_buffers {
	char outbuf[PRINTK_MESSAGE_MAX];
	char scratchbuf[PRINTKRB_RECORD_MAX];
};

/* One record formatted for a console. */
struct printk_message {
	struct printk_buffers *pbufs;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};

/* How a new record gets onto the consoles. */
struct console_flush_type {
	bool nbcon_atomic;
	bool nbcon_offload;
	bool legacy_direct;
	bool legacy_offload;
};

/* Priorities of non-blocking console owners. */
enum nbcon_prio {
	NBCON_PRIO_NONE = 0,
	NBCON_PRIO_NORMAL,
	NBCON_PRIO_EMERGENCY,
	NBCON_PRIO_PANIC,
	NBCON_PRIO_MAX,
};

/* Longest prefix of a console line: "<%u>" and "[%5lu.%06lu] ". */
#define PRINTK_PREFIX_MAX 32

extern "C" {
extern bool have_legacy_console;
extern bool have_nbcon_console;
extern bool have_boot_console;
extern bool printk_kthreads_running;
extern bool legacy_allow_panic_sync;
extern bool keep_bootcon;
extern bool __printk_percpu_data_ready;
extern u64 syslog_seq;
extern u32 log_buf_len;
extern int console_msg_format;

/* Syslog format selected by "console_msg_format=". */
#define MSG_FORMAT_DEFAULT 0
#define MSG_FORMAT_SYSLOG (1 << 0)

u16 printk_parse_prefix(const char *text, int *level, unsigned int *flags);
u16 printk_sprint(char *text, u16 size, int facility, unsigned int *flags,
		  const char *fmt, va_list args);
int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
		  const char *fmt, va_list args);

void printk_get_console_flush_type(struct console_flush_type *ft);
enum nbcon_prio nbcon_get_default_prio(void);
bool console_trylock_spinning(void);

bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended,
			     bool may_suppress);
size_t record_print_text(struct printk_record *r, bool syslog, bool time);
size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time, char *buf);
void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped);
void console_prepend_replay(struct printk_message *pmsg);
bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover);
bool console_is_usable(struct console *con, short flags, bool use_atomic);
void console_lock_spinning_enable(void);
/* The "console=" option. */
int console_setup(char *str);
/* The irq_work handler of printk's deferred console output and wake-ups. */
void wake_up_klogd_work_func(void);
int console_lock_spinning_disable_and_check(int cookie);
}

#include <kavro/sprintf.h>

/* Preemption-count layout of interrupt, softirq and NMI nesting. */
#ifndef SOFTIRQ_OFFSET
#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define SOFTIRQ_MASK 0xff00
#define HARDIRQ_MASK 0xf0000
#define NMI_MASK 0xf00000
#endif

static inline bool printk_in_nmi(void)
{
	return preempt_count() & NMI_MASK;
}

/* Not in an NMI, not in a hard interrupt, not serving a softirq. */
static inline bool printk_in_task(void)
{
	return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET));
}
