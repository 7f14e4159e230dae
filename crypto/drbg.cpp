/*
 * Deterministic random bit generators (NIST SP 800-90A): HMAC_DRBG,
 * Hash_DRBG and CTR_DRBG with a derivation function, each registered as
 * "stdrng" with and without prediction resistance. Seeds come from the
 * system random number generator and, when it exists, the jitter entropy
 * source; a state seeded before the system generator was ready reseeds
 * soon after it becomes ready.
 */

#include <kavro/crypto/drbg.h>
#include <kavro/crypto/internal/cipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

/* The largest entropy request: 256 bits, half again for the nonce, twice with the jitter source. */
constexpr size_t DRBG_ENTROPY_BUF = (32 + 16) * 2;
constexpr unsigned int CTR_OUTSCRATCHPAD = 256;

inline unsigned int drbg_statelen(const struct drbg_state *drbg)
{
	return drbg->core->statelen;
}

inline unsigned int drbg_blocklen(const struct drbg_state *drbg)
{
	return drbg->core->blocklen_bytes;
}

inline unsigned int drbg_keylen(const struct drbg_state *drbg)
{
	return drbg->core->statelen - drbg->core->blocklen_bytes;
}

unsigned int drbg_sec_strength(u32 flags)
{
	switch (flags & DRBG_STRENGTH_MASK) {
	case DRBG_STRENGTH128:
		return 16;
	case DRBG_STRENGTH192:
		return 24;
	default:
		return 32;
	}
}

inline bool drbg_test_data_present(const struct drbg_state *drbg)
{
	/* Only drbg_kcapi_set_entropy links the node; a zeroed state has none. */
	return drbg->test_data.list.next != nullptr;
}

inline void drbg_cpu_to_be32(u32 val, unsigned char *buf)
{
	buf[0] = (unsigned char)(val >> 24);
	buf[1] = (unsigned char)(val >> 16);
	buf[2] = (unsigned char)(val >> 8);
	buf[3] = (unsigned char)val;
}

/* dst (dstlen bytes, big-endian) += add (addlen bytes, big-endian), modulo 2^(8 dstlen). */
void drbg_add_buf(unsigned char *dst, size_t dstlen, const unsigned char *add, size_t addlen)
{
	unsigned char *dstptr = dst + dstlen - 1;
	const unsigned char *addptr = add + addlen - 1;
	size_t len = min(dstlen, addlen);
	unsigned int remainder = 0;

	dstlen -= len;
	while (len--) {
		remainder += *dstptr + *addptr--;
		*dstptr-- = (unsigned char)remainder;
		remainder >>= 8;
	}
	while (dstlen-- && remainder) {
		remainder += *dstptr;
		*dstptr-- = (unsigned char)remainder;
		remainder >>= 8;
	}
}

/* ---------------------------------------------------------------- hashes */

int drbg_init_hash_kernel(struct drbg_state *drbg)
{
	struct crypto_shash *tfm = crypto_alloc_shash(drbg->core->backend_cra_name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("DRBG: could not allocate digest TFM handle: %s\n",
			drbg->core->backend_cra_name);
		return PTR_ERR(tfm);
	}
	BUG_ON(drbg_blocklen(drbg) != crypto_shash_digestsize(tfm));
	auto *desc = (struct shash_desc *)kzalloc(
		sizeof(struct shash_desc) + crypto_shash_descsize(tfm), GFP_KERNEL);
	if (!desc) {
		crypto_free_shash(tfm);
		return -ENOMEM;
	}
	desc->tfm = tfm;
	drbg->priv_data = desc;
	return 0;
}

int drbg_fini_hash_kernel(struct drbg_state *drbg)
{
	auto *desc = (struct shash_desc *)drbg->priv_data;
	if (desc) {
		crypto_free_shash(desc->tfm);
		kfree_sensitive(desc);
	}
	drbg->priv_data = nullptr;
	return 0;
}

/*
 * One digest over the given leading pieces followed by the strings of a
 * list, in order; only the final step's result counts.
 */
int drbg_hash_pieces(struct drbg_state *drbg, unsigned char *outval,
		     const struct drbg_string *pre, size_t npre, const struct list_head *list)
{
	auto *desc = (struct shash_desc *)drbg->priv_data;
	struct drbg_string *input;

	(void)crypto_shash_init(desc);
	for (size_t i = 0; i < npre; i++)
		(void)crypto_shash_update(desc, pre[i].buf, (unsigned int)pre[i].len);
	if (list)
		list_for_each_entry(input, list, list)
			(void)crypto_shash_update(desc, input->buf, (unsigned int)input->len);
	return crypto_shash_final(desc, outval);
}

struct drbg_string piece(const unsigned char *buf, size_t len)
{
	struct drbg_string s;
	drbg_string_fill(&s, buf, len);
	return s;
}

template <size_t N>
int drbg_kcapi_hash(struct drbg_state *drbg, unsigned char *outval,
		    const struct drbg_string (&pre)[N], const struct list_head *list)
{
	return drbg_hash_pieces(drbg, outval, pre, N, list);
}

