// The TLS handshake kind: the calls a kernel consumer makes to have a
// client or server handshake done on its socket (anonymous, certificate or
// pre-shared key), the parameters the handler daemon gets when it accepts,
// the result the consumer is called back with, and TLS alert records.
#include <kavro/errno.h>
#include <kavro/genetlink.h>
#include <kavro/handshake.h>
#include <kavro/key.h>
#include <kavro/net.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <uapi/kavro/socket.h>

#include "handshake.h"

namespace {

struct tls_handshake_req {
	tls_done_func_t th_consumer_done;
	void *th_consumer_data;
	int th_type;
	unsigned int th_timeout_ms;
	int th_auth_mode;
	const char *th_peername;
	key_serial_t th_keyring;
	key_serial_t th_certificate;
	key_serial_t th_privkey;
	unsigned int th_num_peerids;
	key_serial_t th_peerid[TLS_MAX_PEERIDS];
};

struct tls_handshake_req *tls_handshake_req_init(struct handshake_req *req,
						 const struct tls_handshake_args *args)
{
	struct tls_handshake_req *treq = static_cast<struct tls_handshake_req *>(handshake_req_private(req));
	treq->th_timeout_ms = args->ta_timeout_ms;
	treq->th_consumer_done = args->ta_done;
	treq->th_consumer_data = args->ta_data;
	treq->th_peername = args->ta_peername;
	treq->th_keyring = args->ta_keyring;
	treq->th_num_peerids = 0;
	treq->th_certificate = TLS_NO_CERT;
	treq->th_privkey = TLS_NO_PRIVKEY;
	return treq;
}

void tls_handshake_done(struct handshake_req *req, unsigned int status, struct genl_info *info)
{
	struct tls_handshake_req *treq = static_cast<struct tls_handshake_req *>(handshake_req_private(req));
	treq->th_peerid[0] = TLS_NO_PEERID;
	if (info && info->nlhdr) {
		const struct nlattr *nla;
		int rem, i = 0;
		int hdrlen = GENL_HDRLEN;
		nla_for_each_attr(nla, nlmsg_attrdata(info->nlhdr, hdrlen), nlmsg_attrlen(info->nlhdr, hdrlen), rem) {
			if (nla_type(nla) != HANDSHAKE_A_DONE_REMOTE_AUTH || nla_len(nla) < 4)
				continue;
			if (i < TLS_MAX_PEERIDS)
				treq->th_peerid[i] = (key_serial_t)nla_get_u32(nla);
			i++;
		}
		if (i)
			treq->th_num_peerids = i < TLS_MAX_PEERIDS ? (unsigned int)i : TLS_MAX_PEERIDS;
	}
	if (!status)
		set_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags);
	treq->th_consumer_done(treq->th_consumer_data, -(int)status, treq->th_peerid[0]);
}

// Gives the daemon the consumer's keys: its keyring linked into the
// daemon's own.
int tls_handshake_private_keyring(struct tls_handshake_req *treq)
{
	if (!treq->th_keyring)
		return 0;
	key_ref_t process_keyring = lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(process_keyring))
		return (int)PTR_ERR(process_keyring);
	key_ref_t keyring = lookup_user_key(treq->th_keyring, 0, KEY_NEED_LINK);
	int ret;
	if (IS_ERR(keyring)) {
		ret = (int)PTR_ERR(keyring);
	} else {
		ret = key_link(key_ref_to_ptr(process_keyring), key_ref_to_ptr(keyring));
		key_ref_put(keyring);
	}
	key_ref_put(process_keyring);
	return ret;
}

