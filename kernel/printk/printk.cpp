/*
 * The printk front end: turning a message into a log record and getting
 * it onto the consoles, from any context and without sleeping.
 */
#define MODULE_PARAM_PREFIX "printk."

#include <kavro/atomic.h>
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/wait.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

#include "internal.h"
#include "printk_ringbuffer.h"

extern "C" {

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

int suppress_printk;
bool ignore_loglevel;
bool printk_console_no_auto_verbose;
int printk_delay_msec;
bool printk_time = true;

/* The syslog reader's position; consoles with CON_PRINTBUFFER start here. */
u64 syslog_seq;

bool __printk_percpu_data_ready;

} // extern "C"

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_no_auto_verbose, printk_console_no_auto_verbose, bool, 0644);

/*
 * The static ring buffer serves from the first message on. Its arrays are
 * built at compile time, so no code has to run before the first printk.
 */
#define PRB_STATIC_TEXT_BITS 17
#define PRB_STATIC_DESC_BITS (PRB_STATIC_TEXT_BITS - 5)
#define PRB_STATIC_DESCS (1U << PRB_STATIC_DESC_BITS)

struct printk_static_descs {
	struct prb_desc d[PRB_STATIC_DESCS];

	constexpr printk_static_descs() : d{}
	{
		/* The last slot holds the initial id, reusable and without text. */
		d[PRB_STATIC_DESCS - 1].state_var.counter = DESC0_SV(PRB_STATIC_DESC_BITS);
		d[PRB_STATIC_DESCS - 1].text_blk_lpos.begin = FAILED_LPOS;
		d[PRB_STATIC_DESCS - 1].text_blk_lpos.next = FAILED_LPOS;
	}
};

struct printk_static_infos {
	struct printk_info i[PRB_STATIC_DESCS];

	constexpr printk_static_infos() : i{}
	{
		/* So that slot 0's first record gets seq 0. */
		i[0].seq = -(u64)PRB_STATIC_DESCS;
		i[PRB_STATIC_DESCS - 1].seq = 0;
	}
};

extern "C" {

char __log_buf[1UL << PRB_STATIC_TEXT_BITS] __aligned(8);
constinit struct printk_static_descs _printk_rb_static_descs;
constinit struct printk_static_infos _printk_rb_static_infos;

constinit struct printk_ringbuffer printk_rb_static = {
	.desc_ring = {
		.count_bits = PRB_STATIC_DESC_BITS,
		.descs = _printk_rb_static_descs.d,
		.infos = _printk_rb_static_infos.i,
		.head_id = ATOMIC_LONG_INIT((s64)DESC0_ID(PRB_STATIC_DESC_BITS)),
		.tail_id = ATOMIC_LONG_INIT((s64)DESC0_ID(PRB_STATIC_DESC_BITS)),
		.last_finalized_seq = ATOMIC_LONG_INIT(0),
	},
	.text_data_ring = {
		.size_bits = PRB_STATIC_TEXT_BITS,
		.data = __log_buf,
		.head_lpos = ATOMIC_LONG_INIT(-(s64)(1L << PRB_STATIC_TEXT_BITS)),
		.tail_lpos = ATOMIC_LONG_INIT(-(s64)(1L << PRB_STATIC_TEXT_BITS)),
	},
	.fail = ATOMIC_LONG_INIT(0),
};

struct printk_ringbuffer *prb = &printk_rb_static;

char *log_buf = __log_buf;
u32 log_buf_len = 1U << PRB_STATIC_TEXT_BITS;

} // extern "C"

/*
 * Per-CPU state: the printk-safe nesting and the store recursion depths.
 * Before per-CPU data is declared ready the early globals count the
 * recursion instead.
 */
static DEFINE_PER_CPU(int, printk_context);
static DEFINE_PER_CPU(u8, printk_count);
static DEFINE_PER_CPU(u8, printk_count_nmi);
static u8 printk_count_early;
static u8 printk_count_nmi_early;

/* Bit 0x01: wake log readers; bit 0x02: flush the legacy consoles. */
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02
static DEFINE_PER_CPU(int, printk_pending);

