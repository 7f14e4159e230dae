/*
 * The console registry and legacy console output.
 *
 * Legacy consoles have only a write routine and are serialised by the
 * console lock: whoever holds it prints every pending record on every
 * usable console, one record per console per pass, before releasing it.
 * A printk on another CPU may take the lock over between two records
 * (the owner/waiter hand-over) so that no CPU prints for everybody.
 */
#define MODULE_PARAM_PREFIX "printk."

#include <kavro/atomic.h>
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/lockdep.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/semaphore.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

#include "internal.h"
#include "printk_ringbuffer.h"

#define MAX_CMDLINECONSOLES 8

/* One preferred console from "console=" or a platform default. */
struct console_cmdline {
	char name[16];
	int index;
	char devname[32];
	bool user_specified;
	char *options;
	char *brl_options;
};

static struct console_cmdline console_cmdline[MAX_CMDLINECONSOLES];
static int preferred_console = -1;
static int console_set_on_cmdline;

extern "C" {
bool have_legacy_console;
bool have_nbcon_console;
bool have_boot_console;
/* Printer threads belong to non-blocking consoles; none run. */
bool printk_kthreads_running;
bool legacy_allow_panic_sync;
bool keep_bootcon;
bool console_suspend_enabled = true;
int console_msg_format = MSG_FORMAT_DEFAULT;
}

module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

/* Head first; the head is the preferred console. */
static struct hlist_head console_list;

/* The list lock: registration may sleep in a driver's setup routine. */
static DEFINE_MUTEX(console_mutex);

/*
 * List walkers announce themselves in one of two reader counts; a writer
 * that must know that no walker still sees an old state flips the current
 * count and waits for the other to drain. A walker re-checks the index
 * after announcing itself, so it either is counted where the writer
 * waits or starts after the flip and sees the new state.
 */
static atomic_t console_srcu_readers[2];
static int console_srcu_idx;

/* The console lock. */
static DEFINE_SEMAPHORE(console_sem, 1);
static int console_locked;
static int console_may_schedule;

/* Hand-over between the printing owner and a spinning waiter. */
static raw_spinlock_t console_owner_lock = __RAW_SPIN_LOCK_UNLOCKED(console_owner_lock);
static struct task_struct *console_owner;
static bool console_waiter;

/* Used by the legacy printing loop, under the console lock. */
static struct printk_buffers printk_shared_pbufs;

static bool panic_in_progress(void)
{
	return atomic_read(&panic_cpu) != PANIC_CPU_INVALID;
}

extern "C" int console_srcu_read_lock(void)
{
	int idx;

	for (;;) {
		idx = READ_ONCE(console_srcu_idx) & 1;
		atomic_inc(&console_srcu_readers[idx]);
		smp_mb();
		if ((READ_ONCE(console_srcu_idx) & 1) == idx)
			return idx;
		atomic_dec(&console_srcu_readers[idx]);
	}
}

extern "C" void console_srcu_read_unlock(int cookie)
{
	smp_mb();
	atomic_dec(&console_srcu_readers[cookie]);
}

/* Waits for every list walk that may still see the old state. */
static void console_srcu_synchronize(void)
{
	lockdep_assert_held(&console_mutex);
	int idx = READ_ONCE(console_srcu_idx) & 1;

	WRITE_ONCE(console_srcu_idx, idx ^ 1);
	smp_mb();
	while (atomic_read(&console_srcu_readers[idx]))
		cpu_relax();
	smp_mb();
}

extern "C" void console_list_lock(void)
{
	mutex_lock(&console_mutex);
}

extern "C" void console_list_unlock(void)
{
	mutex_unlock(&console_mutex);
}

extern "C" struct hlist_node *__console_list_first(void)
{
	return __atomic_load_n(&console_list.first, __ATOMIC_ACQUIRE);
}

static struct console *console_first(void)
{
	struct hlist_node *n = __console_list_first();

	return n ? container_of(n, struct console, node) : nullptr;
}

/* List changes publish with release stores, so walkers see initialised nodes. */
static void console_list_add_head(struct console *con)
{
	struct hlist_node *first = console_list.first;

	con->node.next = first;
	con->node.pprev = &console_list.first;
	if (first)
		first->pprev = &con->node.next;
	__atomic_store_n(&console_list.first, &con->node, __ATOMIC_RELEASE);
}

static void console_list_add_behind(struct console *con, struct hlist_node *prev)
{
	con->node.next = prev->next;
	con->node.pprev = &prev->next;
	if (con->node.next)
		con->node.next->pprev = &con->node.next;
	__atomic_store_n(&prev->next, &con->node, __ATOMIC_RELEASE);
}

