/*
 * Flip buffers: the chain of buffers a port's driver stores received
 * characters into (possibly from interrupt context), and the work item
 * that hands committed characters to the port's client in process context.
 *
 * The driver writes only the tail buffer and publishes `commit` and `next`
 * with release stores; the worker reads them with acquire loads and writes
 * only `read`, `lookahead` and `head`. The two share no lock.
 */
#include <kavro/bug.h>
#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/llist.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/workqueue.h>

#include "tty_internal.h"

static void flush_to_ldisc(struct work_struct *work);

static void tty_buffer_reset(struct tty_buffer *p, size_t size)
{
	p->used = 0;
	p->size = (unsigned int)size;
	p->next = nullptr;
	p->commit = 0;
	p->lookahead = 0;
	p->read = 0;
	p->flags = true;
}

extern "C" {

void tty_buffer_lock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
}

void tty_buffer_unlock_exclusive(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	bool restart = buf->head->commit != buf->head->read;
	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_wq, &buf->work);
}

unsigned int tty_buffer_space_avail(struct tty_port *port)
{
	int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
	return space > 0 ? (unsigned int)space : 0;
}

void tty_buffer_free_all(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *p;
	int freed = 0;

	while ((p = buf->head) != nullptr) {
		buf->head = p->next;
		freed += (int)p->size;
		if (p->size > 0)
			kfree(p);
	}
	struct llist_node *llist = llist_del_all(&buf->free);
	while (llist) {
		struct llist_node *n = llist->next;
		kfree(llist_entry(llist, struct tty_buffer, free));
		llist = n;
	}

	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;

	int still_used = atomic_xchg(&buf->mem_used, 0);
	WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

} // extern "C"

static struct tty_buffer *tty_buffer_alloc(struct tty_port *port, size_t size)
{
	struct tty_buffer *p;

	size = (size + TTYB_ALIGN_MASK) & ~(size_t)TTYB_ALIGN_MASK;
	if (size <= TTYB_MIN_SIZE) {
		struct llist_node *free = llist_del_first(&port->buf.free);
		if (free) {
			p = llist_entry(free, struct tty_buffer, free);
			goto found;
		}
	}

	if (atomic_read(&port->buf.mem_used) > port->buf.mem_limit)
		return nullptr;
	p = (struct tty_buffer *)kmalloc(sizeof(struct tty_buffer) + 2 * size,
					 GFP_ATOMIC | __GFP_NOWARN);
	if (p == nullptr)
		return nullptr;

found:
	tty_buffer_reset(p, size);
	atomic_add((int)size, &port->buf.mem_used);
	return p;
}

static void tty_buffer_free(struct tty_port *port, struct tty_buffer *b)
{
	struct tty_bufhead *buf = &port->buf;

	WARN_ON(atomic_sub_return((int)b->size, &buf->mem_used) < 0);
	if (b->size > TTYB_MIN_SIZE)
		kfree(b);
	else if (b->size > 0)
		llist_add(&b->free, &buf->free);
}

extern "C" {

void tty_buffer_flush(struct tty_struct *tty, struct tty_ldisc *ld)
{
	struct tty_port *port = tty->port;
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *next;

	atomic_inc(&buf->priority);
	mutex_lock(&buf->lock);
	while ((next = smp_load_acquire(&buf->head->next)) != nullptr) {
		tty_buffer_free(port, buf->head);
		buf->head = next;
	}
	buf->head->read = buf->head->commit;
	buf->head->lookahead = buf->head->read;

	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);

	atomic_dec(&buf->priority);
	mutex_unlock(&buf->lock);
}

} // extern "C"

static size_t __tty_buffer_request_room(struct tty_port *port, size_t size, bool flags)
{
	struct tty_bufhead *buf = &port->buf;
	struct tty_buffer *b = buf->tail;
	size_t left = (b->flags ? 1 : 2) * b->size - b->used;
	bool change = !b->flags && flags;

	if (!change && left >= size)
		return size;

	struct tty_buffer *n = tty_buffer_alloc(port, size);
	if (n == nullptr)
		return change ? 0 : left;

	n->flags = flags;
	buf->tail = n;
	// The worker must see everything stored in b before it moves on to n.
	smp_store_release(&b->commit, b->used);
	smp_store_release(&b->next, n);
	return size;
}

extern "C" {

size_t tty_buffer_request_room(struct tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, true);
}