/* At most four nested stores per CPU and context. */
#define PRINTK_MAX_RECURSION 3

extern "C" bool printk_percpu_data_ready(void)
{
	return __printk_percpu_data_ready;
}

extern "C" void __printk_safe_enter(void)
{
	this_cpu_inc(printk_context);
}

extern "C" void __printk_safe_exit(void)
{
	this_cpu_dec(printk_context);
}

extern "C" void __printk_deferred_enter(void)
{
	this_cpu_inc(printk_context);
}

extern "C" void __printk_deferred_exit(void)
{
	this_cpu_dec(printk_context);
}

extern "C" bool this_cpu_in_panic(void)
{
	return atomic_read(&panic_cpu) == raw_smp_processor_id();
}

extern "C" bool other_cpu_in_panic(void)
{
	int cpu = atomic_read(&panic_cpu);

	return cpu != PANIC_CPU_INVALID && cpu != raw_smp_processor_id();
}

/* The printk CPU-sync lock keeps one CPU's lines together. */
static atomic_t printk_cpu_sync_owner = ATOMIC_INIT(-1);
static atomic_t printk_cpu_sync_nested = ATOMIC_INIT(0);

extern "C" bool is_printk_cpu_sync_owner(void)
{
	return atomic_read(&printk_cpu_sync_owner) == raw_smp_processor_id();
}

extern "C" void __printk_cpu_sync_wait(void)
{
	do {
		cpu_relax();
	} while (atomic_read(&printk_cpu_sync_owner) != -1);
}

extern "C" int __printk_cpu_sync_try_get(void)
{
	int cpu = smp_processor_id();
	int old = -1;

	/* Acquire: what the previous owner printed is seen before we print. */
	if (atomic_try_cmpxchg_acquire(&printk_cpu_sync_owner, &old, cpu))
		return 1;

	if (old == cpu) {
		atomic_inc(&printk_cpu_sync_nested);
		return 1;
	}

	return 0;
}

extern "C" void __printk_cpu_sync_put(void)
{
	if (atomic_read(&printk_cpu_sync_nested)) {
		atomic_dec(&printk_cpu_sync_nested);
		return;
	}

	atomic_set_release(&printk_cpu_sync_owner, -1);
}

/*
 * Legacy consoles must not be driven from here: in NMIs, inside printk-
 * safe or deferred sections (the caller may hold a lock a console needs)
 * and while this CPU holds the CPU-sync lock.
 */
extern "C" bool is_printk_legacy_deferred(void)
{
	return this_cpu_read(printk_context) || printk_in_nmi() ||
	       is_printk_cpu_sync_owner();
}

extern "C" void console_verbose(void)
{
	if (console_loglevel && !printk_console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

static u8 *__printk_recursion_counter(void)
{
	if (printk_percpu_data_ready()) {
		if (printk_in_nmi())
			return this_cpu_ptr(&printk_count_nmi);
		return this_cpu_ptr(&printk_count);
	}
	if (printk_in_nmi())
		return &printk_count_nmi_early;
	return &printk_count_early;
}

/* The level marker at the start of buffer, or 0. */
static int printk_get_level(const char *buffer)
{
	if (buffer[0] == KERN_SOH_ASCII && buffer[1]) {
		switch (buffer[1]) {
		case '0' ... '7':
		case 'c':
			return buffer[1];
		}
	}
	return 0;
}

extern "C" u16 printk_parse_prefix(const char *text, int *level, unsigned int *flags)
{
	u16 prefix_len = 0;
	int kern_level;

	while (*text) {
		kern_level = printk_get_level(text);
		if (!kern_level)
			break;

		switch (kern_level) {
		case '0' ... '7':
			/* The first level marker wins. */
			if (level && *level == LOGLEVEL_DEFAULT)
				*level = kern_level - '0';
			break;
		case 'c':
			if (flags)
				*flags |= LOG_CONT;
		}

		prefix_len += 2;
		text += 2;
	}

	return prefix_len;
}

extern "C" u16 printk_sprint(char *text, u16 size, int facility, unsigned int *flags,
			     const char *fmt, va_list args)
{
	u16 text_len;

	text_len = vscnprintf(text, size, fmt, args);

	/* The stored text carries neither the final newline nor the markers. */
	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags |= LOG_NEWLINE;
	}

	if (facility == 0) {
		u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);

		if (prefix_len) {
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}

	return text_len;
}

static const char trunc_msg[] = "<truncated>";

/* Shrinks a message that did not fit so that it and the marker might. */
static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
	u32 max_text_len = log_buf_len / 4;

	if (*text_len > max_text_len)
		*text_len = max_text_len;

	*trunc_msg_len = sizeof(trunc_msg) - 1;
	if (*text_len >= *trunc_msg_len)
		*text_len -= *trunc_msg_len;
	else
		*trunc_msg_len = 0;
}