void drbg_kcapi_hmacsetkey(struct drbg_state *drbg, const unsigned char *key)
{
	auto *desc = (struct shash_desc *)drbg->priv_data;
	/* The key is always the digest size, which an HMAC never refuses. */
	(void)crypto_shash_setkey(desc->tfm, key, drbg_statelen(drbg));
}

/* ------------------------------------------------------------- HMAC_DRBG */

int drbg_hmac_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	unsigned int S = drbg_statelen(drbg);
	int ret;

	if (!reseed) {
		memset(drbg->V, 1, S);
		drbg_kcapi_hmacsetkey(drbg, drbg->C);
	}
	for (unsigned char prefix = 0; prefix < 2; prefix++) {
		ret = drbg_kcapi_hash(drbg, drbg->C, { piece(drbg->V, S), piece(&prefix, 1) }, seed);
		if (ret)
			return ret;
		drbg_kcapi_hmacsetkey(drbg, drbg->C);
		ret = drbg_kcapi_hash(drbg, drbg->V, { piece(drbg->V, S) }, nullptr);
		if (ret)
			return ret;
		if (!seed)
			break;
	}
	return 0;
}

int drbg_hmac_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
		       struct list_head *addtl)
{
	unsigned int len = 0;
	int ret;

	if (addtl && !list_empty(addtl)) {
		ret = drbg_hmac_update(drbg, addtl, 1);
		if (ret)
			return ret;
	}
	while (len < buflen) {
		ret = drbg_kcapi_hash(drbg, drbg->V, { piece(drbg->V, drbg_statelen(drbg)) },
				      nullptr);
		if (ret)
			return ret;
		unsigned int outlen = min(drbg_blocklen(drbg), buflen - len);
		memcpy(buf + len, drbg->V, outlen);
		len += outlen;
	}
	if (addtl && !list_empty(addtl))
		ret = drbg_hmac_update(drbg, addtl, 1);
	else
		ret = drbg_hmac_update(drbg, nullptr, 1);
	return ret ? ret : (int)len;
}

/* ------------------------------------------------------------- Hash_DRBG */

/* Hash_df: counter ‖ bits ‖ leading pieces ‖ list, hashed block by block. */
int drbg_hash_df(struct drbg_state *drbg, unsigned char *outval, size_t outlen,
		 const struct drbg_string *pre, size_t npre, struct list_head *entropylist)
{
	unsigned char input[5];
	unsigned char *tmp = drbg->scratchpad + drbg_statelen(drbg);
	struct drbg_string all[3];
	size_t len = 0;
	int ret = 0;

	if (WARN_ON(npre > 2))
		return -EINVAL;
	input[0] = 1;
	drbg_cpu_to_be32((u32)(outlen * 8), &input[1]);
	all[0] = piece(input, sizeof(input));
	for (size_t i = 0; i < npre; i++)
		all[1 + i] = pre[i];

	while (len < outlen) {
		ret = drbg_hash_pieces(drbg, tmp, all, 1 + npre, entropylist);
		if (ret)
			break;
		input[0]++;
		size_t blocklen = min((size_t)drbg_blocklen(drbg), outlen - len);
		memcpy(outval + len, tmp, blocklen);
		len += blocklen;
	}
	crypto_wipe(tmp, drbg_blocklen(drbg));
	return ret;
}

int drbg_hash_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	unsigned int S = drbg_statelen(drbg);
	unsigned char *V = drbg->scratchpad;
	unsigned char prefix;
	int ret;

	if (!seed)
		return -EINVAL;
	if (reseed) {
		/* Hash_df writes V while reading the old one: it reads a copy. */
		memcpy(V, drbg->V, S);
		prefix = 0x01;
		const struct drbg_string pre[] = { piece(&prefix, 1), piece(V, S) };
		ret = drbg_hash_df(drbg, drbg->V, S, pre, ARRAY_SIZE(pre), seed);
	} else {
		ret = drbg_hash_df(drbg, drbg->V, S, nullptr, 0, seed);
	}
	if (!ret) {
		LIST_HEAD(none);
		prefix = 0x00;
		const struct drbg_string pre[] = { piece(&prefix, 1), piece(drbg->V, S) };
		ret = drbg_hash_df(drbg, drbg->C, S, pre, ARRAY_SIZE(pre), &none);
	}
	crypto_wipe(V, S);
	return ret;
}

int drbg_hash_process_addtl(struct drbg_state *drbg, struct list_head *addtl)
{
	unsigned int S = drbg_statelen(drbg);
	unsigned char *w = drbg->scratchpad + S;
	const unsigned char prefix = 0x02;

	if (!addtl || list_empty(addtl))
		return 0;
	int ret = drbg_kcapi_hash(drbg, w, { piece(&prefix, 1), piece(drbg->V, S) }, addtl);
	if (!ret)
		drbg_add_buf(drbg->V, S, w, drbg_blocklen(drbg));
	crypto_wipe(w, drbg_blocklen(drbg));
	return ret;
}