/* The node keeps its next pointer, so a walker standing on it can go on. */
static void console_list_del(struct console *con)
{
	struct hlist_node *next = con->node.next;
	struct hlist_node **pprev = con->node.pprev;

	__atomic_store_n(pprev, next, __ATOMIC_RELEASE);
	if (next)
		next->pprev = pprev;
	con->node.pprev = nullptr;
}

static bool console_is_registered_locked(const struct console *con)
{
	return con->node.pprev != nullptr;
}

extern "C" bool console_is_registered(const struct console *con)
{
	console_list_lock();
	bool ret = console_is_registered_locked(con);
	console_list_unlock();
	return ret;
}

static short console_srcu_read_flags(const struct console *con)
{
	return READ_ONCE(con->flags);
}

static void console_srcu_write_flags(struct console *con, short flags)
{
	WRITE_ONCE(con->flags, flags);
}

/*
 * Semaphore operations run with interrupts off in a printk-safe section,
 * so that a printk from inside cannot recurse into the consoles.
 */
static int __down_trylock_console_sem(void)
{
	unsigned long flags;
	int lock_failed;

	printk_safe_enter_irqsave(flags);
	lock_failed = down_trylock(&console_sem);
	printk_safe_exit_irqrestore(flags);

	return lock_failed;
}

static void __up_console_sem(void)
{
	unsigned long flags;

	printk_safe_enter_irqsave(flags);
	up(&console_sem);
	printk_safe_exit_irqrestore(flags);
}

