// Stream parser: gathers the buffers of a byte stream (a socket's receive
// queue, or buffers a caller feeds) until the user's length routine says a
// message is complete, and hands the message, its buffers chained behind
// the first, to the user's receive routine. Messages past the size limit,
// lengths that point backwards and messages that do not complete in time
// abort the parser.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/net.h>
#include <kavro/printk.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/strparser.h>
#include <kavro/workqueue.h>

namespace {

struct workqueue_struct *strp_wq;

// The message record: its public part, then the bytes gathered so far.
struct _strp_msg {
	struct strp_msg strp;
	int accum_len;
};
static_assert(sizeof(struct _strp_msg) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct _strp_msg *_strp_msg(struct sk_buff *skb)
{
	return reinterpret_cast<struct _strp_msg *>(skb->cb);
}

constexpr long MAX_SCHEDULE_TIMEOUT_VALUE = __LONG_MAX__;

void strp_abort_strp(struct strparser *strp, int err)
{
	// The timer work may be what is aborting: it is not waited for here.
	cancel_delayed_work(&strp->msg_timer_work);
	if (strp->stopped)
		return;
	strp->stopped = 1;
	if (strp->sk) {
		struct sock *sk = strp->sk;
		sk->sk_err = -err;
		sk_error_report(sk);
	}
}

void strp_start_timer(struct strparser *strp, long timeo)
{
	if (timeo && timeo != MAX_SCHEDULE_TIMEOUT_VALUE)
		mod_delayed_work(strp_wq, &strp->msg_timer_work, (unsigned long)timeo);
}

void strp_parser_err(struct strparser *strp, int err, read_descriptor_t *desc)
{
	desc->error = err;
	kfree_skb(strp->skb_head);
	strp->skb_head = nullptr;
	strp->cb.abort_parser(strp, err);
}

int strp_peek_len(struct strparser *strp)
{
	if (strp->sk) {
		struct socket *sock = strp->sk->sk_socket;
		return sock->ops->peek_len(sock);
	}
	// Fed by the caller: everything there is, is here.
	return __INT_MAX__;
}

int __strp_recv(read_descriptor_t *desc, struct sk_buff *orig_skb, unsigned int orig_offset,
		size_t orig_len, size_t max_msg_size, long timeo)
{
	struct strparser *strp = static_cast<struct strparser *>(desc->arg.data);
	struct sk_buff *head = strp->skb_head, *skb;
	size_t eaten = 0;
	ssize_t extra;
	int err;
	bool cloned_orig = false;

	if (strp->paused)
		return 0;
	if (head) {
		// New data behind the start of its buffer: work on a clone cut there.
		if (orig_offset) {
			orig_skb = skb_clone(orig_skb, GFP_ATOMIC);
			if (!orig_skb) {
				strp->stats.mem_fail++;
				desc->error = -ENOMEM;
				return 0;
			}
			if (!pskb_pull(orig_skb, orig_offset)) {
				strp->stats.mem_fail++;
				kfree_skb(orig_skb);
				desc->error = -ENOMEM;
				return 0;
			}
			cloned_orig = true;
			orig_offset = 0;
		}
		if (!strp->skb_nextp) {
			// The first buffer is about to get a chain: make it ours.
			err = skb_cow(head, 0);
			if (err) {
				strp->stats.mem_fail++;
				desc->error = err;
				goto out;
			}
			if (skb_has_frag_list(head)) {
				if (WARN_ON(head->next)) {
					desc->error = -EINVAL;
					goto out;
				}
				skb = alloc_skb_for_msg(head);
				if (!skb) {
					strp->stats.mem_fail++;
					desc->error = -ENOMEM;
					goto out;
				}
				strp->skb_nextp = &head->next;
				strp->skb_head = skb;
				head = skb;
			} else {
				strp->skb_nextp = &skb_shinfo(head)->frag_list;
			}
		}
	}

	while (eaten < orig_len) {
		skb = skb_clone(orig_skb, GFP_ATOMIC);
		if (!skb) {
			strp->stats.mem_fail++;
			desc->error = -ENOMEM;
			break;
		}
		size_t cand_len = orig_len - eaten;
		head = strp->skb_head;
		if (!head) {
			head = skb;
			strp->skb_head = head;
			strp->skb_nextp = nullptr;
			memset(head->cb, 0, sizeof(head->cb));
			_strp_msg(head)->strp.offset = (int)(orig_offset + eaten);
		} else {
			if (skb_has_frag_list(skb) && skb_shared(skb)) {
				err = skb_cow(skb, 0);
				if (err) {
					strp->stats.mem_fail++;
					desc->error = err;
					kfree_skb(skb);
					break;
				}
			}
			*strp->skb_nextp = skb;
			strp->skb_nextp = &skb->next;
			head->data_len += skb->len;
			head->len += skb->len;
			head->truesize += skb->truesize;
		}
		struct _strp_msg *stm = _strp_msg(head);
		if (!stm->strp.full_len) {
			int len = strp->cb.parse_msg(strp, head);
			if (!len) {
				// More of the header is needed.
				if (!stm->accum_len)
					strp_start_timer(strp, timeo);
				stm->accum_len += (int)cand_len;
				eaten += cand_len;
				strp->stats.need_more_hdr++;
				WARN_ON(eaten != orig_len);
				break;
			}
			if (len < 0) {
				if (len == -ESTRPIPE && stm->accum_len) {
					len = -ENODATA;
					strp->unrecov_intr = 1;
				} else {
					strp->interrupted = 1;
				}
				strp_parser_err(strp, len, desc);
				break;
			}
			if ((size_t)len > max_msg_size) {
				strp->stats.msg_too_big++;
				strp_parser_err(strp, -EMSGSIZE, desc);
				break;
			}
			if (len <= (int)head->len - (int)skb->len - stm->strp.offset) {
				// The length ends before the data just added.
				strp->stats.bad_hdr_len++;
				strp_parser_err(strp, -EPROTO, desc);
				break;
			}
			stm->strp.full_len = len;
		}
		extra = (ssize_t)(stm->accum_len + cand_len) - stm->strp.full_len;
		if (extra < 0) {
			// Not all there yet; a reader stops until the rest is queued.
			if (stm->strp.full_len - stm->accum_len > strp_peek_len(strp)) {
				if (!stm->accum_len)
					strp_start_timer(strp, timeo);
				stm->accum_len += (int)cand_len;
				eaten += cand_len;
				strp->need_bytes = (unsigned int)(stm->strp.full_len - stm->accum_len);
				strp->stats.bytes += cand_len;
				desc->count = 0;
				break;
			}
			stm->accum_len += (int)cand_len;
			eaten += cand_len;
			WARN_ON(eaten != orig_len);
			break;
		}
		eaten += cand_len - (size_t)extra;
		cancel_delayed_work(&strp->msg_timer_work);
		strp->skb_head = nullptr;
		strp->need_bytes = 0;
		strp->stats.msgs++;
		strp->cb.rcv_msg(strp, head);
		if (strp->paused)
			break;
	}
out:
	if (cloned_orig)
		kfree_skb(orig_skb);
	strp->stats.bytes += eaten;
	return (int)eaten;
}

int strp_recv(read_descriptor_t *desc, struct sk_buff *orig_skb, unsigned int orig_offset,
	      size_t orig_len)
{
	struct strparser *strp = static_cast<struct strparser *>(desc->arg.data);
	return __strp_recv(desc, orig_skb, orig_offset, orig_len, (size_t)strp->sk->sk_rcvbuf,
			   strp->sk->sk_rcvtimeo);
}

int default_read_sock_done(struct strparser *, int err)
{
	return err;
}

int strp_read_sock(struct strparser *strp)
{
	struct socket *sock = strp->sk->sk_socket;
	if (!sock || !sock->ops)
		return -EBUSY;
	if (!strp->cb.read_sock && !sock->ops->read_sock)
		return -EBUSY;
	read_descriptor_t desc = {};
	desc.arg.data = strp;
	desc.count = 1;
	if (strp->cb.read_sock)
		strp->cb.read_sock(strp, &desc, strp_recv);
	else
		sock->ops->read_sock(strp->sk, &desc, strp_recv);
	return strp->cb.read_sock_done(strp, desc.error);
}

void do_strp_work(struct strparser *strp)
{
	strp->cb.lock(strp);
	if (!strp->stopped && !strp->paused && strp_read_sock(strp) == -ENOMEM)
		queue_work(strp_wq, &strp->work);
	strp->cb.unlock(strp);
}

void strp_work(struct work_struct *w)
{
	do_strp_work(container_of(w, struct strparser, work));
}

void strp_msg_timeout(struct work_struct *w)
{
	struct strparser *strp = container_of(to_delayed_work(w), struct strparser, msg_timer_work);
	strp->stats.msg_timeouts++;
	strp->cb.lock(strp);
	strp->cb.abort_parser(strp, -ETIMEDOUT);
	strp->cb.unlock(strp);
}

void strp_sock_lock(struct strparser *strp)
{
	lock_sock(strp->sk);
}

void strp_sock_unlock(struct strparser *strp)
{
	release_sock(strp->sk);
}

// Data is there, or more than the message still needs.
bool strp_has_what_it_needs(struct strparser *strp)
{
	return !strp->need_bytes || strp_peek_len(strp) >= (int)strp->need_bytes;
}

} // namespace

extern "C" {

int strp_init(struct strparser *strp, struct sock *sk, const struct strp_callbacks *cb)
{
	if (!cb || !cb->rcv_msg || !cb->parse_msg)
		return -EINVAL;
	// Fed by a caller there is no socket to lock: the caller says how.
	if (!sk && (!cb->lock || !cb->unlock))
		return -EINVAL;
	memset(strp, 0, sizeof(*strp));
	strp->sk = sk;
	strp->cb.lock = cb->lock ? cb->lock : strp_sock_lock;
	strp->cb.unlock = cb->unlock ? cb->unlock : strp_sock_unlock;
	strp->cb.rcv_msg = cb->rcv_msg;
	strp->cb.parse_msg = cb->parse_msg;
	strp->cb.read_sock = cb->read_sock;
	strp->cb.read_sock_done = cb->read_sock_done ? cb->read_sock_done : default_read_sock_done;
	strp->cb.abort_parser = cb->abort_parser ? cb->abort_parser : strp_abort_strp;
	INIT_DELAYED_WORK(&strp->msg_timer_work, strp_msg_timeout);
	INIT_WORK(&strp->work, strp_work);
	return 0;
}

int strp_process(struct strparser *strp, struct sk_buff *orig_skb, unsigned int orig_offset,
		 size_t orig_len, size_t max_msg_size, long timeo)
{
	read_descriptor_t desc = {};
	desc.arg.data = strp;
	return __strp_recv(&desc, orig_skb, orig_offset, orig_len, max_msg_size, timeo);
}

void strp_data_ready(struct strparser *strp)
{
	if (strp->stopped || strp->paused)
		return;
	// A task holds the socket: the work item reads once it is free.
	if (READ_ONCE(strp->sk->sk_lock.owned)) {
		queue_work(strp_wq, &strp->work);
		return;
	}
	if (!strp_has_what_it_needs(strp))
		return;
	if (strp_read_sock(strp) == -ENOMEM)
		queue_work(strp_wq, &strp->work);
}

void strp_stop(struct strparser *strp)
{
	strp->stopped = 1;
}

void strp_done(struct strparser *strp)
{
	WARN_ON(!strp->stopped);
	cancel_delayed_work_sync(&strp->msg_timer_work);
	cancel_work_sync(&strp->work);
	if (strp->skb_head) {
		kfree_skb(strp->skb_head);
		strp->skb_head = nullptr;
	}
}

void strp_unpause(struct strparser *strp)
{
	strp->paused = 0;
	// The flag is seen cleared before the work runs.
	smp_mb();
	queue_work(strp_wq, &strp->work);
}

void __strp_unpause(struct strparser *strp)
{
	strp->paused = 0;
	if (!strp_has_what_it_needs(strp))
		return;
	strp_read_sock(strp);
}

void strp_check_rcv(struct strparser *strp)
{
	queue_work(strp_wq, &strp->work);
}

int __init strp_dev_init(void)
{
	strp_wq = alloc_ordered_workqueue("kstrp", WQ_MEM_RECLAIM);
	return strp_wq ? 0 : -ENOMEM;
}
device_initcall(strp_dev_init);

} // extern "C"