int drbg_hash_hashgen(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen)
{
	unsigned int S = drbg_statelen(drbg), B = drbg_blocklen(drbg);
	unsigned char *src = drbg->scratchpad;
	unsigned char *dst = drbg->scratchpad + S;
	unsigned int len = 0;
	int ret = 0;

	memcpy(src, drbg->V, S);
	while (len < buflen) {
		ret = drbg_kcapi_hash(drbg, dst, { piece(src, S) }, nullptr);
		if (ret)
			goto out;
		unsigned int outlen = min(B, buflen - len);
		memcpy(buf + len, dst, outlen);
		len += outlen;
		if (len < buflen)
			crypto_inc(src, S);
	}
out:
	crypto_wipe(drbg->scratchpad, S + B);
	return ret ? ret : (int)len;
}

int drbg_hash_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
		       struct list_head *addtl)
{
	unsigned int S = drbg_statelen(drbg);
	unsigned char *H = drbg->scratchpad + S;
	const unsigned char prefix = 0x03;
	unsigned char req[8];

	int ret = drbg_hash_process_addtl(drbg, addtl);
	if (ret)
		return ret;
	int len = drbg_hash_hashgen(drbg, buf, buflen);

	ret = drbg_kcapi_hash(drbg, H, { piece(&prefix, 1), piece(drbg->V, S) }, nullptr);
	if (ret)
		goto out;
	drbg_add_buf(drbg->V, S, H, drbg_blocklen(drbg));
	drbg_add_buf(drbg->V, S, drbg->C, S);
	for (int i = 0; i < 8; i++)
		req[i] = (unsigned char)((u64)drbg->reseed_ctr >> (56 - 8 * i));
	drbg_add_buf(drbg->V, S, req, sizeof(req));
	ret = len;
out:
	crypto_wipe(H, drbg_blocklen(drbg));
	return ret;
}

/* -------------------------------------------------------------- CTR_DRBG */

int drbg_fini_sym_kernel(struct drbg_state *drbg)
{
	auto *tfm = (struct crypto_cipher *)drbg->priv_data;
	if (tfm)
		crypto_free_cipher(tfm);
	drbg->priv_data = nullptr;
	if (drbg->ctr_req)
		skcipher_request_free(drbg->ctr_req);
	drbg->ctr_req = nullptr;
	if (drbg->ctr_handle)
		crypto_free_skcipher(drbg->ctr_handle);
	drbg->ctr_handle = nullptr;
	kfree(drbg->outscratchpadbuf);
	drbg->outscratchpadbuf = nullptr;
	drbg->outscratchpad = nullptr;
	return 0;
}

int drbg_init_sym_kernel(struct drbg_state *drbg)
{
	char ctr_name[CRYPTO_MAX_ALG_NAME];

	struct crypto_cipher *tfm = crypto_alloc_cipher(drbg->core->backend_cra_name, 0, 0);
	if (IS_ERR(tfm)) {
		pr_info("DRBG: could not allocate cipher TFM handle: %s\n",
			drbg->core->backend_cra_name);
		return PTR_ERR(tfm);
	}
	BUG_ON(drbg_blocklen(drbg) != crypto_cipher_blocksize(tfm));
	drbg->priv_data = tfm;

	if (snprintf(ctr_name, CRYPTO_MAX_ALG_NAME, "ctr(%s)", drbg->core->backend_cra_name) >=
	    CRYPTO_MAX_ALG_NAME) {
		drbg_fini_sym_kernel(drbg);
		return -EINVAL;
	}
	struct crypto_skcipher *sk_tfm = crypto_alloc_skcipher(ctr_name, 0, 0);
	if (IS_ERR(sk_tfm)) {
		pr_info("DRBG: could not allocate CTR cipher TFM handle: %s\n", ctr_name);
		drbg_fini_sym_kernel(drbg);
		return PTR_ERR(sk_tfm);
	}
	drbg->ctr_handle = sk_tfm;
	crypto_init_wait(&drbg->ctr_wait);

	struct skcipher_request *req = skcipher_request_alloc_noprof(sk_tfm, GFP_KERNEL);
	if (!req) {
		pr_info("DRBG: could not allocate request queue\n");
		drbg_fini_sym_kernel(drbg);
		return -ENOMEM;
	}
	drbg->ctr_req = req;
	skcipher_request_set_callback(req, CRT_REQ_MAY_BACKLOG | CRT_REQ_MAY_SLEEP,
				      crypto_req_done, &drbg->ctr_wait);

	unsigned int alignmask = crypto_skcipher_alignmask(sk_tfm);
	drbg->outscratchpadbuf = (u8 *)kmalloc(CTR_OUTSCRATCHPAD + alignmask, GFP_KERNEL);
	if (!drbg->outscratchpadbuf) {
		drbg_fini_sym_kernel(drbg);
		return -ENOMEM;
	}
	drbg->outscratchpad = PTR_ALIGN(drbg->outscratchpadbuf, alignmask + 1);
	sg_init_table(&drbg->sg_in, 1);
	sg_init_one(&drbg->sg_out, drbg->outscratchpad, CTR_OUTSCRATCHPAD);
	return (int)alignmask;
}