extern "C" void console_lock(void)
{
	/* The panicking CPU keeps the consoles; wait for good. */
	while (other_cpu_in_panic())
		mdelay(1000);

	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

extern "C" int console_trylock(void)
{
	if (other_cpu_in_panic())
		return 0;
	if (__down_trylock_console_sem())
		return 0;
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

extern "C" int is_console_locked(void)
{
	return console_locked;
}

/* Nothing reschedules until the scheduler exists. */
extern "C" void console_conditional_schedule(void)
{
}

static void __console_unlock(void)
{
	console_locked = 0;
	__up_console_sem();
}

extern "C" void console_lock_spinning_enable(void)
{
	/* During a panic no one waits for the owner: it may be stopped. */
	if (panic_in_progress())
		return;

	raw_spin_lock(&console_owner_lock);
	console_owner = current;
	raw_spin_unlock(&console_owner_lock);
}

extern "C" int console_lock_spinning_disable_and_check(int cookie)
{
	bool waiter;

	if (panic_in_progress())
		return 0;

	raw_spin_lock(&console_owner_lock);
	waiter = READ_ONCE(console_waiter);
	console_owner = nullptr;
	raw_spin_unlock(&console_owner_lock);

	if (!waiter)
		return 0;

	/*
	 * The waiter now owns the console lock, which this context must not
	 * release; the list walk ends here too.
	 */
	WRITE_ONCE(console_waiter, false);
	console_srcu_read_unlock(cookie);
	return 1;
}

extern "C" bool console_trylock_spinning(void)
{
	struct task_struct *owner;
	unsigned long flags;
	bool spin = false;
	bool waiter;

	if (console_trylock())
		return true;

	if (panic_in_progress())
		return false;

	printk_safe_enter_irqsave(flags);

	raw_spin_lock(&console_owner_lock);
	owner = READ_ONCE(console_owner);
	waiter = READ_ONCE(console_waiter);
	if (!waiter && owner && owner != current) {
		WRITE_ONCE(console_waiter, true);
		spin = true;
	}
	raw_spin_unlock(&console_owner_lock);

	if (!spin) {
		printk_safe_exit_irqrestore(flags);
		return false;
	}

	/* The owner clears the flag when it hands the lock over. */
	while (READ_ONCE(console_waiter))
		cpu_relax();

	printk_safe_exit_irqrestore(flags);

	console_may_schedule = 0;
	return true;
}

extern "C" bool console_is_usable(struct console *con, short flags, bool use_atomic)
{
	if (!(flags & CON_ENABLED))
		return false;

	if (flags & CON_SUSPENDED)
		return false;

	if (flags & CON_NBCON) {
		if (use_atomic && !con->write_atomic)
			return false;
		if (!use_atomic && !con->write_thread)
			return false;
	} else {
		if (!con->write)
			return false;
	}

	return true;
}

static bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

static size_t print_syslog(unsigned int level, char *buf)
{
	return scnprintf(buf, PRINTK_PREFIX_MAX, "<%u>", level);
}

static size_t print_time(u64 ts, char *buf)
{
	unsigned long rem_nsec = ts % 1000000000;

	ts /= 1000000000;
	return scnprintf(buf, PRINTK_PREFIX_MAX, "[%5lu.%06lu]", (unsigned long)ts, rem_nsec / 1000);
}

extern "C" size_t info_print_prefix(const struct printk_info *info, bool syslog, bool time,
				    char *buf)
{
	size_t len = 0;

	if (syslog)
		len = print_syslog((info->facility << 3) | info->level, buf);

	if (time)
		len += print_time(info->ts_nsec, buf + len);

	if (time) {
		buf[len++] = ' ';
		buf[len] = '\0';
	}

	return len;
}

/*
 * Rewrites the record text in place as lines, each with the prefix and a
 * newline. Lines that no longer fit are dropped; the last one that partly
 * fits is cut.
 */
extern "C" size_t record_print_text(struct printk_record *r, bool syslog, bool time)
{
	size_t text_len = r->info->text_len;
	size_t buf_size = r->text_buf_size;
	char *text = r->text_buf;
	char prefix[PRINTK_PREFIX_MAX];
	bool truncated = false;
	size_t prefix_len;
	size_t line_len;
	size_t len = 0;
	char *next;

	if (text_len > buf_size)
		text_len = buf_size;

	prefix_len = info_print_prefix(r->info, syslog, time, prefix);

	for (;;) {
		next = (char *)memchr(text, '\n', text_len);
		if (next) {
			line_len = next - text;
		} else {
			/* Nothing after the cut is printed. */
			if (truncated)
				break;
			line_len = text_len;
		}

		/* Room for the prefixed rest, its newline and the terminator? */
		if (len + prefix_len + text_len + 1 + 1 > buf_size) {
			if (len + prefix_len + line_len + 1 + 1 > buf_size)
				break;

			text_len = buf_size - len - prefix_len - 1 - 1;
			truncated = true;
		}

		memmove(text + prefix_len, text, text_len);
		memcpy(text, prefix, prefix_len);

		len += prefix_len + line_len + 1;
		if (text_len == line_len) {
			/* The store removed the final newline; every line gets one. */
			text[prefix_len + line_len] = '\n';
			break;
		}

		text += prefix_len + line_len + 1;
		text_len -= line_len + 1;
	}

	if (buf_size > 0)
		r->text_buf[len] = 0;

	return len;
}

/* The /dev/kmsg record header: "level,seq,usec,flag;". */
static size_t info_print_ext_header(char *buf, size_t size, const struct printk_info *info)
{
	u64 ts_usec = info->ts_nsec / 1000;

	return scnprintf(buf, size, "%u,%llu,%llu,%c;", (info->facility << 3) | info->level,
			 (unsigned long long)info->seq, (unsigned long long)ts_usec,
			 info->flags & LOG_CONT ? 'c' : '-');
}

static size_t msg_add_ext_text(char *buf, size_t size, const char *text, size_t text_len,
			       unsigned char endc)
{
	char *p = buf, *e = buf + size;
	size_t i;

	/* Non-printable bytes and the backslash are escaped as \xNN. */
	for (i = 0; i < text_len; i++) {
		unsigned char c = text[i];

		if (c < ' ' || c >= 127 || c == '\\')
			p += scnprintf(p, e - p, "\\x%02x", c);
		else if (p < e - 1)
			*p++ = c;
	}
	if (p < e - 1)
		*p++ = endc;

	return p - buf;
}

static size_t msg_add_dict_text(char *buf, size_t size, const char *key, const char *val)
{
	size_t val_len = strlen(val);
	ssize_t len;

	if (!val_len)
		return 0;

	len = msg_add_ext_text(buf, size, "", 0, ' ');
	len += msg_add_ext_text(buf + len, size - len, key, strlen(key), '=');
	len += msg_add_ext_text(buf + len, size - len, val, val_len, '\n');

	return len;
}

static size_t msg_print_ext_body(char *buf, size_t size, char *text, size_t text_len,
				 const struct dev_printk_info *dev_info)
{
	size_t len;

	len = msg_add_ext_text(buf, size, text, text_len, '\n');

	if (!dev_info)
		goto out;

	len += msg_add_dict_text(buf + len, size - len, "SUBSYSTEM", dev_info->subsystem);
	len += msg_add_dict_text(buf + len, size - len, "DEVICE", dev_info->device);
out:
	return len;
}

extern "C" bool printk_get_next_message(struct printk_message *pmsg, u64 seq, bool is_extended,
					bool may_suppress)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	const size_t scratchbuf_sz = sizeof(pbufs->scratchbuf);
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	char *scratchbuf = &pbufs->scratchbuf[0];
	char *outbuf = &pbufs->outbuf[0];
	struct printk_info info;
	struct printk_record r;
	size_t len = 0;

	/*
	 * Extended output is built from the scratch buffer into the output
	 * buffer; plain output is formatted in place, with room for prefixes.
	 */
	if (is_extended)
		prb_rec_init_rd(&r, &info, scratchbuf, scratchbuf_sz);
	else
		prb_rec_init_rd(&r, &info, outbuf, outbuf_sz);

	if (!prb_read_valid(prb, seq, &r))
		return false;

	pmsg->seq = r.info->seq;
	pmsg->dropped = r.info->seq - seq;

	if (may_suppress && suppress_message_printing(r.info->level))
		goto out;

	if (is_extended) {
		len = info_print_ext_header(outbuf, outbuf_sz, r.info);
		len += msg_print_ext_body(outbuf + len, outbuf_sz - len, &r.text_buf[0],
					  r.info->text_len, &r.info->dev_info);
	} else {
		len = record_print_text(&r, console_msg_format & MSG_FORMAT_SYSLOG, printk_time);
	}
out:
	pmsg->outbuf_len = len;
	return true;
}

static __printf(2, 3) void console_prepend_message(struct printk_message *pmsg, const char *fmt, ...)
{
	struct printk_buffers *pbufs = pmsg->pbufs;
	const size_t scratchbuf_sz = sizeof(pbufs->scratchbuf);
	const size_t outbuf_sz = sizeof(pbufs->outbuf);
	char *scratchbuf = &pbufs->scratchbuf[0];
	char *outbuf = &pbufs->outbuf[0];
	va_list args;
	size_t len;

	va_start(args, fmt);
	len = vscnprintf(scratchbuf, scratchbuf_sz, fmt, args);
	va_end(args);

	/* The message must leave room for at least a prefix of the record. */
	if (prb_warn_once(len + PRINTK_PREFIX_MAX >= outbuf_sz))
		return;

	if (pmsg->outbuf_len + len >= outbuf_sz) {
		/* Cut the record so that the message fits in front of it. */
		pmsg->outbuf_len = outbuf_sz - (len + 1);
		outbuf[pmsg->outbuf_len] = 0;
	}

	memmove(outbuf + len, outbuf, pmsg->outbuf_len + 1);
	memcpy(outbuf, scratchbuf, len);
	pmsg->outbuf_len += len;
}

extern "C" void console_prepend_dropped(struct printk_message *pmsg, unsigned long dropped)
{
	console_prepend_message(pmsg, "** %lu printk messages dropped **\n", dropped);
}

extern "C" void console_prepend_replay(struct printk_message *pmsg)
{
	console_prepend_message(pmsg, "** replaying previous printk message **\n");
}

/*
 * Prints the next record on one legacy console. Returns false when there
 * was nothing to print. *handover tells that the console lock was passed
 * to a waiter (and the list walk's read lock released).
 */
static bool console_emit_next_record(struct console *con, bool *handover, int cookie)
{
	bool is_extended = console_srcu_read_flags(con) & CON_EXTENDED;
	char *outbuf = &printk_shared_pbufs.outbuf[0];
	struct printk_message pmsg = {
		.pbufs = &printk_shared_pbufs,
	};
	unsigned long flags;

	*handover = false;

	if (!printk_get_next_message(&pmsg, con->seq, is_extended, true))
		return false;

	con->dropped += pmsg.dropped;

	/* Suppressed by level: only the position moves. */
	if (pmsg.outbuf_len == 0) {
		con->seq = pmsg.seq + 1;
		return true;
	}

	if (con->dropped && !is_extended) {
		console_prepend_dropped(&pmsg, con->dropped);
		con->dropped = 0;
	}

	printk_safe_enter_irqsave(flags);
	console_lock_spinning_enable();

	con->write(con, outbuf, pmsg.outbuf_len);

	con->seq = pmsg.seq + 1;

	*handover = console_lock_spinning_disable_and_check(cookie);
	printk_safe_exit_irqrestore(flags);

	return true;
}

extern "C" bool console_flush_all(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	struct console_flush_type ft;
	bool any_usable = false;
	struct console *con;
	bool any_progress;
	int cookie;

	*next_seq = 0;
	*handover = false;

	do {
		any_progress = false;

		printk_get_console_flush_type(&ft);

		cookie = console_srcu_read_lock();
		for_each_console(con) {
			short flags = console_srcu_read_flags(con);
			u64 printk_seq;
			bool progress;

			/* Non-blocking consoles print themselves when they can. */
			if ((flags & CON_NBCON) && (ft.nbcon_atomic || ft.nbcon_offload))
				continue;

			if (!console_is_usable(con, flags, !do_cond_resched))
				continue;
			any_usable = true;

			/* Non-blocking consoles are refused at registration. */
			if (flags & CON_NBCON)
				continue;

			progress = console_emit_next_record(con, handover, cookie);
			printk_seq = con->seq;

			if (*handover)
				return false;

			if (printk_seq > *next_seq)
				*next_seq = printk_seq;

			if (!progress)
				continue;
			any_progress = true;

			/* The panicking CPU takes over printing. */
			if (other_cpu_in_panic())
				goto abandon;
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);

	return any_usable;

abandon:
	console_srcu_read_unlock(cookie);
	return false;
}

static void __console_flush_and_unlock(void)
{
	bool do_cond_resched;
	bool handover;
	bool flushed;
	u64 next_seq;

	do_cond_resched = console_may_schedule;

	do {
		console_may_schedule = 0;

		flushed = console_flush_all(do_cond_resched, &next_seq, &handover);
		if (!handover)
			__console_unlock();

		if (!flushed)
			break;

		/*
		 * A record stored after the flush and before the release found
		 * the lock taken and left its printing to this context.
		 */
	} while (prb_read_valid(prb, next_seq, nullptr) && console_trylock());
}

extern "C" void console_unlock(void)
{
	struct console_flush_type ft;

	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct)
		__console_flush_and_unlock();
	else
		__console_unlock();
}

static void con_printk_state(struct console *con, const char *what)
{
	printk(KERN_INFO "printk: %s%sconsole [%s%d] %s\n",
	       (con->flags & CON_NBCON) ? "" : "legacy ", (con->flags & CON_BOOT) ? "boot" : "",
	       con->name, con->index, what);
}

static int console_call_setup(struct console *newcon, char *options)
{
	int err;

	if (!newcon->setup)
		return 0;

	console_lock();
	err = newcon->setup(newcon, options);
	console_unlock();

	return err;
}

/* A braille entry hands the console to the braille driver, which does not exist. */
static int _braille_register_console(struct console *console, struct console_cmdline *c)
{
	if (c->brl_options) {
		console->flags |= CON_BRL;
		return 1;
	}
	return 0;
}

static int _braille_unregister_console(struct console *console)
{
	if (console->flags & CON_BRL)
		return 1;
	return 0;
}

static int try_enable_preferred_console(struct console *newcon, bool user_specified)
{
	struct console_cmdline *c = nullptr;
	bool stop_user_specified = false;
	int i, err;

	for (i = 0; i < MAX_CMDLINECONSOLES; i++) {
		c = &console_cmdline[i];
		if (!c->name[0] && !c->devname[0])
			break;
		/* A device name not yet tied to a console. */
		if (!c->name[0])
			continue;
		if (c->user_specified != user_specified)
			continue;
		if (!newcon->match || newcon->match(newcon, c->name, c->index, c->options) != 0) {
			if (strcmp(c->name, newcon->name) != 0)
				continue;
			if (newcon->index >= 0 && newcon->index != c->index)
				continue;
			if (newcon->index < 0)
				newcon->index = c->index;

			if (_braille_register_console(newcon, c))
				return 0;

			err = console_call_setup(newcon, c->options);
			if (err)
				return err;
		}
		newcon->flags |= CON_ENABLED;
		if (i == preferred_console)
			newcon->flags |= CON_CONSDEV;
		return 0;
	}

	/* A walk that ran off the table stopped at no entry: none is user-specified. */
	if (i < MAX_CMDLINECONSOLES)
		stop_user_specified = c->user_specified;

	/*
	 * Consoles that their driver enabled already are accepted, but only
	 * once match and setup have had their chance.
	 */
	if ((newcon->flags & CON_ENABLED) && stop_user_specified == user_specified)
		return 0;

	return -ENOENT;
}

static void try_enable_default_console(struct console *newcon)
{
	if (newcon->index < 0)
		newcon->index = 0;

	if (console_call_setup(newcon, nullptr) != 0)
		return;

	newcon->flags |= CON_ENABLED;

	if (newcon->device)
		newcon->flags |= CON_CONSDEV;
}

static u64 get_init_console_seq(struct console *newcon, bool bootcon_registered)
{
	struct console *con;
	bool handover;
	u64 init_seq;

	if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT)) {
		/* Syslog reads do not move it yet, so it needs no lock. */
		init_seq = READ_ONCE(syslog_seq);
	} else {
		init_seq = prb_next_seq(prb);

		/*
		 * Continue where the boot consoles stop, so that a real
		 * console replacing them misses nothing.
		 */
		if (bootcon_registered && !keep_bootcon) {
			console_lock();

			if (!console_flush_all(true, &init_seq, &handover)) {
				/* No flush: start at the lowest boot-console position. */
				if (handover)
					console_lock();

				init_seq = prb_next_seq(prb);
				for_each_console(con) {
					if (!(con->flags & CON_BOOT) || !(con->flags & CON_ENABLED))
						continue;
					if (con->seq < init_seq)
						init_seq = con->seq;
				}
			}

			console_unlock();
		}
	}

	return init_seq;
}

