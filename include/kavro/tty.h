/*
 * The terminal layer: tty drivers, the live tty of an open line, the
 * operations drivers provide and the calls drivers, disciplines and the
 * file layer make into the core.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>
#include <kavro/tty_ldisc.h>
#include <uapi/kavro/termbits.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct inode;
struct device;
struct module;
struct seq_file;
struct pid;
struct fasync_struct;
struct poll_table_struct;
struct serial_icounter_struct;
struct serial_struct;
struct attribute_group;
struct file_operations;
struct class_;

/* The kernel's termios: the user termios2 layout. */
struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};
static_assert(sizeof(struct ktermios) == 44);
static_assert(__builtin_offsetof(struct ktermios, c_ispeed) == 36);

struct serial_icounter_struct {
	int cts, dsr, rng, dcd;
	int rx, tx;
	int frame, overrun, parity, brk;
	int buf_overrun;
	int reserved[9];
};
static_assert(sizeof(struct serial_icounter_struct) == 80);

struct serial_struct {
	int type;
	int line;
	unsigned int port;
	int irq;
	int flags;
	int xmit_fifo_size;
	int custom_divisor;
	int baud_base;
	unsigned short close_delay;
	char io_type;
	char reserved_char[1];
	int hub6;
	unsigned short closing_wait;
	unsigned short closing_wait2;
	unsigned char *iomem_base;
	unsigned short iomem_reg_shift;
	unsigned int port_high;
	unsigned long iomap_base;
};
static_assert(sizeof(struct serial_struct) == 72);
static_assert(__builtin_offsetof(struct serial_struct, iomem_base) == 48);
static_assert(__builtin_offsetof(struct serial_struct, port_high) == 60);

struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	ssize_t (*write)(struct tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(struct tty_struct *tty, u8 ch);
	void (*flush_chars)(struct tty_struct *tty);
	unsigned int (*write_room)(struct tty_struct *tty);
	unsigned int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	int (*ldisc_ok)(struct tty_struct *tty, int ldisc);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, u8 ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, struct winsize *ws);
	int (*get_icount)(struct tty_struct *tty, struct serial_icounter_struct *icount);
	int (*get_serial)(struct tty_struct *tty, struct serial_struct *p);
	int (*set_serial)(struct tty_struct *tty, struct serial_struct *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*proc_show)(struct seq_file *m, void *driver);
};

struct cdev;

struct tty_driver {
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	void *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **termios;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head tty_drivers;
};

/* tty_driver.flags */
#define TTYDRV_F_INSTALLED 0x01
#define TTYDRV_F_RESET_TERMIOS 0x02
#define TTYDRV_F_REAL_RAW 0x04
#define TTYDRV_F_DYNAMIC_DEV 0x08
#define TTYDRV_F_DEVPTS_MEM 0x10
#define TTYDRV_F_HARDWARE_BREAK 0x20
#define TTYDRV_F_DYNAMIC_ALLOC 0x40
#define TTYDRV_F_UNNUMBERED_NODE 0x80

/* tty_driver.type and subtype */
#define TTYDRV_TYPE_SYSTEM 1
#define TTYDRV_TYPE_CONSOLE 2
#define TTYDRV_TYPE_SERIAL 3
#define TTYDRV_TYPE_PTY 4
#define TTYDRV_SUB_SERIAL_NORMAL 1
#define TTYDRV_SUB_PTY_MASTER 1
#define TTYDRV_SUB_PTY_SLAVE 2

/* tty_struct.flags bits */
#define TTY_FLAG_THROTTLED 0
#define TTY_FLAG_IO_ERROR 1
#define TTY_FLAG_OTHER_CLOSED 2
#define TTY_FLAG_EXCLUSIVE 3
#define TTY_FLAG_WRITE_WAKEUP 5
#define TTY_FLAG_LDISC_OPEN 11
#define TTY_FLAG_PTY_LOCKED 16
#define TTY_FLAG_NO_WRITE_SPLIT 17
#define TTY_FLAG_HUNG_UP 18
#define TTY_FLAG_HANGING_UP 19
#define TTY_FLAG_LDISC_CHANGING 20
#define TTY_FLAG_LDISC_HALTED 22

enum tty_flow_change {
	TTY_FLOW_NO_CHANGE = 0,
	TTY_THROTTLE_SAFE = 1,
	TTY_UNTHROTTLE_SAFE = 2,
};

#define TTY_NAME_LEN 64

struct tty_struct {
	struct kref kref;
	int index;
	struct device *dev;
	struct tty_driver *driver;
	struct tty_port *port;
	const struct tty_operations *ops;
	struct tty_ldisc *ldisc;
	struct ld_semaphore ldisc_sem;
	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	struct ktermios termios, termios_locked;
	char name[TTY_NAME_LEN];
	unsigned long flags;
	int count;
	unsigned int receive_room;
	struct winsize winsize;
	struct {
		spinlock_t lock;
		bool stopped;
		bool tco_stopped;
	} flow;
	struct {
		struct pid *pgrp;
		struct pid *session;
		spinlock_t lock;
		u8 pktstatus;
		bool packet;
	} ctrl;
	bool hw_stopped;
	bool closing;
	int flow_change;
	struct tty_struct *link;
	struct fasync_struct *fasync;
	wait_queue_head_t write_wait;
	wait_queue_head_t read_wait;
	struct work_struct hangup_work;
	void *disc_data;
	void *driver_data;
	spinlock_t files_lock;
	int write_cnt;
	u8 *write_buf;
	struct list_head tty_files;
	struct work_struct SAK_work;
};