size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
				      bool mutable_flags, size_t size)
{
	bool need_flags = mutable_flags || flags[0] != TTY_CHAR_NORMAL;
	size_t copied = 0;

	do {
		size_t goal = size - copied < TTY_BUFFER_PAGE ? size - copied : TTY_BUFFER_PAGE;
		size_t space = __tty_buffer_request_room(port, goal, need_flags);
		struct tty_buffer *tb = port->buf.tail;

		if (unlikely(space == 0))
			break;

		memcpy(char_buf_ptr(tb, tb->used), chars, space);

		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, space);
			flags += space;
		} else if (tb->flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], space);
		} else {
			// A buffer without a flag array was given although flags
			// were wanted: the room request is broken.
			WARN_ON_ONCE(need_flags);
		}

		tb->used += (unsigned int)space;
		copied += space;
		chars += space;
	} while (unlikely(size > copied));

	return copied;
}

size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size)
{
	size_t space = __tty_buffer_request_room(port, size, false);

	if (likely(space)) {
		struct tty_buffer *tb = port->buf.tail;
		*chars = char_buf_ptr(tb, tb->used);
		if (tb->flags)
			memset(flag_buf_ptr(tb, tb->used), TTY_CHAR_NORMAL, space);
		tb->used += (unsigned int)space;
	}
	return space;
}

size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);

	if (count > ld->tty->receive_room)
		count = ld->tty->receive_room;
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}

} // extern "C"

static void lookahead_bufs(struct tty_port *port, struct tty_buffer *head)
{
	head->lookahead = head->lookahead > head->read ? head->lookahead : head->read;

	while (head) {
		// Acquire: the characters below commit were stored before it.
		unsigned int count = smp_load_acquire(&head->commit) - head->lookahead;
		if (unlikely(count)) {
			const u8 *p = char_buf_ptr(head, head->lookahead);
			const u8 *f = head->flags ? flag_buf_ptr(head, head->lookahead) : nullptr;
			if (port->client_ops->lookahead_buf)
				port->client_ops->lookahead_buf(port, p, f, count);
			head->lookahead += count;
		}
		head = smp_load_acquire(&head->next);
	}
}

static size_t receive_buf(struct tty_port *port, struct tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->read);
	const u8 *f = head->flags ? flag_buf_ptr(head, head->read) : nullptr;

	size_t n = port->client_ops->receive_buf(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

static void flush_to_ldisc(struct work_struct *work)
{
	struct tty_port *port = container_of(work, struct tty_port, buf.work);
	struct tty_bufhead *buf = &port->buf;

	mutex_lock(&buf->lock);

	while (1) {
		// A flush or an exclusive user wants the buffers.
		if (atomic_read(&buf->priority))
			break;

		struct tty_buffer *head = buf->head;
		// next before commit: a buffer left for the next one is complete.
		struct tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->commit) - head->read;
		if (!count) {
			if (next == nullptr)
				break;
			buf->head = next;
			tty_buffer_free(port, head);
			continue;
		}

		size_t rcvd = receive_buf(port, head, count);
		head->read += (unsigned int)rcvd;
		if (rcvd < count)
			lookahead_bufs(port, head);
		if (!rcvd)
			break;
	}

	mutex_unlock(&buf->lock);
}

static inline void tty_flip_buffer_commit(struct tty_buffer *tail)
{
	smp_store_release(&tail->commit, tail->used);
}

extern "C" {

void tty_flip_buffer_push(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;
	tty_flip_buffer_commit(buf->tail);
	queue_work(system_wq, &buf->work);
}

size_t tty_insert_flip_string_and_push_buffer(struct tty_port *port, const u8 *chars,
					      size_t size)
{
	struct tty_bufhead *buf = &port->buf;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	size = tty_insert_flip_string(port, chars, size);
	if (size)
		tty_flip_buffer_commit(buf->tail);
	spin_unlock_irqrestore(&port->lock, flags);

	queue_work(system_wq, &buf->work);
	return size;
}

void tty_buffer_init(struct tty_port *port)
{
	struct tty_bufhead *buf = &port->buf;

	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->head = &buf->sentinel;
	buf->tail = &buf->sentinel;
	init_llist_head(&buf->free);
	atomic_set(&buf->mem_used, 0);
	atomic_set(&buf->priority, 0);
	INIT_WORK(&buf->work, flush_to_ldisc);
	buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

int tty_buffer_set_limit(struct tty_port *port, int limit)
{
	if (limit < TTYB_MIN_SIZE)
		return -EINVAL;
	port->buf.mem_limit = limit;
	return 0;
}

void tty_buffer_set_lock_subclass(struct tty_port *port) {}

bool tty_buffer_restart_work(struct tty_port *port)
{
	return queue_work(system_wq, &port->buf.work);
}

bool tty_buffer_cancel_work(struct tty_port *port)
{
	return cancel_work_sync(&port->buf.work);
}

void tty_buffer_flush_work(struct tty_port *port)
{
	flush_work(&port->buf.work);
}

void tty_flip_buffer_run(struct tty_port *port)
{
	flush_to_ldisc(&port->buf.work);
}

} // extern "C"
