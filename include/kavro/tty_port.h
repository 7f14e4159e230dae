/*
 * TTY ports: the per-line state a tty driver keeps across opens (flip
 * buffers, open count, carrier wait, hardware start-up and shutdown,
 * transmit buffer), and the flip-buffer chain received characters enter.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/kfifo.h>
#include <kavro/kref.h>
#include <kavro/llist.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

struct tty_struct;
struct tty_driver;
struct tty_port;
struct file;
struct device;
struct attribute_group;

/* Receive flags, one per character. */
#define TTY_CHAR_NORMAL 0
#define TTY_CHAR_BREAK 1
#define TTY_CHAR_FRAME 2
#define TTY_CHAR_PARITY 3
#define TTY_CHAR_OVERRUN 4

struct tty_buffer {
	union {
		struct tty_buffer *next;
		struct llist_node free;
	};
	unsigned int used;
	unsigned int size;
	unsigned int commit;
	unsigned int lookahead;
	unsigned int read;
	bool flags;
	/* 2 x size bytes: characters, then (with flags) one flag per character */
	alignas(8) u8 data[0];
};

static inline u8 *char_buf_ptr(struct tty_buffer *b, unsigned int ofs)
{
	return b->data + ofs;
}

static inline u8 *flag_buf_ptr(struct tty_buffer *b, unsigned int ofs)
{
	return char_buf_ptr(b, ofs) + b->size;
}

struct tty_bufhead {
	struct tty_buffer *head;
	struct work_struct work;
	struct mutex lock;
	atomic_t priority;
	struct tty_buffer sentinel;
	struct llist_head free;
	atomic_t mem_used;
	int mem_limit;
	struct tty_buffer *tail;
};

#define TTYB_ALIGN_MASK 0xff
#define TTYB_DEFAULT_MEM_LIMIT (640 * 1024)
/* Largest multiple of 256 whose buffer (header and 2 x size bytes) fits a page. */
#define TTY_BUFFER_PAGE 1792
#define TTYB_MIN_SIZE 256

struct tty_port_operations {
	bool (*carrier_raised)(struct tty_port *port);
	void (*dtr_rts)(struct tty_port *port, bool active);
	void (*shutdown)(struct tty_port *port);
	int (*activate)(struct tty_port *port, struct tty_struct *tty);
	void (*destruct)(struct tty_port *port);
};

struct tty_port_client_operations {
	size_t (*receive_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_port *port, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_port *port);
};

struct tty_port {
	struct tty_bufhead buf;
	struct tty_struct *tty;
	struct tty_struct *itty;
	const struct tty_port_operations *ops;
	const struct tty_port_client_operations *client_ops;
	spinlock_t lock;
	int blocked_open;
	int count;
	wait_queue_head_t open_wait;
	wait_queue_head_t delta_msr_wait;
	unsigned long flags;
	unsigned long iflags;
	unsigned char console : 1;
	struct mutex mutex;
	struct mutex buf_mutex;
	u8 *xmit_buf;
	struct kfifo xmit_fifo;
	unsigned int close_delay;
	unsigned int closing_wait;
	int drain_delay;
	struct kref kref;
	void *client_data;
};

/* tty_port.iflags bits */
#define TTY_PORT_FLAG_INITIALIZED 0
#define TTY_PORT_FLAG_SUSPENDED 1
#define TTY_PORT_FLAG_ACTIVE 2
#define TTY_PORT_FLAG_CTS_FLOW 3
#define TTY_PORT_FLAG_CHECK_CD 4
#define TTY_PORT_FLAG_KOPENED 5

/* tty_port.flags: user-visible, set through the serial ioctls */
#define TTY_PORT_USERFLAG_HUP_NOTIFY (1UL << 0)

#define TTY_PORT_CLOSING_WAIT_NONE 65535

extern "C" {
extern const struct tty_port_client_operations tty_port_default_client_ops;

void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_put(struct tty_port *port);
struct tty_port *tty_port_get(struct tty_port *port);
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty);
int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
					unsigned index, struct device *device);
struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned index, struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp);
void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
int tty_port_alloc_xmit_buf(struct tty_port *port);
void tty_port_free_xmit_buf(struct tty_port *port);
bool tty_port_carrier_raised(struct tty_port *port);
void tty_port_raise_dtr_rts(struct tty_port *port);
void tty_port_lower_dtr_rts(struct tty_port *port);
void tty_port_tty_wakeup(struct tty_port *port);
void tty_port_tty_hangup(struct tty_port *port, bool check_clocal);
int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp);
int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_port_close_end(struct tty_port *port, struct tty_struct *tty);
void tty_port_hangup(struct tty_port *port);

/* Flip buffers (tty_buffer.cpp) */
void tty_buffer_init(struct tty_port *port);
void tty_buffer_free_all(struct tty_port *port);
int tty_buffer_set_limit(struct tty_port *port, int limit);
unsigned int tty_buffer_space_avail(struct tty_port *port);
size_t tty_buffer_request_room(struct tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
				      bool mutable_flags, size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
size_t tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars,
					      size_t size);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);
void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld);
bool tty_buffer_restart_work(struct tty_port *port);
bool tty_buffer_cancel_work(struct tty_port *port);
void tty_buffer_flush_work(struct tty_port *port);
void tty_buffer_set_lock_subclass(struct tty_port *port);
/* Runs the port's flip-buffer work in the caller (for polled receive paths). */
void tty_flip_buffer_run(struct tty_port *port);
}

static inline bool tty_port_initialized(const struct tty_port *port)
{
	return (READ_ONCE(port->iflags) >> TTY_PORT_FLAG_INITIALIZED) & 1;
}

static inline bool tty_port_active(const struct tty_port *port)
{
	return (READ_ONCE(port->iflags) >> TTY_PORT_FLAG_ACTIVE) & 1;
}

static inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
	static constexpr u8 normal = TTY_CHAR_NORMAL;
	return __tty_insert_flip_string_flags(port, chars, &normal, false, size);
}

static inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars,
						       u8 flag, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}

static inline size_t tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars,
						  const u8 *flags, size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}

static inline size_t tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag)
{
	struct tty_buffer *tb = port->buf.tail;
	bool change = !tb->flags && flag != TTY_CHAR_NORMAL;

	if (!change && tb->used < tb->size) {
		if (tb->flags)
			*flag_buf_ptr(tb, tb->used) = flag;
		*char_buf_ptr(tb, tb->used++) = ch;
		return 1;
	}
	return __tty_insert_flip_string_flags(port, &ch, &flag, false, 1);
}