/*
 * Counter-mode encryption with V as the counter (the cipher advances it):
 * of `in`, or with no input of zeros, i.e. the key stream.
 */
int drbg_kcapi_sym_ctr(struct drbg_state *drbg, const u8 *inbuf, u32 inlen, u8 *outbuf,
		       u32 outlen)
{
	struct scatterlist *sg_in = &drbg->sg_in, *sg_out = &drbg->sg_out;

	if (inbuf) {
		sg_init_one(sg_in, inbuf, inlen);
	} else {
		inlen = min(outlen, CTR_OUTSCRATCHPAD);
		memset(drbg->outscratchpad, 0, inlen);
		sg_init_one(sg_in, drbg->outscratchpad, inlen);
	}
	while (outlen) {
		u32 cryptlen = min(inlen, outlen);
		skcipher_request_set_crypt(drbg->ctr_req, sg_in, sg_out, cryptlen, drbg->V);
		int ret = crypto_wait_req(crypto_skcipher_encrypt(drbg->ctr_req), &drbg->ctr_wait);
		if (ret)
			return ret;
		crypto_init_wait(&drbg->ctr_wait);
		memcpy(outbuf, drbg->outscratchpad, cryptlen);
		crypto_wipe(drbg->outscratchpad, cryptlen);
		outlen -= cryptlen;
		outbuf += cryptlen;
	}
	return 0;
}

/* Streams the blocks of a list of pieces through CBC-MAC: BCC of SP 800-90A. */
struct bcc_stream {
	struct crypto_cipher *tfm;
	unsigned char *chain;
	unsigned int blocklen;
	unsigned int fill;

	void feed(const unsigned char *p, size_t len)
	{
		while (len--) {
			chain[fill++] ^= *p++;
			if (fill == blocklen) {
				crypto_cipher_encrypt_one(tfm, chain, chain);
				fill = 0;
			}
		}
	}
};

/* The fixed key of Block_Cipher_df: the bytes 0x00, 0x01, ... 0x1f. */
constexpr unsigned char drbg_df_key[32] = { 0,	1,  2,	3,  4,	5,  6,	7,  8,	9,  10,
					    11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
					    22, 23, 24, 25, 26, 27, 28, 29, 30, 31 };

int drbg_ctr_df(struct drbg_state *drbg, unsigned char *df_data, size_t bytes_to_return,
		struct list_head *seedlist)
{
	unsigned int S = drbg_statelen(drbg), B = drbg_blocklen(drbg), K = drbg_keylen(drbg);
	auto *tfm = (struct crypto_cipher *)drbg->priv_data;
	unsigned char *pad = df_data + S;
	unsigned char *iv = pad + B;
	unsigned char *temp = iv + B;
	unsigned char L_N[8];
	struct drbg_string *seed;
	size_t inputlen = 0, generated = 0;
	int ret;

	if (bytes_to_return > 512 / 8)
		return -EINVAL;

	memset(pad, 0, B);
	memset(iv, 0, B);
	list_for_each_entry(seed, seedlist, list)
		inputlen += seed->len;
	drbg_cpu_to_be32((u32)inputlen, &L_N[0]);
	drbg_cpu_to_be32((u32)bytes_to_return, &L_N[4]);

	/* L ‖ N ‖ input ‖ 0x80, padded with zeros to whole blocks. */
	size_t padlen = (inputlen + sizeof(L_N) + 1) % B;
	if (padlen)
		padlen = B - padlen;
	padlen++;
	pad[0] = 0x80;

	ret = crypto_cipher_setkey(tfm, drbg_df_key, K);
	if (ret)
		goto out;
	for (unsigned int i = 0, templen = 0; templen < K + B; i++, templen += B) {
		bcc_stream bcc = { tfm, temp + templen, B, 0 };
		drbg_cpu_to_be32(i, iv);
		memset(bcc.chain, 0, B);
		bcc.feed(iv, B);
		bcc.feed(L_N, sizeof(L_N));
		list_for_each_entry(seed, seedlist, list)
			bcc.feed(seed->buf, seed->len);
		bcc.feed(pad, padlen);
	}

	{
		unsigned char *X = temp + K;
		ret = crypto_cipher_setkey(tfm, temp, K);
		if (ret)
			goto out;
		while (generated < bytes_to_return) {
			crypto_cipher_encrypt_one(tfm, X, X);
			size_t blocklen = min((size_t)B, bytes_to_return - generated);
			memcpy(df_data + generated, X, blocklen);
			generated += blocklen;
		}
	}
out:
	crypto_wipe(iv, B);
	crypto_wipe(temp, S + B);
	crypto_wipe(pad, B);
	return ret;
}

/*
 * reseed: 0 instantiate, 1 reseed, 2 the additional input at the start of
 * a generate call (kept derived for the closing update), 3 that closing update.
 */