struct tty_file_private {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

/* Shorthands for termios tests. */
#define I_FLAG(tty, f) ((tty)->termios.c_iflag & (f))
#define O_FLAG(tty, f) ((tty)->termios.c_oflag & (f))
#define C_FLAG(tty, f) ((tty)->termios.c_cflag & (f))
#define L_FLAG(tty, f) ((tty)->termios.c_lflag & (f))
#define CC_CHAR(tty, i) ((tty)->termios.c_cc[i])

static inline bool tty_io_error(const struct tty_struct *tty)
{
	return (READ_ONCE(tty->flags) >> TTY_FLAG_IO_ERROR) & 1;
}

static inline bool tty_throttled(const struct tty_struct *tty)
{
	return (READ_ONCE(tty->flags) >> TTY_FLAG_THROTTLED) & 1;
}

static inline struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

extern "C" {
extern struct ktermios tty_std_termios;
extern struct mutex tty_mutex;
/* The class of tty devices; null until the post-core set-up made it. */
extern struct class_ *tty_class;
extern struct list_head tty_drivers;
extern bool tty_legacy_tiocsti;
extern int tty_ldisc_autoload;

/* Drivers (tty_io.cpp) */
[[nodiscard]] struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
						    unsigned long flags);
void tty_driver_kref_put(struct tty_driver *driver);
[[nodiscard]] int tty_register_driver(struct tty_driver *driver);
void tty_unregister_driver(struct tty_driver *driver);
/* The driver's file under /proc/tty/driver, when it can describe its lines. */
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *dev);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index,
					struct device *device, void *drvdata,
					const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
[[nodiscard]] int tty_dev_name_to_number(const char *name, dev_t *number);
void tty_default_fops(struct file_operations *fops);
dev_t tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
void tty_line_name(struct tty_driver *driver, int index, char *p);
int tty_init(void);
void console_sysfs_notify(void);

/* Objects (tty_io.cpp) */
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
struct tty_struct *tty_kopen_exclusive(dev_t device);
struct tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(struct tty_struct *tty);
void tty_release_struct(struct tty_struct *tty, int idx);
void tty_kref_put(struct tty_struct *tty);
void tty_lock(struct tty_struct *tty);
int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);
void tty_set_lock_subclass(struct tty_struct *tty);
bool check_tty_count(struct tty_struct *tty, const char *routine);
int tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);

/* File operations and driver calls (tty_io.cpp) */
void tty_wakeup(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, u8 c);
int tty_send_xchar(struct tty_struct *tty, u8 ch);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
void __stop_tty(struct tty_struct *tty);
void __start_tty(struct tty_struct *tty);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount);
int tty_get_tiocm(struct tty_struct *tty);
int tty_set_serial(struct tty_struct *tty, struct serial_struct *ss);
int tty_write_lock(struct tty_struct *tty, bool ndelay);
void tty_write_unlock(struct tty_struct *tty);
long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
ssize_t tty_write_kernel(struct file *file, const u8 *buf, size_t count);
ssize_t tty_read_kernel(struct file *file, u8 *buf, size_t count);
bool tty_hung_up_p(struct file *filp);
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;

/* Hang-up and SAK (tty_io.cpp) */
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
void tty_vhangup_self(void);
void tty_vhangup_session(struct tty_struct *tty);
void do_SAK(struct tty_struct *tty);
void __do_SAK(struct tty_struct *tty);

/* Termios (tty_ioctl.cpp, tty_baudrate.cpp) */
int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
bool tty_throttle_safe(struct tty_struct *tty);
bool tty_unthrottle_safe(struct tty_struct *tty);
void tty_unthrottle(struct tty_struct *tty);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
speed_t tty_get_baud_rate(struct tty_struct *tty);

/* Job control (tty_jobctrl.cpp) */
int tty_check_change(struct tty_struct *tty);
int __tty_check_change(struct tty_struct *tty, int sig);
struct pid *tty_get_pgrp(struct tty_struct *tty);
struct tty_struct *get_current_tty(void);
void tty_open_proc_set_tty(struct file *filp, struct tty_struct *tty);
void proc_clear_tty(struct task_struct *p);
void session_clear_tty(struct pid *session);
void disassociate_ctty(int on_exit);
void no_tty(void);
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
		       unsigned int cmd, unsigned long arg);

/* N_TTY (n_tty.cpp) */
void n_tty_init(void);
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);

/* Pseudo-terminals and consoles */
int pty_init(void);
}

/* Speed of a termios as a rate, both directions. */
static inline speed_t tty_termios_speed(const struct ktermios *t)
{
	return tty_termios_baud_rate(t);
}