extern "C" void register_console(struct console *newcon)
{
	bool bootcon_registered = false;
	bool realcon_registered = false;
	struct console *con;
	u64 init_seq;
	int err;

	ConsoleListLockGuard g;

	for_each_console(con) {
		if (con == newcon) {
			printk(KERN_WARNING "console '%s%d' already registered\n", con->name,
			       con->index);
			return;
		}

		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}

	/* A boot console after a real one would only print duplicates. */
	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		printk(KERN_INFO "printk: Too late to register bootconsole %s%d\n", newcon->name,
		       newcon->index);
		return;
	}

	/* Non-blocking consoles need their ownership machinery, which is not there. */
	if (newcon->flags & CON_NBCON)
		return;

	/* Without "console=", the first console that can be a tty is taken. */
	if (preferred_console < 0) {
		con = console_first();
		if (!con || !con->device || (con->flags & CON_BOOT))
			try_enable_default_console(newcon);
	}

	err = try_enable_preferred_console(newcon, true);
	if (err == -ENOENT)
		err = try_enable_preferred_console(newcon, false);

	if (err || (newcon->flags & CON_BRL))
		return;

	/* The boot console has shown the old messages already. */
	if (bootcon_registered && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV))
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	init_seq = get_init_console_seq(newcon, bootcon_registered);

	newcon->seq = init_seq;
	have_legacy_console = true;

	if (newcon->flags & CON_BOOT)
		have_boot_console = true;

	if (!console_first()) {
		newcon->flags |= CON_CONSDEV;
		console_list_add_head(newcon);
	} else if (newcon->flags & CON_CONSDEV) {
		con = console_first();
		console_srcu_write_flags(con, con->flags & ~CON_CONSDEV);
		console_list_add_head(newcon);
	} else {
		console_list_add_behind(newcon, console_list.first);
	}

	con_printk_state(newcon, "enabled");

	if (bootcon_registered && ((newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV) &&
	    !keep_bootcon) {
		struct hlist_node *n = console_list.first;

		while (n) {
			struct hlist_node *next = n->next;

			con = container_of(n, struct console, node);
			if (con->flags & CON_BOOT)
				(void)unregister_console_locked(con);
			n = next;
		}
	}
}

static bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress);

extern "C" int unregister_console_locked(struct console *console)
{
	lockdep_assert_held(&console_mutex);
	bool found_legacy_con = false;
	bool found_boot_con = false;
	struct console *c;
	int res;

	con_printk_state(console, "disabled");

	res = _braille_unregister_console(console);
	if (res < 0)
		return res;
	if (res > 0)
		return 0;

	if (!console_is_registered_locked(console))
		res = -ENODEV;
	else if (console_is_usable(console, console->flags, true))
		__pr_flush(console, 1000, true);

	/* Disabled in any case. */
	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);

	if (res < 0)
		return res;

	console_list_del(console);

	c = console_first();
	if (c && (console->flags & CON_CONSDEV))
		console_srcu_write_flags(c, c->flags | CON_CONSDEV);

	/* No walker may still stand on the console when its driver lets go. */
	console_srcu_synchronize();

	if (console->exit)
		res = console->exit(console);

	for_each_console(c) {
		if (c->flags & CON_BOOT)
			found_boot_con = true;
		if (!(c->flags & CON_NBCON))
			found_legacy_con = true;
	}
	if (!found_boot_con)
		have_boot_console = false;
	if (!found_legacy_con)
		have_legacy_console = false;

	return res;
}

extern "C" int unregister_console(struct console *console)
{
	int res;

	console_list_lock();
	res = unregister_console_locked(console);
	console_list_unlock();

	return res;
}