int drbg_ctr_update(struct drbg_state *drbg, struct list_head *seed, int reseed)
{
	unsigned int S = drbg_statelen(drbg), B = drbg_blocklen(drbg), K = drbg_keylen(drbg);
	unsigned char *temp = drbg->scratchpad;
	unsigned char *df_data = drbg->scratchpad + S + B;
	int ret;

	if (reseed < 3)
		memset(df_data, 0, S);
	if (!reseed) {
		/*
		 * Counter mode increments its counter after each block, the
		 * standard before: V is kept one ahead whenever it is set.
		 */
		crypto_inc(drbg->V, B);
		ret = crypto_skcipher_setkey(drbg->ctr_handle, drbg->C, K);
		if (ret)
			goto out;
	}
	if (seed) {
		ret = drbg_ctr_df(drbg, df_data, S, seed);
		if (ret)
			goto out;
	}
	ret = drbg_kcapi_sym_ctr(drbg, df_data, S, temp, S);
	if (ret)
		goto out;
	ret = crypto_skcipher_setkey(drbg->ctr_handle, temp, K);
	if (ret)
		goto out;
	memcpy(drbg->V, temp + K, B);
	crypto_inc(drbg->V, B);
out:
	crypto_wipe(temp, S + B);
	if (reseed != 2)
		crypto_wipe(df_data, S);
	return ret;
}

int drbg_ctr_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
		      struct list_head *addtl)
{
	int ret;

	if (addtl && !list_empty(addtl)) {
		ret = drbg_ctr_update(drbg, addtl, 2);
		if (ret)
			return ret;
	}
	ret = drbg_kcapi_sym_ctr(drbg, nullptr, 0, buf, buflen);
	if (ret)
		return ret;
	ret = drbg_ctr_update(drbg, nullptr, 3);
	return ret ? ret : (int)buflen;
}

const struct drbg_state_ops drbg_hmac_ops = { drbg_hmac_update, drbg_hmac_generate,
					      drbg_init_hash_kernel, drbg_fini_hash_kernel };
const struct drbg_state_ops drbg_hash_ops = { drbg_hash_update, drbg_hash_generate,
					      drbg_init_hash_kernel, drbg_fini_hash_kernel };
const struct drbg_state_ops drbg_ctr_ops = { drbg_ctr_update, drbg_ctr_generate,
					     drbg_init_sym_kernel, drbg_fini_sym_kernel };

/* ------------------------------------------------------- common machinery */

int drbg_fips_continuous_test(struct drbg_state *drbg, const unsigned char *entropy)
{
	unsigned short entropylen = (unsigned short)drbg_sec_strength(drbg->core->flags);

	if (drbg_test_data_present(drbg) || !fips_enabled)
		return 0;
	if (!drbg->fips_primed) {
		/* The first block after instantiation is only kept to compare with. */
		memcpy(drbg->prev, entropy, entropylen);
		drbg->fips_primed = true;
		return -EAGAIN;
	}
	if (!memcmp(drbg->prev, entropy, entropylen))
		panic("DRBG continuous self test failed\n");
	memcpy(drbg->prev, entropy, entropylen);
	return 0;
}

void __drbg_seed_done(struct drbg_state *drbg, enum drbg_seed_state new_state)
{
	drbg->seeded = new_state;
	drbg->last_seed_time = jiffies;
	drbg->reseed_ctr = 1;
	drbg->reseed_threshold =
		new_state == DRBG_SEED_STATE_FULL ? DRBG_MAX_REQUESTS : DRBG_PARTIAL_RESEED_REQUESTS;
}

int __drbg_seed(struct drbg_state *drbg, struct list_head *seed, int reseed,
		enum drbg_seed_state new_state)
{
	int ret = drbg->d_ops->update(drbg, seed, reseed);
	if (ret)
		return ret;
	__drbg_seed_done(drbg, new_state);
	return 0;
}

/* Fills len bytes from the system generator, drawing again while the continuous test asks. */
int drbg_get_random_bytes(struct drbg_state *drbg, unsigned char *entropy, unsigned int len)
{
	int ret;
	do {
		get_random_bytes(entropy, len);
		ret = drbg_fips_continuous_test(drbg, entropy);
	} while (ret == -EAGAIN);
	return ret;
}

int drbg_seed_from_random(struct drbg_state *drbg)
{
	unsigned char entropy[32];
	unsigned int entropylen = drbg_sec_strength(drbg->core->flags);
	struct drbg_string data;
	LIST_HEAD(seedlist);

	int ret = drbg_get_random_bytes(drbg, entropy, entropylen);
	if (!ret) {
		drbg_string_fill(&data, entropy, entropylen);
		list_add_tail(&data.list, &seedlist);
		ret = __drbg_seed(drbg, &seedlist, true, DRBG_SEED_STATE_FULL);
	}
	crypto_wipe(entropy, entropylen);
	return ret;
}

bool drbg_nopr_reseed_interval_elapsed(struct drbg_state *drbg)
{
	if (drbg_test_data_present(drbg))
		return false;
	return time_after(jiffies,
			  drbg->last_seed_time + DRBG_NOPR_RESEED_INTERVAL_SECONDS * HZ);
}