static u32 printk_caller_id(void)
{
	return printk_in_task() ? (u32)current->pid : 0x80000000U + smp_processor_id();
}

extern "C" int vprintk_store(int facility, int level, const struct dev_printk_info *dev_info,
			     const char *fmt, va_list args)
{
	struct prb_reserved_entry e;
	unsigned int flags = 0;
	struct printk_record r;
	unsigned long irqflags;
	u16 trunc_msg_len = 0;
	char prefix_buf[8];
	u8 *recursion_ptr;
	u16 reserve_size;
	va_list args2;
	u32 caller_id;
	u16 text_len;
	int ret = 0;
	u64 ts_nsec;

	local_irq_save(irqflags);
	recursion_ptr = __printk_recursion_counter();
	if (*recursion_ptr > PRINTK_MAX_RECURSION) {
		local_irq_restore(irqflags);
		return 0;
	}
	(*recursion_ptr)++;

	/* Taken before formatting, so the stamp is when printk was called. */
	ts_nsec = local_clock();

	caller_id = printk_caller_id();

	/*
	 * Formatting into a tiny buffer yields the full length and the
	 * leading markers, so that the record is reserved with its size.
	 */
	va_copy(args2, args);
	reserve_size = vsnprintf(&prefix_buf[0], sizeof(prefix_buf), fmt, args2) + 1;
	va_end(args2);

	if (reserve_size > PRINTKRB_RECORD_MAX)
		reserve_size = PRINTKRB_RECORD_MAX;

	/* Messages from user space (facility non-zero) keep their markers. */
	if (facility == 0)
		printk_parse_prefix(&prefix_buf[0], &level, &flags);

	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;

	if (dev_info)
		flags |= LOG_NEWLINE;

	if (flags & LOG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size,
						 facility, &flags, fmt, args);
			r.info->text_len += text_len;

			if (flags & LOG_NEWLINE) {
				r.info->flags |= LOG_NEWLINE;
				prb_final_commit(&e);
			} else {
				prb_commit(&e);
			}

			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		truncate_msg(&reserve_size, &trunc_msg_len);

		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}

	text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
	if (trunc_msg_len)
		memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
	r.info->text_len = text_len + trunc_msg_len;
	r.info->facility = facility;
	r.info->level = level & 7;
	r.info->flags = flags & 0x1f;
	r.info->ts_nsec = ts_nsec;
	r.info->caller_id = caller_id;
	if (dev_info)
		memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

	/* Without a newline the same caller may still continue the record. */
	if (!(flags & LOG_NEWLINE))
		prb_commit(&e);
	else
		prb_final_commit(&e);

	ret = text_len + trunc_msg_len;
out:
	(*recursion_ptr)--;
	local_irq_restore(irqflags);
	return ret;
}

extern "C" enum nbcon_prio nbcon_get_default_prio(void)
{
	if (this_cpu_in_panic())
		return NBCON_PRIO_PANIC;

	/* Emergency sections belong to non-blocking consoles, which are refused. */
	return NBCON_PRIO_NORMAL;
}

