/*
 * Diffie-Hellman secrets as key agreement takes them: the private key with
 * the group's prime and generator, packed behind a 16-byte header.
 */
#pragma once

#include <kavro/types.h>

struct dh {
	const void *key;
	const void *p;
	const void *g;
	unsigned int key_size;
	unsigned int p_size;
	unsigned int g_size;
};

#define DH_KPP_SECRET_MIN_SIZE (4 + 3 * sizeof(int))

extern "C" {
unsigned int crypto_dh_key_len(const struct dh *params);
int crypto_dh_encode_key(char *buf, unsigned int len, const struct dh *params);
int crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params);
int __crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params);
int dh_init(void);
void dh_exit(void);
}
