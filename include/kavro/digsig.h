/* RSA signatures over SHA-1 digests, checked against "user" keys. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct key;

enum pubkey_algo {
	PUBKEY_ALGO_RSA,
	PUBKEY_ALGO_MAX,
};

/* Public key: this header, then the modulus and the exponent (2-byte bit count, bytes). */
struct pubkey_hdr {
	u8 version; /* must be 1 */
	u32 timestamp;
	u8 algo;
	u8 nmpi;
	char mpi[];
} __packed;
static_assert(sizeof(struct pubkey_hdr) == 7, "public key header is 7 bytes");

/* Signature: this header, then one integer (2-byte bit count, bytes). */
struct signature_hdr {
	u8 version;
	u32 timestamp;
	u8 algo;
	u8 hash;
	u8 keyid[8]; /* big-endian */
	u8 nmpi;
	char mpi[];
} __packed;
static_assert(sizeof(struct signature_hdr) == 16, "signature header is 16 bytes");
static_assert(__builtin_offsetof(struct signature_hdr, keyid) == 7, "key id at offset 7");

extern "C" {
[[nodiscard]] int digsig_verify(struct key *keyring, const char *sig, int siglen,
				const char *data, int datalen);
int digsig_init(void);
}