int tls_handshake_put_certificate(struct sk_buff *msg, struct tls_handshake_req *treq)
{
	if (treq->th_certificate == TLS_NO_CERT && treq->th_privkey == TLS_NO_PRIVKEY)
		return 0;
	struct nlattr *entry = nla_nest_start(msg, HANDSHAKE_A_ACCEPT_CERTIFICATE);
	if (!entry || nla_put_s32(msg, HANDSHAKE_A_X509_CERT, treq->th_certificate) ||
	    nla_put_s32(msg, HANDSHAKE_A_X509_PRIVKEY, treq->th_privkey))
		return -EMSGSIZE;
	nla_nest_end(msg, entry);
	return 0;
}

int tls_handshake_accept(struct handshake_req *req, struct genl_info *info, int fd)
{
	struct tls_handshake_req *treq = static_cast<struct tls_handshake_req *>(handshake_req_private(req));
	int ret = tls_handshake_private_keyring(treq);
	if (ret < 0)
		return ret;
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *hdr = handshake_genl_put(msg, info);
	ret = -EMSGSIZE;
	if (!hdr)
		goto out_cancel;
	if (nla_put_s32(msg, HANDSHAKE_A_ACCEPT_SOCKFD, fd) ||
	    nla_put_u32(msg, HANDSHAKE_A_ACCEPT_MESSAGE_TYPE, (u32)treq->th_type))
		goto out_cancel;
	if (treq->th_peername && nla_put_string(msg, HANDSHAKE_A_ACCEPT_PEERNAME, treq->th_peername))
		goto out_cancel;
	if (treq->th_timeout_ms && nla_put_u32(msg, HANDSHAKE_A_ACCEPT_TIMEOUT, treq->th_timeout_ms))
		goto out_cancel;
	if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_AUTH_MODE, (u32)treq->th_auth_mode))
		goto out_cancel;
	switch (treq->th_auth_mode) {
	case HANDSHAKE_AUTH_PSK:
		for (unsigned int i = 0; i < treq->th_num_peerids; i++)
			if (nla_put_u32(msg, HANDSHAKE_A_ACCEPT_PEER_IDENTITY, (u32)treq->th_peerid[i]))
				goto out_cancel;
		break;
	case HANDSHAKE_AUTH_X509:
		if (tls_handshake_put_certificate(msg, treq))
			goto out_cancel;
		break;
	}
	genlmsg_end(msg, hdr);
	ret = genlmsg_reply(msg, info);
	return ret > 0 ? 0 : ret;

out_cancel:
	kfree_skb(msg);
	return ret;
}

struct handshake_proto tls_handshake_proto = {
	.hp_handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD,
	.hp_privsize = sizeof(struct tls_handshake_req),
	.hp_flags = 1UL << HANDSHAKE_F_PROTO_NOTIFY,
	.hp_accept = tls_handshake_accept,
	.hp_done = tls_handshake_done,
	.hp_destroy = nullptr,
};

// Allocates a request of the TLS kind, lets fill() set its kind data, and submits it.
template <typename Fill>
int tls_hello(const struct tls_handshake_args *args, gfp_t flags, Fill fill)
{
	struct handshake_req *req = handshake_req_alloc(&tls_handshake_proto, flags);
	if (!req)
		return -ENOMEM;
	fill(tls_handshake_req_init(req, args));
	return handshake_req_submit(args->ta_sock, req, flags);
}

} // namespace

