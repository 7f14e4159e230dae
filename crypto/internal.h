/* What the crypto core's files share among themselves. */
#pragma once

#include <kavro/crypto/algapi.h>
#include <kavro/slab.h>
#include <kavro/string.h>

struct skcipher_alg_common;
struct skcipher_request;

extern "C" {
extern bool crypto_boot_test_finished;
struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg, struct list_head *list);
void crypto_alg_finish_registration(struct crypto_alg *alg, struct list_head *list);
int crypto_check_alg(struct crypto_alg *alg);
void crypto_start_test(struct crypto_larval *larval);
void crypto_remove_spawns_locked(struct crypto_alg *alg, struct list_head *list,
				 struct crypto_alg *nalg);
int crypto_probe_template(struct crypto_larval *larval);
void crypto_init_proc(void);
int skcipher_prepare_alg_common(struct skcipher_alg_common *alg);
/* The adapter that serves a linear cipher's algorithm through requests. */
int crypto_init_lskcipher_ops_sg(struct crypto_tfm *tfm);
int crypto_lskcipher_encrypt_sg(struct skcipher_request *req);
int crypto_lskcipher_decrypt_sg(struct skcipher_request *req);
u8 *crypto_lskcipher_req_iv(struct skcipher_request *req);
void crypto_exit_proc(void);
}

static inline bool crypto_alg_gone(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRA_DEAD | CRA_DYING);
}

static inline bool crypto_alg_matches(const struct crypto_alg *alg, u32 type, u32 mask)
{
	return ((alg->cra_flags ^ type) & mask) == 0;
}

/* Holds crypto_alg_sem for reading or writing for one scope. */
struct alg_sem_read {
	alg_sem_read() { down_read(&crypto_alg_sem); }
	~alg_sem_read() { up_read(&crypto_alg_sem); }
	alg_sem_read(const alg_sem_read &) = delete;
	alg_sem_read &operator=(const alg_sem_read &) = delete;
};

struct alg_sem_write {
	alg_sem_write() { down_write(&crypto_alg_sem); }
	~alg_sem_write() { up_write(&crypto_alg_sem); }
	alg_sem_write(const alg_sem_write &) = delete;
	alg_sem_write &operator=(const alg_sem_write &) = delete;
};

/*
 * The array forms of a kind's registration: in order, and on the first
 * failure the ones already registered are unregistered again, newest
 * first; unregistration runs from the last entry down.
 */
template <typename Alg, int (*reg)(Alg *), void (*unreg)(Alg *)>
int crypto_register_array(Alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = reg(&algs[i]);
		if (ret) {
			while (--i >= 0)
				unreg(&algs[i]);
			return ret;
		}
	}
	return 0;
}

template <typename Alg, void (*unreg)(Alg *)> void crypto_unregister_array(Alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		unreg(&algs[i]);
}

/*
 * A key at an address the algorithm cannot take: its setkey runs on a copy
 * at the first aligned place of a buffer allocated without sleeping, which
 * is wiped and freed afterwards.
 */
template <typename Tfm>
int crypto_setkey_unaligned(Tfm *tfm, const u8 *key, unsigned int keylen, unsigned long alignmask,
			    int (*setkey)(Tfm *tfm, const u8 *key, unsigned int keylen))
{
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = setkey(tfm, alignbuffer, keylen);
	kfree_sensitive(buffer);
	return ret;
}