extern "C" void printk_get_console_flush_type(struct console_flush_type *ft)
{
	__builtin_memset(ft, 0, sizeof(*ft));

	switch (nbcon_get_default_prio()) {
	case NBCON_PRIO_NORMAL:
		if (have_nbcon_console && !have_boot_console) {
			if (printk_kthreads_running)
				ft->nbcon_offload = true;
			else
				ft->nbcon_atomic = true;
		}
		if (have_legacy_console || have_boot_console) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
			else
				ft->legacy_offload = true;
		}
		break;

	case NBCON_PRIO_EMERGENCY:
		if (have_nbcon_console && !have_boot_console)
			ft->nbcon_atomic = true;
		if (have_legacy_console || have_boot_console) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
			else
				ft->legacy_offload = true;
		}
		break;

	case NBCON_PRIO_PANIC:
		/* Offloading would never happen: the other CPUs are stopped. */
		if (have_nbcon_console && !have_boot_console)
			ft->nbcon_atomic = true;
		if (have_legacy_console || have_boot_console) {
			if (!is_printk_legacy_deferred())
				ft->legacy_direct = true;
			/* Legacy consoles stay quiet until panic says they may print. */
			if (ft->nbcon_atomic && !legacy_allow_panic_sync)
				ft->legacy_direct = false;
		}
		break;

	default:
		prb_warn_once(true);
		break;
	}
}

static void printk_delay(int level)
{
	if (unlikely(printk_delay_msec)) {
		int m = printk_delay_msec;

		while (m--)
			mdelay(1);
	}
}

extern "C" int vprintk_emit(int facility, int level, const struct dev_printk_info *dev_info,
			    const char *fmt, va_list args)
{
	struct console_flush_type ft;
	int printed_len;

	if (unlikely(suppress_printk))
		return 0;

	/* During a panic only the panicking CPU is heard, unless it asked for backtraces. */
	if (unlikely(!panic_triggering_all_cpu_backtrace) && other_cpu_in_panic())
		return 0;

	printk_get_console_flush_type(&ft);

	/* The caller holds scheduler locks: store now, print later. */
	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		ft.legacy_offload |= ft.legacy_direct;
		ft.legacy_direct = false;
	}

	printk_delay(level);

	printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	/*
	 * Non-blocking consoles are refused at registration, so the flush
	 * type never asks for their atomic flush or printer threads.
	 */

	if (ft.legacy_direct) {
		/*
		 * Preemption stays off so that a console-lock owner that took
		 * over by spinning hands back promptly.
		 */
		preempt_disable();
		if (console_trylock_spinning())
			console_unlock();
		preempt_enable();
	}

	if (ft.legacy_offload)
		defer_console_output();
	else
		wake_up_klogd();

	return printed_len;
}

extern "C" int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

extern "C" int vprintk_deferred(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

extern "C" int vprintk(const char *fmt, va_list args)
{
	if (is_printk_legacy_deferred())
		return vprintk_deferred(fmt, args);
	return vprintk_default(fmt, args);
}

extern "C" int _printk(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk(fmt, args);
	va_end(args);

	return r;
}

extern "C" int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	int r;

	va_start(args, fmt);
	r = vprintk_deferred(fmt, args);
	va_end(args);

	return r;
}

/*
 * The deferred part of printk: runs in irq_work context on the CPU that
 * queued it, prints what legacy consoles could not print at the time and
 * wakes log readers.
 */
/* Readers of /dev/kmsg and syslog sleep here. */
extern wait_queue_head_t log_wait;

extern "C" void wake_up_klogd_work_func(void)
{
	int pending = this_cpu_xchg(printk_pending, 0);
	struct console_flush_type ft;

	if (pending & PRINTK_PENDING_OUTPUT) {
		printk_get_console_flush_type(&ft);
		/* A context that may not print now defers again. */
		if (ft.legacy_offload)
			defer_console_output();
		else if (ft.legacy_direct) {
			if (console_trylock())
				console_unlock();
		}
	}

	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait);
}

static void __wake_up_klogd(int val)
{
	if (!printk_percpu_data_ready())
		return;

	preempt_disable();
	/* A reader that is about to wait must see the new record. */
	smp_mb();
	if (waitqueue_active(&log_wait))
		val |= PRINTK_PENDING_WAKEUP;

	if (val) {
		this_cpu_or(printk_pending, val);
		/*
		 * wake_up_klogd_work_func runs from this CPU's irq_work once
		 * irq_work exists. Until then the bits stay pending and the
		 * next console_unlock on any CPU prints the deferred records
		 * with all others.
		 */
	}
	preempt_enable();
}