int drbg_seed(struct drbg_state *drbg, struct drbg_string *pers, bool reseed)
{
	unsigned char entropy[DRBG_ENTROPY_BUF];
	unsigned int entropylen = drbg_sec_strength(drbg->core->flags);
	enum drbg_seed_state new_state = DRBG_SEED_STATE_FULL;
	struct drbg_string data1;
	LIST_HEAD(seedlist);
	int ret = 0;

	if (pers && pers->len > DRBG_MAX_ADDTL)
		return -EINVAL;

	memset(entropy, 0, sizeof(entropy));
	if (drbg_test_data_present(drbg)) {
		drbg_string_fill(&data1, drbg->test_data.buf, drbg->test_data.len);
	} else {
		/* The first seeding carries the nonce: half as much again. */
		if (!reseed)
			entropylen = ((entropylen + 1) / 2) * 3;
		if (!rng_is_initialized())
			new_state = DRBG_SEED_STATE_PARTIAL;

		ret = drbg_get_random_bytes(drbg, entropy, entropylen);
		if (ret)
			goto out;
		if (!drbg->jent) {
			drbg_string_fill(&data1, entropy, entropylen);
		} else {
			ret = crypto_rng_get_bytes(drbg->jent, entropy + entropylen, entropylen);
			if (ret) {
				if (fips_enabled && !(reseed && ret == -EAGAIN))
					goto out;
				ret = 0;
			}
			drbg_string_fill(&data1, entropy, entropylen * 2);
		}
	}
	list_add_tail(&data1.list, &seedlist);
	if (pers && pers->buf && pers->len)
		list_add_tail(&pers->list, &seedlist);

	if (!reseed) {
		memset(drbg->V, 0, drbg_statelen(drbg));
		memset(drbg->C, 0, drbg_statelen(drbg));
	}
	ret = __drbg_seed(drbg, &seedlist, reseed, new_state);
out:
	crypto_wipe(entropy, entropylen * 2);
	return ret;
}

void drbg_dealloc_state(struct drbg_state *drbg)
{
	kfree_sensitive(drbg->Vbuf);
	drbg->Vbuf = drbg->V = nullptr;
	kfree_sensitive(drbg->Cbuf);
	drbg->Cbuf = drbg->C = nullptr;
	kfree_sensitive(drbg->scratchpadbuf);
	drbg->scratchpadbuf = drbg->scratchpad = nullptr;
	drbg->reseed_ctr = 0;
	drbg->d_ops = nullptr;
	drbg->core = nullptr;
	kfree_sensitive(drbg->prev);
	drbg->prev = nullptr;
	drbg->fips_primed = false;
}

int drbg_alloc_state(struct drbg_state *drbg)
{
	unsigned int S = drbg_statelen(drbg), B = drbg_blocklen(drbg);
	unsigned int sb_size = 0;
	int ret;

	switch (drbg->core->flags & DRBG_TYPE_MASK) {
	case DRBG_HMAC:
		drbg->d_ops = &drbg_hmac_ops;
		break;
	case DRBG_HASH:
		drbg->d_ops = &drbg_hash_ops;
		sb_size = S + B;
		break;
	case DRBG_CTR:
		drbg->d_ops = &drbg_ctr_ops;
		sb_size = 3 * S + 4 * B;
		break;
	default:
		return -EOPNOTSUPP;
	}

	ret = drbg->d_ops->crypto_init(drbg);
	if (ret < 0) {
		drbg->d_ops = nullptr;
		return ret;
	}
	unsigned int alignmask = (unsigned int)ret;

	drbg->Vbuf = (unsigned char *)kmalloc(S + alignmask, GFP_KERNEL);
	drbg->Cbuf = (unsigned char *)kmalloc(S + alignmask, GFP_KERNEL);
	if (sb_size)
		drbg->scratchpadbuf = (unsigned char *)kzalloc(sb_size + alignmask, GFP_KERNEL);
	drbg->prev = (unsigned char *)kzalloc(drbg_sec_strength(drbg->core->flags), GFP_KERNEL);
	if (!drbg->Vbuf || !drbg->Cbuf || (sb_size && !drbg->scratchpadbuf) || !drbg->prev) {
		drbg->d_ops->crypto_fini(drbg);
		drbg->d_ops = nullptr;
		kfree_sensitive(drbg->Vbuf);
		kfree_sensitive(drbg->Cbuf);
		kfree_sensitive(drbg->scratchpadbuf);
		kfree_sensitive(drbg->prev);
		drbg->Vbuf = drbg->Cbuf = drbg->scratchpadbuf = drbg->prev = nullptr;
		return -ENOMEM;
	}
	drbg->V = PTR_ALIGN(drbg->Vbuf, alignmask + 1);
	drbg->C = PTR_ALIGN(drbg->Cbuf, alignmask + 1);
	if (sb_size)
		drbg->scratchpad = PTR_ALIGN(drbg->scratchpadbuf, alignmask + 1);
	drbg->fips_primed = false;
	return 0;
}

