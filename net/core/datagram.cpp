// Receiving datagrams: taking (or peeking at) the next queued buffer, and
// waiting for one with the socket's timeout, its errors and shutdown.
#include <kavro/errno.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/sock.h>

extern "C" {

struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue,
					unsigned int flags, int *off, int *err,
					struct sk_buff **last)
{
	SpinLockIrqSaveGuard g(&queue->lock);
	*last = queue->prev;
	struct sk_buff *skb;
	skb_queue_walk(queue, skb) {
		if (flags & MSGF_PEEK) {
			// A peek offset past this buffer goes on to the next one.
			if (*off >= (int)skb->len && (skb->len || *off)) {
				*off -= (int)skb->len;
				continue;
			}
			skb->peeked = 1;
			refcount_inc(&skb->users);
		} else {
			__skb_unlink(skb, queue);
		}
		return skb;
	}
	*err = -EAGAIN;
	return nullptr;
}

int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err,
				long *timeo_p, const struct sk_buff *skb)
{
	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	prepare_to_wait(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
	int ret = 0;
	int error = sock_error(sk);
	if (error) {
		*err = error;
		ret = -1;
	} else if (READ_ONCE(queue->prev) != skb) {
		ret = 0;
	} else if (sk->sk_shutdown & RCV_SHUTDOWN) {
		ret = 1;
	} else if (signal_pending(current)) {
		*err = -ERESTARTSYS;
		ret = -1;
	} else {
		*timeo_p = schedule_timeout(*timeo_p);
	}
	finish_wait(sk_sleep(sk), &wait);
	return ret;
}

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err)
{
	long timeo = sock_rcvtimeo(sk, flags & MSGF_DONTWAIT);
	int off = (flags & MSGF_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
	for (;;) {
		int error = sock_error(sk);
		if (error) {
			*err = error;
			return nullptr;
		}
		struct sk_buff *last;
		int o = off;
		struct sk_buff *skb = __skb_try_recv_datagram(sk, &sk->sk_receive_queue, flags, &o,
							      err, &last);
		if (skb)
			return skb;
		if (!timeo)
			return nullptr;
		if (__skb_wait_for_more_packets(sk, &sk->sk_receive_queue, err, &timeo, last))
			return nullptr;
	}
}

void skb_free_datagram(struct sock *sk, struct sk_buff *skb)
{
	consume_skb(skb);
}

unsigned int datagram_poll(struct file *file, struct socket *sock,
			   struct poll_table_struct *wait)
{
	struct sock *sk = sock->sk;
	poll_wait(file, sk_sleep(sk), wait);
	unsigned int mask = 0;
	unsigned char shutdown = READ_ONCE(sk->sk_shutdown);
	if (sk->sk_err || !skb_queue_empty_lockless(&sk->sk_error_queue))
		mask |= POLLERR;
	if (shutdown & RCV_SHUTDOWN)
		mask |= POLLRDHUP | POLLIN | POLLRDNORM;
	if (shutdown == SHUTDOWN_MASK)
		mask |= POLLHUP;
	if (!skb_queue_empty_lockless(&sk->sk_receive_queue))
		mask |= POLLIN | POLLRDNORM;
	if (sock_writeable(sk))
		mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
	return mask;
}

} // extern "C"