extern "C" void wake_up_klogd(void)
{
	/* Only the readers' wake-up is wanted. */
	__wake_up_klogd(0);
}

extern "C" void defer_console_output(void)
{
	__wake_up_klogd(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT);
}

extern "C" void printk_trigger_flush(void)
{
	defer_console_output();
}

/*
 * True at most once per interval for one caller: the first call (stored
 * jiffies 0) passes and records when.
 */
extern "C" bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;
	unsigned long interval = ((unsigned long)interval_msecs * HZ + 999) / 1000;

	if (*caller_jiffies && elapsed <= interval)
		return false;

	*caller_jiffies = jiffies;
	return true;
}

extern "C" char *log_buf_addr_get(void)
{
	return log_buf;
}

extern "C" u32 log_buf_len_get(void)
{
	return log_buf_len;
}

/* Sizes of the log buffer: one CPU's share and the largest supported size. */
#define LOG_STATIC_LEN (1U << PRB_STATIC_TEXT_BITS)
#define LOG_CPU_MAX_BUF_LEN 4096U
#define LOG_BUF_LEN_MAX (1UL << 31)
/* Text bytes per descriptor, as a shift. */
#define PRB_AVGBITS 5

extern "C" {
struct printk_ringbuffer printk_rb_dynamic;
}

/* The size "log_buf_len" or the CPU count asked for; 0 keeps the static buffer. */
static unsigned long new_log_buf_len __initdata;
/* Where each early record is read while it is copied. */
static char setup_text_buf[PRINTKRB_RECORD_MAX] __initdata;

static unsigned int log2_floor(unsigned long n)
{
	return 63 - __builtin_clzl(n);
}

static unsigned long roundup_pow2(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (log2_floor(n - 1) + 1);
}

/* The buffer only ever grows, and only up to 2 GiB. */
extern "C" void __init log_buf_len_update(u64 size)
{
	if (size > (u64)LOG_BUF_LEN_MAX) {
		size = LOG_BUF_LEN_MAX;
		pr_err("printk: log_buf over 2G is not supported.\n");
	}

	if (size)
		size = roundup_pow2(size);
	if (size > log_buf_len)
		new_log_buf_len = (unsigned long)size;
}

