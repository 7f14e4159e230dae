// Local sockets and control messages: descriptors counted while in
// flight, released with their buffer, and handed to the receiver;
// credentials delivered to receivers that asked for them.
#include <kavro/bitops.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include "af_unix.h"

// Queued on the receiver, under its state lock: the descriptors become
// edges of the collector's graph.
void unix_scm_stat_add(struct sock *receiver, struct sk_buff *skb)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;
	if (fpl && fpl->count > 0)
		unix_add_edges(fpl, unix_sk(receiver));
}

void unix_destruct_scm(struct sk_buff *skb)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;
	UNIXCB(skb).fp = nullptr;
	if (fpl) {
		unix_destroy_fpl(fpl);
		scm_fp_destroy(fpl);
	}
	sock_wfree(skb);
}

void unix_detach_fds_to_msg(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int flags)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;
	UNIXCB(skb).fp = nullptr;
	unix_destroy_fpl(fpl);
	scm_detach_fds(msg, fpl, flags);
	scm_fp_destroy(fpl);
}

void unix_peek_fds_to_msg(struct msghdr *msg, struct sk_buff *skb, int flags)
{
	struct scm_fp_list *dup = scm_fp_dup(UNIXCB(skb).fp);
	if (!dup)
		return;
	scm_detach_fds(msg, dup, flags);
	scm_fp_destroy(dup);
}

void unix_put_creds(struct sock *sk, struct msghdr *msg, const struct unix_skb_parms *cb)
{
	if (cb->pid == (u32)-1)
		return;
	if (!sk->sk_socket || !test_bit(SOCK_PASSCRED_BIT, &sk->sk_socket->flags))
		return;
	struct ucred creds = {cb->pid, cb->uid, cb->gid};
	put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(creds), &creds);
}

void unix_recv_scm(struct sock *sk, struct msghdr *msg, struct sk_buff *skb, int flags)
{
	unix_put_creds(sk, msg, &UNIXCB(skb));
	if (!UNIXCB(skb).fp)
		return;
	if (flags & MSGF_PEEK)
		unix_peek_fds_to_msg(msg, skb, flags);
	else
		unix_detach_fds_to_msg(sk, msg, skb, flags);
}

void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other)
{
	// Senders parked on the old peer's queue look again.
	wake_up_interruptible_all(&unix_sk(other)->peer_wait);
}