int drbg_prepare_hrng(struct drbg_state *drbg)
{
	if (drbg_test_data_present(drbg))
		return 0;
	struct crypto_rng *jent = crypto_alloc_rng("jitterentropy_rng", 0, 0);
	if (IS_ERR(jent)) {
		int err = (int)PTR_ERR(jent);
		drbg->jent = nullptr;
		if (fips_enabled)
			return err;
		pr_info("DRBG: Continuing without Jitter RNG\n");
		return 0;
	}
	drbg->jent = jent;
	return 0;
}

void drbg_uninstantiate(struct drbg_state *drbg)
{
	if (!IS_ERR_OR_NULL(drbg->jent))
		crypto_free_rng(drbg->jent);
	drbg->jent = nullptr;
	if (drbg->d_ops)
		drbg->d_ops->crypto_fini(drbg);
	drbg_dealloc_state(drbg);
}

int drbg_instantiate(struct drbg_state *drbg, struct drbg_string *pers, int coreref, bool pr)
{
	bool reseed = true;
	int ret;

	mutex_lock(&drbg->drbg_mutex);
	if (!drbg->core) {
		drbg->core = &drbg_cores[coreref];
		drbg->pr = pr;
		drbg->seeded = DRBG_SEED_STATE_UNSEEDED;
		drbg->last_seed_time = 0;
		drbg->reseed_threshold = DRBG_MAX_REQUESTS;

		ret = drbg_alloc_state(drbg);
		if (ret) {
			/* Its buffers are gone already; nothing is instantiated. */
			drbg->core = nullptr;
			mutex_unlock(&drbg->drbg_mutex);
			return ret;
		}
		ret = drbg_prepare_hrng(drbg);
		if (ret)
			goto free_everything;
		reseed = false;
	}
	ret = drbg_seed(drbg, pers, reseed);
	if (ret && !reseed)
		goto free_everything;
	mutex_unlock(&drbg->drbg_mutex);
	return ret;

free_everything:
	mutex_unlock(&drbg->drbg_mutex);
	drbg_uninstantiate(drbg);
	return ret;
}

int drbg_generate(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
		  struct drbg_string *addtl)
{
	LIST_HEAD(addtllist);
	int len;

	if (!drbg->core || !buflen || !buf)
		return -EINVAL;
	if (addtl && !addtl->buf && addtl->len > 0)
		return -EINVAL;
	if (addtl && addtl->len > DRBG_MAX_ADDTL)
		return -EINVAL;

	if (drbg->reseed_ctr > drbg->reseed_threshold)
		drbg->seeded = DRBG_SEED_STATE_UNSEEDED;

	if (drbg->pr || drbg->seeded == DRBG_SEED_STATE_UNSEEDED) {
		len = drbg_seed(drbg, addtl, true);
		if (len)
			return len;
		/* The reseed took the additional input in. */
		addtl = nullptr;
	} else if (rng_is_initialized() && (drbg->seeded == DRBG_SEED_STATE_PARTIAL ||
					    drbg_nopr_reseed_interval_elapsed(drbg))) {
		len = drbg_seed_from_random(drbg);
		if (len)
			return len;
	}

	if (addtl && addtl->len > 0)
		list_add_tail(&addtl->list, &addtllist);
	len = drbg->d_ops->generate(drbg, buf, buflen, &addtllist);
	drbg->reseed_ctr++;
	return len < 0 ? len : 0;
}

int drbg_generate_long(struct drbg_state *drbg, unsigned char *buf, unsigned int buflen,
		       struct drbg_string *addtl)
{
	unsigned int len = 0, slice;

	do {
		slice = (buflen - len) / DRBG_MAX_REQUEST_BYTES;
		unsigned int chunk = slice ? DRBG_MAX_REQUEST_BYTES : buflen - len;
		mutex_lock(&drbg->drbg_mutex);
		int err = drbg_generate(drbg, buf + len, chunk, addtl);
		mutex_unlock(&drbg->drbg_mutex);
		if (err < 0)
			return err;
		len += chunk;
	} while (slice > 0 && len < buflen);
	return 0;
}

/* --------------------------------------------------- the rng algorithms */

struct drbg_state *drbg_of(struct crypto_rng *tfm)
{
	return (struct drbg_state *)crypto_rng_ctx(tfm);
}

void drbg_kcapi_set_entropy(struct crypto_rng *tfm, const u8 *data, unsigned int len)
{
	struct drbg_state *drbg = drbg_of(tfm);
	MutexGuard guard(&drbg->drbg_mutex);
	drbg_string_fill(&drbg->test_data, data, len);
}

int drbg_kcapi_init(struct crypto_tfm *tfm)
{
	auto *drbg = (struct drbg_state *)crypto_tfm_ctx(tfm);
	mutex_init(&drbg->drbg_mutex);
	return 0;
}

void drbg_kcapi_cleanup(struct crypto_tfm *tfm)
{
	drbg_uninstantiate((struct drbg_state *)crypto_tfm_ctx(tfm));
}

int drbg_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst,
		      unsigned int dlen)
{
	struct drbg_string string, *addtl = nullptr;
	if (slen) {
		drbg_string_fill(&string, src, slen);
		addtl = &string;
	}
	return drbg_generate_long(drbg_of(tfm), dst, dlen, addtl);
}