extern "C" {

int tls_client_hello_anon(const struct tls_handshake_args *args, gfp_t flags)
{
	return tls_hello(args, flags, [](struct tls_handshake_req *treq) {
		treq->th_type = HANDSHAKE_MSG_TYPE_CLIENTHELLO;
		treq->th_auth_mode = HANDSHAKE_AUTH_UNAUTH;
	});
}

int tls_client_hello_x509(const struct tls_handshake_args *args, gfp_t flags)
{
	return tls_hello(args, flags, [args](struct tls_handshake_req *treq) {
		treq->th_type = HANDSHAKE_MSG_TYPE_CLIENTHELLO;
		treq->th_auth_mode = HANDSHAKE_AUTH_X509;
		treq->th_certificate = args->ta_my_cert;
		treq->th_privkey = args->ta_my_privkey;
	});
}

int tls_client_hello_psk(const struct tls_handshake_args *args, gfp_t flags)
{
	if (!args->ta_num_peerids || args->ta_num_peerids > TLS_MAX_PEERIDS)
		return -EINVAL;
	return tls_hello(args, flags, [args](struct tls_handshake_req *treq) {
		treq->th_type = HANDSHAKE_MSG_TYPE_CLIENTHELLO;
		treq->th_auth_mode = HANDSHAKE_AUTH_PSK;
		treq->th_num_peerids = args->ta_num_peerids;
		for (unsigned int i = 0; i < args->ta_num_peerids; i++)
			treq->th_peerid[i] = args->ta_my_peerids[i];
	});
}

int tls_server_hello_x509(const struct tls_handshake_args *args, gfp_t flags)
{
	return tls_hello(args, flags, [args](struct tls_handshake_req *treq) {
		treq->th_type = HANDSHAKE_MSG_TYPE_SERVERHELLO;
		treq->th_auth_mode = HANDSHAKE_AUTH_X509;
		treq->th_certificate = args->ta_my_cert;
		treq->th_privkey = args->ta_my_privkey;
	});
}

int tls_server_hello_psk(const struct tls_handshake_args *args, gfp_t flags)
{
	return tls_hello(args, flags, [args](struct tls_handshake_req *treq) {
		treq->th_type = HANDSHAKE_MSG_TYPE_SERVERHELLO;
		treq->th_auth_mode = HANDSHAKE_AUTH_PSK;
		treq->th_num_peerids = 1;
		treq->th_peerid[0] = args->ta_my_peerids[0];
	});
}

bool tls_handshake_cancel(struct sock *sk)
{
	return handshake_req_cancel(sk);
}

void tls_handshake_close(struct socket *sock)
{
	struct handshake_req *req = handshake_req_hash_lookup(sock->sk);
	if (req && test_and_clear_bit(HANDSHAKE_F_REQ_SESSION, &req->hr_flags))
		tls_alert_send(sock, TLS_ALERT_LEVEL_WARNING, TLS_ALERT_DESC_CLOSE_NOTIFY);
}

int tls_alert_send(struct socket *sock, u8 level, u8 description)
{
	u8 record_type = TLS_RECORD_TYPE_ALERT;
	u8 alert[2] = {level, description};
	union {
		struct cmsghdr hdr;
		u8 buf[CMSG_SPACE(sizeof(record_type))];
	} ctl = {};
	struct msghdr msg = {};
	msg.msg_flags = MSGF_DONTWAIT;
	msg.msg_control = &ctl;
	msg.msg_controllen = CMSG_LEN(sizeof(record_type));
	ctl.hdr.cmsg_level = SOL_TLS;
	ctl.hdr.cmsg_type = TLS_SET_RECORD_TYPE;
	ctl.hdr.cmsg_len = msg.msg_controllen;
	ctl.buf[sizeof(struct cmsghdr)] = record_type;
	struct kvec iov = {alert, sizeof(alert)};
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &iov, 1, sizeof(alert));
	int ret = sock_sendmsg(sock, &msg);
	return ret < 0 ? ret : 0;
}

void tls_alert_recv(const struct sock *sk, const struct msghdr *msg, u8 *level, u8 *description)
{
	(void)sk;
	const u8 *data = static_cast<const u8 *>(msg->msg_iter.kvec->iov_base);
	*level = data[0];
	*description = data[1];
}

u8 tls_get_record_type(const struct sock *sk, const struct cmsghdr *cmsg)
{
	(void)sk;
	if (cmsg->cmsg_level != SOL_TLS || cmsg->cmsg_type != TLS_GET_RECORD_TYPE)
		return 0;
	// The data follows the header.
	return *reinterpret_cast<const u8 *>(cmsg + 1);
}

} // extern "C"