extern "C" void console_force_preferred_locked(struct console *con)
{
	lockdep_assert_held(&console_mutex);
	struct console *cur_pref_con;

	if (!console_is_registered_locked(con))
		return;

	cur_pref_con = console_first();

	if (cur_pref_con == con)
		return;

	console_list_del(con);
	console_srcu_synchronize();

	if (!con->device)
		printk(KERN_WARNING "printk: preferred console %s%d has no tty\n", con->name,
		       con->index);
	con->flags |= CON_CONSDEV;
	console_srcu_write_flags(cur_pref_con, cur_pref_con->flags & ~CON_CONSDEV);
	console_list_add_head(con);
}

/*
 * Prints what is pending and reports whether every usable console (only
 * con, if given) has caught up with what had been reserved. Nothing can
 * sleep until the scheduler exists, so there is one pass and no waiting.
 */
static bool __pr_flush(struct console *con, int timeout_ms, bool reset_on_progress)
{
	struct console_flush_type ft;
	struct console *c;
	u64 printk_seq;
	int cookie;
	u64 diff;
	u64 seq;

	seq = prb_next_reserve_seq(prb);

	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		console_lock();
		console_unlock();
	}

	diff = 0;

	console_lock();

	cookie = console_srcu_read_lock();
	for_each_console(c) {
		if (con && con != c)
			continue;

		short flags = console_srcu_read_flags(c);

		if (!console_is_usable(c, flags, true) && !console_is_usable(c, flags, false))
			continue;

		printk_seq = c->seq;
		if (printk_seq < seq)
			diff += seq - printk_seq;
	}
	console_srcu_read_unlock(cookie);

	console_unlock();

	return diff == 0;
}

