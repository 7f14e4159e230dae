/*
 * Kernel consoles: the outputs that receive log records, their registry
 * and the console lock.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/types.h>

struct tty_driver;
struct task_struct;
struct printk_buffers;
struct nbcon_write_context;

enum cons_flags {
	/* Start at the syslog reader's position, not at the newest record. */
	CON_PRINTBUFFER = 1,
	/* The preferred console: kept at the head of the list. */
	CON_CONSDEV = 2,
	CON_ENABLED = 4,
	/* Early boot console, replaced once a real console registers. */
	CON_BOOT = 8,
	/* May print on a CPU that is not online yet. */
	CON_ANYTIME = 16,
	/* Braille console: handed to the braille driver, never printed to. */
	CON_BRL = 32,
	/* Wants records in the extended (/dev/kmsg) format. */
	CON_EXTENDED = 64,
	CON_SUSPENDED = 128,
	/* Non-blocking console with its own ownership protocol. */
	CON_NBCON = 256,
};

/*
 * One console. The driver owns the structure and fills the name, the
 * operations, the flags and the index; the registry owns seq, dropped and
 * node while the console is registered.
 */
struct console {
	char name[16];
	void (*write)(struct console *co, const char *s, unsigned int count);
	int (*read)(struct console *co, char *s, unsigned int count);
	struct tty_driver *(*device)(struct console *co, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *co, char *options);
	int (*exit)(struct console *co);
	int (*match)(struct console *co, char *name, int idx, char *options);
	short flags;
	/* -1: not chosen yet; registration picks it from "console=" or 0. */
	short index;
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	/* Next record to print (legacy consoles). */
	u64 seq;
	/* Records overwritten before this console printed them. */
	unsigned long dropped;
	void *data;
	struct hlist_node node;

	/* Non-blocking consoles only. */
	void (*write_atomic)(struct console *con, struct nbcon_write_context *wctxt);
	void (*write_thread)(struct console *con, struct nbcon_write_context *wctxt);
	void (*device_lock)(struct console *con, unsigned long *flags);
	void (*device_unlock)(struct console *con, unsigned long flags);
	atomic_t nbcon_state;
	atomic_long_t nbcon_seq;
	atomic_long_t nbcon_prev_seq;
	struct printk_buffers *pbufs;
	struct task_struct *kthread;
};

enum con_flush_mode {
	CONSOLE_FLUSH_PENDING = 0,
	CONSOLE_REPLAY_ALL = 1,
};

extern "C" {
void register_console(struct console *newcon);
[[nodiscard]] int unregister_console(struct console *con);
/* Whether the console is on the list of registered consoles. */
bool console_is_registered(const struct console *con);
[[nodiscard]] int unregister_console_locked(struct console *con);

int add_preferred_console(const char *name, short idx, char *options);
int match_devname_and_update_preferred_console(const char *devname, const char *name,
					       const short idx);
void console_force_preferred_locked(struct console *con);

void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_list_lock(void);
void console_list_unlock(void);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);

void console_stop(struct console *con);
void console_start(struct console *con);
void suspend_console(void);
void resume_console(void);
void console_unblank(void);
struct tty_driver *console_device(int *index);
void console_flush_on_panic(enum con_flush_mode mode);
void console_try_replay_all(void);
void printk_legacy_allow_panic_sync(void);
bool pr_flush(int timeout_ms, bool reset_on_progress);
void console_init(void);

/* Set to false by "no_console_suspend". */
extern bool console_suspend_enabled;
}

/* Walks the registered consoles; the caller holds the console SRCU or the list lock. */
#define for_each_console(con)                                                  \
	for (struct hlist_node *__n = __console_list_first();                  \
	     __n && ((con) = container_of(__n, struct console, node), true);     \
	     __n = READ_ONCE(__n->next))

extern "C" struct hlist_node *__console_list_first(void);

/* Scoped console list lock, for registration and removal. */
class ConsoleListLockGuard {
public:
	ConsoleListLockGuard() { console_list_lock(); }
	~ConsoleListLockGuard() { console_list_unlock(); }
	ConsoleListLockGuard(const ConsoleListLockGuard &) = delete;
	ConsoleListLockGuard &operator=(const ConsoleListLockGuard &) = delete;
};
