/*
 * Security handshakes done for kernel sockets by a user-space handler:
 * the TLS calls a kernel consumer makes, and its callback.
 */
#pragma once

#include <kavro/key.h>
#include <kavro/types.h>
#include <kavro/gfp_types.h>

struct socket;
struct sock;
struct msghdr;
struct cmsghdr;

typedef void (*tls_done_func_t)(void *data, int status, key_serial_t peerid);

#define TLS_DEFAULT_HS_TIMEOUT_MS 20000
#define TLS_NO_KEYRING 0
#define TLS_NO_PEERID 0
#define TLS_NO_CERT 0
#define TLS_NO_PRIVKEY 0
#define TLS_MAX_PEERIDS 5

/* TLS record types and alerts. */
#define SOL_TLS 282
#define TLS_SET_RECORD_TYPE 1
#define TLS_GET_RECORD_TYPE 2
#define TLS_RECORD_TYPE_ALERT 21
#define TLS_ALERT_LEVEL_WARNING 1
#define TLS_ALERT_DESC_CLOSE_NOTIFY 0

struct tls_handshake_args {
	struct socket *ta_sock;
	tls_done_func_t ta_done;
	void *ta_data;
	const char *ta_peername;
	unsigned int ta_timeout_ms;
	key_serial_t ta_keyring;
	key_serial_t ta_my_cert;
	key_serial_t ta_my_privkey;
	unsigned int ta_num_peerids;
	key_serial_t ta_my_peerids[TLS_MAX_PEERIDS];
};

extern "C" {
int tls_client_hello_anon(const struct tls_handshake_args *args, gfp_t flags);
int tls_client_hello_x509(const struct tls_handshake_args *args, gfp_t flags);
int tls_client_hello_psk(const struct tls_handshake_args *args, gfp_t flags);
int tls_server_hello_x509(const struct tls_handshake_args *args, gfp_t flags);
int tls_server_hello_psk(const struct tls_handshake_args *args, gfp_t flags);
bool tls_handshake_cancel(struct sock *sk);
void tls_handshake_close(struct socket *sock);
int tls_alert_send(struct socket *sock, u8 level, u8 description);
void tls_alert_recv(const struct sock *sk, const struct msghdr *msg, u8 *level, u8 *description);
u8 tls_get_record_type(const struct sock *sk, const struct cmsghdr *cmsg);
}