extern "C" bool pr_flush(int timeout_ms, bool reset_on_progress)
{
	return __pr_flush(nullptr, timeout_ms, reset_on_progress);
}

extern "C" void console_stop(struct console *console)
{
	__pr_flush(console, 1000, true);
	console_list_lock();
	console_srcu_write_flags(console, console->flags & ~CON_ENABLED);
	console_srcu_synchronize();
	console_list_unlock();
}

extern "C" void console_start(struct console *console)
{
	struct console_flush_type ft;

	console_list_lock();
	console_srcu_write_flags(console, console->flags | CON_ENABLED);
	console_srcu_synchronize();
	console_list_unlock();

	printk_get_console_flush_type(&ft);
	if (ft.legacy_offload)
		defer_console_output();

	__pr_flush(console, 1000, true);
}

extern "C" void suspend_console(void)
{
	struct console *con;

	if (!console_suspend_enabled)
		return;
	printk(KERN_INFO "printk: Suspending console(s) (use no_console_suspend to debug)\n");
	pr_flush(1000, true);

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags | CON_SUSPENDED);
	console_srcu_synchronize();
	console_list_unlock();
}

extern "C" void resume_console(void)
{
	struct console_flush_type ft;
	struct console *con;

	if (!console_suspend_enabled)
		return;

	console_list_lock();
	for_each_console(con)
		console_srcu_write_flags(con, con->flags & ~CON_SUSPENDED);
	console_srcu_synchronize();
	console_list_unlock();

	printk_get_console_flush_type(&ft);
	if (ft.legacy_offload)
		defer_console_output();

	pr_flush(1000, true);
}

extern "C" void console_unblank(void)
{
	bool found_unblank = false;
	struct console *c;
	int cookie;

	cookie = console_srcu_read_lock();
	for_each_console(c) {
		short flags = console_srcu_read_flags(c);

		if (flags & CON_SUSPENDED)
			continue;

		if ((flags & CON_ENABLED) && c->unblank) {
			found_unblank = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found_unblank)
		return;

	console_lock();

	cookie = console_srcu_read_lock();
	for_each_console(c) {
		short flags = console_srcu_read_flags(c);

		if (flags & CON_SUSPENDED)
			continue;

		if ((flags & CON_ENABLED) && c->unblank)
			c->unblank();
	}
	console_srcu_read_unlock(cookie);

	console_unlock();

	pr_flush(1000, true);
}

extern "C" struct tty_driver *console_device(int *index)
{
	struct tty_driver *driver = nullptr;
	struct console *c;
	int cookie;

	console_lock();

	cookie = console_srcu_read_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);

	console_unlock();
	return driver;
}

static void __console_rewind_all(void)
{
	struct console *c;
	int cookie;
	u64 seq;

	seq = prb_first_valid_seq(prb);

	cookie = console_srcu_read_lock();
	for_each_console(c)
		c->seq = seq;
	console_srcu_read_unlock(cookie);
}

extern "C" void console_flush_on_panic(enum con_flush_mode mode)
{
	bool handover;
	u64 next_seq;

	/*
	 * The console lock is ignored: its holder may be a stopped CPU. Only
	 * the panicking CPU is still running, so this is the one printer.
	 */
	console_may_schedule = 0;

	if (mode == CONSOLE_REPLAY_ALL)
		__console_rewind_all();

	if (legacy_allow_panic_sync)
		console_flush_all(false, &next_seq, &handover);
}

extern "C" void printk_legacy_allow_panic_sync(void)
{
	struct console_flush_type ft;

	legacy_allow_panic_sync = true;

	printk_get_console_flush_type(&ft);
	if (ft.legacy_direct) {
		if (console_trylock())
			console_unlock();
	}
}

extern "C" void console_try_replay_all(void)
{
	struct console_flush_type ft;

	printk_get_console_flush_type(&ft);
	if (console_trylock()) {
		__console_rewind_all();
		if (ft.legacy_offload)
			defer_console_output();
		console_unlock();
	}
}

extern "C" void n_tty_init(void);
extern "C" void tty_ldisc_begin(void);
extern "C" int univ8250_console_init(void);

/*
 * The terminal disciplines are registered before any console, so that a
 * console's tty can be opened as soon as it exists; console drivers then
 * register themselves once the log buffer is set up.
 */
extern "C" void console_init(void)
{
	n_tty_init();
	tty_ldisc_begin();
	univ8250_console_init();
}

/* Bounded, terminated copy of a short name. */
template <size_t N> static void copy_name(char (&dst)[N], const char *src)
{
	size_t i;

	for (i = 0; i < N - 1 && src[i]; i++)
		dst[i] = src[i];
	dst[i] = 0;
}

