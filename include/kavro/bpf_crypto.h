/*
 * Cipher kinds BPF programs reach through crypto contexts: a provider
 * registers a table of operations under a kind name ("skcipher"), and
 * contexts are made for a kind, an algorithm of it and a key.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct module;

struct bpf_crypto_type {
	void *(*alloc_tfm)(const char *algo);
	void (*free_tfm)(void *tfm);
	int (*has_algo)(const char *algo);
	int (*setkey)(void *tfm, const u8 *key, unsigned int keylen);
	int (*setauthsize)(void *tfm, unsigned int authsize);
	int (*encrypt)(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv);
	int (*decrypt)(void *tfm, const u8 *src, u8 *dst, unsigned int len, u8 *siv);
	unsigned int (*ivsize)(void *tfm);
	unsigned int (*statesize)(void *tfm);
	u32 (*get_flags)(void *tfm);
	struct module *owner;
	char name[14];
};

struct bpf_crypto_type_list {
	const struct bpf_crypto_type *type;
	struct list_head list;
};

extern "C" {
int bpf_crypto_register_type(const struct bpf_crypto_type *type);
int bpf_crypto_unregister_type(const struct bpf_crypto_type *type);
/* The registered kind of that name, or none. */
const struct bpf_crypto_type *bpf_crypto_get_type(const char *name);
}