int drbg_kcapi_seed(struct crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
	struct drbg_string string, *seed_string = nullptr;
	int coreref = 0;
	bool pr = false;

	drbg_convert_tfm_core(crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm)), &coreref, &pr);
	if (slen) {
		drbg_string_fill(&string, seed, slen);
		seed_string = &string;
	}
	return drbg_instantiate(drbg_of(tfm), seed_string, coreref, pr);
}

/* Only 18 of the slots are used: every core with and without prediction resistance. */
struct rng_alg drbg_algs[22];

void drbg_fill_array(struct rng_alg *alg, const struct drbg_core *core, bool pr, int priority)
{
	const char *prefix = pr ? "drbg_pr_" : "drbg_nopr_";

	memset(alg, 0, sizeof(*alg));
	snprintf(alg->base.cra_name, CRYPTO_MAX_ALG_NAME, "stdrng");
	snprintf(alg->base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s%s", prefix, core->cra_name);
	alg->base.cra_priority = priority + (fips_enabled ? 200 : 0);
	alg->base.cra_ctxsize = sizeof(struct drbg_state);
	alg->base.cra_init = drbg_kcapi_init;
	alg->base.cra_exit = drbg_kcapi_cleanup;
	alg->generate = drbg_kcapi_random;
	alg->seed = drbg_kcapi_seed;
	alg->set_ent = drbg_kcapi_set_entropy;
	alg->seedsize = 0;
}

/* FIPS mode: an oversized personalisation string is refused before anything registers. */
int drbg_healthcheck_sanity(void)
{
	int coreref = 0;
	bool pr = false;
	struct drbg_string addtl;

	drbg_convert_tfm_core("drbg_nopr_hmac_sha512", &coreref, &pr);
	auto *drbg = (struct drbg_state *)kzalloc(sizeof(struct drbg_state), GFP_KERNEL);
	if (!drbg)
		return -ENOMEM;
	mutex_init(&drbg->drbg_mutex);
	drbg->core = &drbg_cores[coreref];
	drbg->reseed_threshold = DRBG_MAX_REQUESTS;

	drbg_string_fill(&addtl, nullptr, DRBG_MAX_ADDTL + 1);
	int ret = drbg_seed(drbg, &addtl, false);
	BUG_ON(ret == 0);
	kfree(drbg);
	return 0;
}

} // namespace

extern "C" {

const struct drbg_core drbg_cores[9] = {
	{ DRBG_CTR | DRBG_STRENGTH128, 32, 16, "ctr_aes128", "aes" },
	{ DRBG_CTR | DRBG_STRENGTH192, 40, 16, "ctr_aes192", "aes" },
	{ DRBG_CTR | DRBG_STRENGTH256, 48, 16, "ctr_aes256", "aes" },
	{ DRBG_HASH | DRBG_STRENGTH256, 111, 48, "sha384", "sha384" },
	{ DRBG_HASH | DRBG_STRENGTH256, 111, 64, "sha512", "sha512" },
	{ DRBG_HASH | DRBG_STRENGTH256, 55, 32, "sha256", "sha256" },
	{ DRBG_HMAC | DRBG_STRENGTH256, 48, 48, "hmac_sha384", "hmac(sha384)" },
	{ DRBG_HMAC | DRBG_STRENGTH256, 32, 32, "hmac_sha256", "hmac(sha256)" },
	{ DRBG_HMAC | DRBG_STRENGTH256, 64, 64, "hmac_sha512", "hmac(sha512)" },
};

void drbg_convert_tfm_core(const char *cra_driver_name, int *coreref, bool *pr)
{
	size_t start = 0;

	*pr = true;
	if (!memcmp(cra_driver_name, "drbg_nopr_", 10)) {
		start = 10;
		*pr = false;
	} else if (!memcmp(cra_driver_name, "drbg_pr_", 8)) {
		start = 8;
	} else {
		return;
	}
	size_t len = strlen(cra_driver_name) - start;
	for (int i = 0; i < (int)ARRAY_SIZE(drbg_cores); i++) {
		if (!memcmp(cra_driver_name + start, drbg_cores[i].cra_name, len)) {
			*coreref = i;
			return;
		}
	}
}

int drbg_init(void)
{
	int i = 0, priority = 200;

	if (fips_enabled) {
		int ret = drbg_healthcheck_sanity();
		if (ret)
			return ret;
	}
	for (size_t j = 0; j < ARRAY_SIZE(drbg_cores); j++, i++)
		drbg_fill_array(&drbg_algs[i], &drbg_cores[j], true, priority++);
	for (size_t j = 0; j < ARRAY_SIZE(drbg_cores); j++, i++)
		drbg_fill_array(&drbg_algs[i], &drbg_cores[j], false, priority++);
	return crypto_register_rngs(drbg_algs, 2 * ARRAY_SIZE(drbg_cores));
}
subsys_initcall(drbg_init);

void drbg_exit(void)
{
	crypto_unregister_rngs(drbg_algs, 2 * ARRAY_SIZE(drbg_cores));
}

} // extern "C"