static void set_user_specified(struct console_cmdline *c, bool user_specified)
{
	if (!user_specified)
		return;

	c->user_specified = true;
	console_set_on_cmdline = 1;
}

static int __add_preferred_console(const char *name, const short idx, const char *devname,
				   char *options, char *brl_options, bool user_specified)
{
	struct console_cmdline *c;
	int i;

	if (!name && !devname)
		return -EINVAL;

	/* A named console needs an index; a device name gets one later. */
	if (name && idx < 0)
		return -EINVAL;

	for (i = 0; i < MAX_CMDLINECONSOLES; i++) {
		c = &console_cmdline[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if ((name && strcmp(c->name, name) == 0 && c->index == idx) ||
		    (devname && strcmp(c->devname, devname) == 0)) {
			if (!brl_options)
				preferred_console = i;
			set_user_specified(c, user_specified);
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;

	c = &console_cmdline[i];
	if (!brl_options)
		preferred_console = i;
	if (name)
		copy_name(c->name, name);
	if (devname)
		copy_name(c->devname, devname);
	c->options = options;
	set_user_specified(c, user_specified);
	c->brl_options = brl_options;
	c->index = idx;
	return 0;
}

extern "C" int add_preferred_console(const char *name, const short idx, char *options)
{
	return __add_preferred_console(name, idx, nullptr, options, nullptr, false);
}

extern "C" int match_devname_and_update_preferred_console(const char *devname, const char *name,
							  const short idx)
{
	struct console_cmdline *c;
	int i;

	if (!devname || !devname[0] || !name || !name[0] || idx < 0)
		return -EINVAL;

	for (i = 0; i < MAX_CMDLINECONSOLES; i++) {
		c = &console_cmdline[i];
		if (!c->name[0] && !c->devname[0])
			break;
		if (!strcmp(devname, c->devname)) {
			printk(KERN_INFO "printk: associate the preferred console \"%s\" with \"%s%d\"\n",
			       devname, name, idx);
			copy_name(c->name, name);
			c->index = idx;
			return 0;
		}
	}

	return -ENOENT;
}

/* "brl," or "brl=options," in front of a console name selects braille output. */
static int _braille_console_setup(char **str, char **brl_options)
{
	size_t len;

	len = strlen("brl,");
	if (!strncmp(*str, "brl,", len)) {
		*brl_options = (char *)"";
		*str += len;
		return 0;
	}

	len = strlen("brl=");
	if (!strncmp(*str, "brl=", len)) {
		*brl_options = *str + len;
		*str = strchr(*brl_options, ',');
		if (!*str) {
			printk(KERN_ERR "braille: need port name after brl=\n");
			return -EINVAL;
		}
		*((*str)++) = 0;
	}

	return 0;
}

static bool console_isdigit(char c)
{
	return c >= '0' && c <= '9';
}

extern "C" int __init console_setup(char *str)
{
	static_assert(sizeof(console_cmdline[0].devname) >= sizeof(console_cmdline[0].name) + 4);
	char buf[sizeof(console_cmdline[0].devname)];
	char *brl_options = nullptr;
	char *ttyname = nullptr;
	char *devname = nullptr;
	char *options;
	char *s;
	int idx;

	/* An empty console or "null": log to nowhere, through ttynull. */
	if (str[0] == 0 || strcmp(str, "null") == 0) {
		__add_preferred_console("ttynull", 0, nullptr, nullptr, nullptr, true);
		return 1;
	}

	if (_braille_console_setup(&str, &brl_options))
		return 1;

	/* A device name ("DEVNAME:0.0") is tied to its console when that registers. */
	if (strchr(str, ':'))
		devname = buf;
	else
		ttyname = buf;

	if (ttyname && console_isdigit(str[0]))
		scnprintf(buf, sizeof(buf), "ttyS%s", str);
	else
		copy_name(buf, str);

	options = strchr(str, ',');
	if (options)
		*(options++) = 0;

	for (s = buf; *s; s++)
		if ((ttyname && console_isdigit(*s)) || *s == ',')
			break;

	if (devname) {
		idx = -1;
	} else {
		idx = 0;
		for (const char *d = s; console_isdigit(*d); d++)
			idx = idx * 10 + (*d - '0');
	}

	*s = 0;

	__add_preferred_console(ttyname, idx, devname, options, brl_options, true);
	return 1;
}
__setup("console=", console_setup);

static int __init keep_bootcon_setup(char *str)
{
	keep_bootcon = true;
	printk(KERN_INFO "printk: debug: skip boot console de-registration.\n");
	return 0;
}
early_param("keep_bootcon", keep_bootcon_setup);

static int __init console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (!strcmp(str, "default"))
		console_msg_format = MSG_FORMAT_DEFAULT;
	return 1;
}
__setup("console_msg_format=", console_msg_format_setup);

static int __init console_suspend_disable(char *str)
{
	console_suspend_enabled = false;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);