extern "C" int __init log_buf_len_setup(char *str)
{
	u64 size;

	if (!str)
		return -EINVAL;

	size = memparse(str, &str);

	log_buf_len_update(size);

	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

/* Many CPUs print more at boot: give each a share beyond the first. */
static void __init log_buf_add_cpu(void)
{
	unsigned int cpu_extra;

	if (nr_cpu_ids <= 1)
		return;

	cpu_extra = (nr_cpu_ids - 1) * LOG_CPU_MAX_BUF_LEN;

	/* Not worth it below half the static buffer. */
	if (cpu_extra <= LOG_STATIC_LEN / 2)
		return;

	pr_info("printk: log_buf_len individual max cpu contribution: %d bytes\n",
		LOG_CPU_MAX_BUF_LEN);
	pr_info("printk: log_buf_len total cpu_extra contributions: %d bytes\n", cpu_extra);
	pr_info("printk: log_buf_len min size: %d bytes\n", LOG_STATIC_LEN);

	log_buf_len_update(cpu_extra + LOG_STATIC_LEN);
}

/* Copies one record, metadata and all, into rb; returns the text space used. */
static unsigned int __init add_to_rb(struct printk_ringbuffer *rb, struct printk_record *r)
{
	struct prb_reserved_entry e;
	struct printk_record dest_r;

	prb_rec_init_wr(&dest_r, r->info->text_len);

	if (!prb_reserve(&e, rb, &dest_r))
		return 0;

	memcpy(&dest_r.text_buf[0], &r->text_buf[0], r->info->text_len);
	dest_r.info->text_len = r->info->text_len;
	dest_r.info->facility = r->info->facility;
	dest_r.info->level = r->info->level;
	dest_r.info->flags = r->info->flags;
	dest_r.info->ts_nsec = r->info->ts_nsec;
	dest_r.info->caller_id = r->info->caller_id;
	memcpy(&dest_r.info->dev_info, &r->info->dev_info, sizeof(dest_r.info->dev_info));

	prb_final_commit(&e);

	return prb_record_text_space(&e);
}

/*
 * Moves the log into a buffer of the size asked for, from boot memory.
 * The architecture calls it early (for "log_buf_len"); the start routine
 * calls it again once per-CPU data exists (for the CPUs' share).
 */
extern "C" void __init setup_log_buf(int early)
{
	struct printk_info *new_infos;
	unsigned int new_descs_count;
	struct prb_desc *new_descs;
	struct printk_info info;
	struct printk_record r;
	unsigned int text_size;
	size_t new_descs_size;
	size_t new_infos_size;
	unsigned long flags;
	char *new_log_buf;
	unsigned int free;
	u64 seq;

	if (!early)
		__printk_percpu_data_ready = true;

	if (log_buf != __log_buf)
		return;

	if (!early && !new_log_buf_len)
		log_buf_add_cpu();

	if (!new_log_buf_len)
		return;

	new_descs_count = new_log_buf_len >> PRB_AVGBITS;
	if (new_descs_count == 0) {
		pr_err("printk: new_log_buf_len: %lu too small\n", new_log_buf_len);
		return;
	}

	new_log_buf = (char *)memblock_alloc(new_log_buf_len, 8);
	if (unlikely(!new_log_buf)) {
		pr_err("printk: log_buf_len: %lu text bytes not available\n", new_log_buf_len);
		return;
	}

	new_descs_size = new_descs_count * sizeof(struct prb_desc);
	new_descs = (struct prb_desc *)memblock_alloc(new_descs_size, 8);
	if (unlikely(!new_descs)) {
		pr_err("printk: log_buf_len: %zu desc bytes not available\n", new_descs_size);
		goto err_free_log_buf;
	}

	new_infos_size = new_descs_count * sizeof(struct printk_info);
	new_infos = (struct printk_info *)memblock_alloc(new_infos_size, 8);
	if (unlikely(!new_infos)) {
		pr_err("printk: log_buf_len: %zu info bytes not available\n", new_infos_size);
		goto err_free_descs;
	}

	prb_rec_init_rd(&r, &info, &setup_text_buf[0], sizeof(setup_text_buf));

	prb_init(&printk_rb_dynamic, new_log_buf, log2_floor(new_log_buf_len), new_descs,
		 log2_floor(new_descs_count), new_infos);

	local_irq_save(flags);

	log_buf_len = new_log_buf_len;
	log_buf = new_log_buf;
	new_log_buf_len = 0;

	free = LOG_STATIC_LEN;
	prb_for_each_record(0, &printk_rb_static, seq, &r) {
		text_size = add_to_rb(&printk_rb_dynamic, &r);
		if (text_size > free)
			free = 0;
		else
			free -= text_size;
	}

	prb = &printk_rb_dynamic;

	local_irq_restore(flags);

	/* NMIs may have stored more in the static buffer before the switch. */
	prb_for_each_record(seq, &printk_rb_static, seq, &r) {
		text_size = add_to_rb(&printk_rb_dynamic, &r);
		if (text_size > free)
			free = 0;
		else
			free -= text_size;
	}

	if (seq != prb_next_seq(&printk_rb_static)) {
		pr_err("printk: dropped %llu messages\n",
		       (unsigned long long)(prb_next_seq(&printk_rb_static) - seq));
	}

	pr_info("printk: log_buf_len: %u bytes\n", log_buf_len);
	pr_info("printk: early log buf free: %u(%u%%)\n", free, (free * 100) / LOG_STATIC_LEN);
	return;

err_free_descs:
	memblock_free(new_descs, new_descs_size);
err_free_log_buf:
	memblock_free(new_log_buf, new_log_buf_len);
}

static int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("printk: debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);
