/*
 * The "pkcs1pad" template: PKCS#1 v1.5 encodings (RFC 8017) around the raw
 * RSA cipher. EME-PKCS1-v1_5 for encrypt and decrypt; EMSA-PKCS1-v1_5 for
 * sign and verify, with the DER DigestInfo prefix of the hash named as the
 * second argument. Blocks are built and parsed without the leading zero of
 * the encoded message, which the integer conversion drops anyway.
 */

#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/internal/rsa.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/random.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

/* DigestInfo prefixes of RFC 8017, section 9.2, note 1: everything before the digest. */
constexpr u8 rsa_digest_info_md5[] = { 0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
				       0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10 };
constexpr u8 rsa_digest_info_sha1[] = { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
					0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14 };
constexpr u8 rsa_digest_info_rmd160[] = { 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x24,
					  0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14 };
#define SHA2_PREFIX(n, len)                                                                     \
	{ 0x30, 0x31 + (len) - 32, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, \
	  0x02, (n), 0x05, 0x00, 0x04, (len) }
constexpr u8 rsa_digest_info_sha256[] = SHA2_PREFIX(0x01, 32);
constexpr u8 rsa_digest_info_sha384[] = SHA2_PREFIX(0x02, 48);
constexpr u8 rsa_digest_info_sha512[] = SHA2_PREFIX(0x03, 64);
constexpr u8 rsa_digest_info_sha224[] = SHA2_PREFIX(0x04, 28);
constexpr u8 rsa_digest_info_sha3_256[] = SHA2_PREFIX(0x08, 32);
constexpr u8 rsa_digest_info_sha3_384[] = SHA2_PREFIX(0x09, 48);
constexpr u8 rsa_digest_info_sha3_512[] = SHA2_PREFIX(0x0a, 64);
#undef SHA2_PREFIX

struct rsa_asn1_template {
	const char *name;
	const u8 *data;
	size_t size;
};

#define ROW(name, v) { name, v, sizeof(v) }
constexpr struct rsa_asn1_template rsa_asn1_templates[] = {
	ROW("md5", rsa_digest_info_md5),	   ROW("sha1", rsa_digest_info_sha1),
	ROW("rmd160", rsa_digest_info_rmd160),	   ROW("sha256", rsa_digest_info_sha256),
	ROW("sha384", rsa_digest_info_sha384),	   ROW("sha512", rsa_digest_info_sha512),
	ROW("sha224", rsa_digest_info_sha224),	   ROW("sha3-256", rsa_digest_info_sha3_256),
	ROW("sha3-384", rsa_digest_info_sha3_384), ROW("sha3-512", rsa_digest_info_sha3_512),
};
#undef ROW
static_assert(sizeof(rsa_digest_info_sha256) == 19 && sizeof(rsa_digest_info_md5) == 18);

const struct rsa_asn1_template *rsa_lookup_asn1(const char *name)
{
	for (const auto &p : rsa_asn1_templates)
		if (!strcmp(name, p.name))
			return &p;
	return nullptr;
}

constexpr unsigned int PKCS1PAD_MAX_KEY_SIZE = 4096;
/* 0x02 or 0x01, at least 8 bytes of padding, 0x00. */
constexpr unsigned int PKCS1PAD_OVERHEAD = 11;

struct pkcs1pad_ctx {
	struct crypto_akcipher *child;
	unsigned int key_size;
};

struct pkcs1pad_inst_ctx {
	struct crypto_akcipher_spawn spawn;
	const struct rsa_asn1_template *digest_info;
};

struct pkcs1pad_request {
	struct scatterlist in_sg[2], out_sg[1];
	u8 *in_buf, *out_buf;
	struct akcipher_request child_req;
};

struct pkcs1pad_ctx *ctx_of(struct crypto_akcipher *tfm)
{
	return (struct pkcs1pad_ctx *)akcipher_tfm_ctx(tfm);
}

struct pkcs1pad_request *req_ctx_of(struct akcipher_request *req)
{
	return (struct pkcs1pad_request *)akcipher_request_ctx(req);
}

const struct rsa_asn1_template *digest_info_of(struct crypto_akcipher *tfm)
{
	auto *ictx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(akcipher_alg_instance(tfm));
	return ictx->digest_info;
}

int pkcs1pad_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen,
		     bool priv)
{
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);

	ctx->key_size = 0;
	int err = priv ? crypto_akcipher_set_priv_key(ctx->child, key, keylen) :
			 crypto_akcipher_set_pub_key(ctx->child, key, keylen);
	if (err)
		return err;
	unsigned int size = crypto_akcipher_maxsize(ctx->child);
	if (size > PKCS1PAD_MAX_KEY_SIZE)
		return -ENOTSUPP;
	ctx->key_size = size;
	return 0;
}

int pkcs1pad_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, false);
}

int pkcs1pad_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return pkcs1pad_set_key(tfm, key, keylen, true);
}

unsigned int pkcs1pad_get_max_size(struct crypto_akcipher *tfm)
{
	return ctx_of(tfm)->key_size;
}

/* One entry over buf, chained to next when there is one. */
void pkcs1pad_sg_set_buf(struct scatterlist *sg, void *buf, size_t len, struct scatterlist *next)
{
	int nsegs = next ? 2 : 1;
	sg_init_table(sg, nsegs);
	sg_set_page(sg, virt_to_page(buf), (unsigned int)len,
		    (unsigned int)((unsigned long)buf % PAGE_SIZE));
	if (next)
		sg_chain(sg, nsegs, next);
}

int pkcs1pad_encrypt_sign_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	unsigned int len = req_ctx->child_req.dst_len;

	if (!err && len < ctx->key_size) {
		/* Right-align a short result over the whole key size. */
		auto *out_buf = (u8 *)kzalloc(ctx->key_size, GFP_ATOMIC);
		if (!out_buf) {
			err = -ENOMEM;
		} else {
			unsigned int pad_len = ctx->key_size - len;
			sg_copy_to_buffer(req->dst, sg_nents_for_len(req->dst, len), out_buf + pad_len,
					  len);
			sg_copy_from_buffer(req->dst, sg_nents_for_len(req->dst, ctx->key_size),
					    out_buf, ctx->key_size);
			kfree_sensitive(out_buf);
		}
	}
	req->dst_len = ctx->key_size;
	kfree(req_ctx->in_buf);
	req_ctx->in_buf = nullptr;
	return err;
}


/*
 * The child's completion: a backlogged request that started is passed on
 * as it is; anything else runs the operation's completion step first.
 */
template <int (*complete)(struct akcipher_request *, int)>
void pkcs1pad_complete_cb(void *data, int err)
{
	auto *req = (struct akcipher_request *)data;
	if (err == -EINPROGRESS) {
		akcipher_request_complete(req, err);
		return;
	}
	akcipher_request_complete(req, complete(req, err));
}

/* Runs the child, finishing at once unless it went asynchronous. */
int pkcs1pad_run(struct akcipher_request *req, int err,
		 int (*complete)(struct akcipher_request *, int))
{
	if (err == -EINPROGRESS || err == -EBUSY)
		return err;
	return complete(req, err);
}

void pkcs1pad_child_request(struct akcipher_request *req, crypto_completion_t cb,
			    struct scatterlist *src, struct scatterlist *dst, unsigned int src_len,
			    unsigned int dst_len)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);

	akcipher_request_set_tfm(&req_ctx->child_req, ctx->child);
	akcipher_request_set_callback(&req_ctx->child_req, req->base.flags, cb, req);
	akcipher_request_set_crypt(&req_ctx->child_req, src, dst, src_len, dst_len);
}

int pkcs1pad_encrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);

	if (!ctx->key_size)
		return -EINVAL;
	if (req->src_len > ctx->key_size - PKCS1PAD_OVERHEAD)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}

	unsigned int ps_end = ctx->key_size - req->src_len - 2;
	req_ctx->in_buf = (u8 *)kmalloc(ps_end + 1, GFP_KERNEL);
	if (!req_ctx->in_buf)
		return -ENOMEM;
	req_ctx->in_buf[0] = 0x02;
	for (unsigned int i = 1; i < ps_end; i++) {
		/* Uniform over 1..255: a random byte r in 1..255 maps to itself. */
		u8 r;
		do {
			r = get_random_u8();
		} while (!r);
		req_ctx->in_buf[i] = (u8)(1 + (255 * (unsigned int)r) / 256);
	}
	req_ctx->in_buf[ps_end] = 0x00;

	pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, ps_end + 1, req->src);
	/* The child writes exactly the key size, whatever room the caller gave. */
	pkcs1pad_child_request(req, pkcs1pad_complete_cb<pkcs1pad_encrypt_sign_complete>,
			       req_ctx->in_sg, req->dst, ctx->key_size - 1, ctx->key_size);
	return pkcs1pad_run(req, crypto_akcipher_encrypt(&req_ctx->child_req),
			    pkcs1pad_encrypt_sign_complete);
}

/*
 * The block after the RSA step, without the leading zero byte of the
 * encoded message (present when the result fills the whole key size), or
 * none when the result is too short or the leading byte is not zero.
 */
u8 *pkcs1pad_block(const struct pkcs1pad_ctx *ctx, u8 *out_buf, unsigned int *dst_len)
{
	if (*dst_len < ctx->key_size - 1)
		return nullptr;
	if (*dst_len == ctx->key_size) {
		if (out_buf[0] != 0x00)
			return nullptr;
		(*dst_len)--;
		out_buf++;
	}
	return out_buf;
}

int pkcs1pad_decrypt_complete(struct akcipher_request *req, int err)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	u8 *out_buf = req_ctx->out_buf;
	unsigned int dst_len, pos;

	if (err)
		goto done;
	err = -EINVAL;
	dst_len = req_ctx->child_req.dst_len;
	out_buf = pkcs1pad_block(ctx, out_buf, &dst_len);
	if (!out_buf)
		goto done;
	if (out_buf[0] != 0x02)
		goto done;
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] == 0x00)
			break;
	if (pos < 9 || pos == dst_len)
		goto done;
	pos++;

	err = 0;
	if (req->dst_len < dst_len - pos)
		err = -EOVERFLOW;
	req->dst_len = dst_len - pos;
	if (!err)
		sg_copy_from_buffer(req->dst, sg_nents_for_len(req->dst, req->dst_len),
				    out_buf + pos, req->dst_len);
done:
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}


int pkcs1pad_decrypt(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);

	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	req_ctx->out_buf = (u8 *)kmalloc(ctx->key_size, GFP_KERNEL);
	if (!req_ctx->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, ctx->key_size, nullptr);
	pkcs1pad_child_request(req, pkcs1pad_complete_cb<pkcs1pad_decrypt_complete>, req->src,
			       req_ctx->out_sg, req->src_len, ctx->key_size);
	return pkcs1pad_run(req, crypto_akcipher_decrypt(&req_ctx->child_req),
			    pkcs1pad_decrypt_complete);
}

int pkcs1pad_sign(struct akcipher_request *req)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	const struct rsa_asn1_template *digest_info = digest_info_of(tfm);
	size_t digest_info_size = digest_info ? digest_info->size : 0;

	if (!ctx->key_size)
		return -EINVAL;
	if (req->src_len + digest_info_size > ctx->key_size - PKCS1PAD_OVERHEAD)
		return -EOVERFLOW;
	if (req->dst_len < ctx->key_size) {
		req->dst_len = ctx->key_size;
		return -EOVERFLOW;
	}

	unsigned int ps_end = ctx->key_size - (unsigned int)digest_info_size - req->src_len - 2;
	req_ctx->in_buf = (u8 *)kmalloc(ctx->key_size - 1 - req->src_len, GFP_KERNEL);
	if (!req_ctx->in_buf)
		return -ENOMEM;
	req_ctx->in_buf[0] = 0x01;
	memset(req_ctx->in_buf + 1, 0xff, ps_end - 1);
	req_ctx->in_buf[ps_end] = 0x00;
	if (digest_info)
		memcpy(req_ctx->in_buf + ps_end + 1, digest_info->data, digest_info->size);

	pkcs1pad_sg_set_buf(req_ctx->in_sg, req_ctx->in_buf, ctx->key_size - 1 - req->src_len,
			    req->src);
	/* The child writes exactly the key size, whatever room the caller gave. */
	pkcs1pad_child_request(req, pkcs1pad_complete_cb<pkcs1pad_encrypt_sign_complete>,
			       req_ctx->in_sg, req->dst, ctx->key_size - 1, ctx->key_size);
	return pkcs1pad_run(req, crypto_akcipher_decrypt(&req_ctx->child_req),
			    pkcs1pad_encrypt_sign_complete);
}

int pkcs1pad_verify_complete(struct akcipher_request *req, int err)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	struct pkcs1pad_ctx *ctx = ctx_of(tfm);
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);
	const struct rsa_asn1_template *digest_info = digest_info_of(tfm);
	const unsigned int sig_size = req->src_len;
	const unsigned int digest_size = req->dst_len;
	u8 *out_buf = req_ctx->out_buf;
	unsigned int dst_len, pos;

	if (err)
		goto done;
	err = -EINVAL;
	dst_len = req_ctx->child_req.dst_len;
	out_buf = pkcs1pad_block(ctx, out_buf, &dst_len);
	if (!out_buf)
		goto done;

	err = -EBADMSG;
	if (out_buf[0] != 0x01)
		goto done;
	for (pos = 1; pos < dst_len; pos++)
		if (out_buf[pos] != 0xff)
			break;
	if (pos < 9 || pos == dst_len || out_buf[pos] != 0x00)
		goto done;
	pos++;

	if (digest_info) {
		if (digest_info->size > dst_len - pos)
			goto done;
		if (crypto_memneq(out_buf + pos, digest_info->data, digest_info->size))
			goto done;
		pos += (unsigned int)digest_info->size;
	}

	err = 0;
	if (digest_size != dst_len - pos) {
		err = -EKEYREJECTED;
		req->dst_len = dst_len - pos;
		goto done;
	}
	/* The expected digest follows the signature in the source list. */
	sg_pcopy_to_buffer(req->src, sg_nents_for_len(req->src, sig_size + digest_size),
			   req_ctx->out_buf + ctx->key_size, digest_size, sig_size);
	if (memcmp(req_ctx->out_buf + ctx->key_size, out_buf + pos, digest_size))
		err = -EKEYREJECTED;
done:
	kfree_sensitive(req_ctx->out_buf);
	req_ctx->out_buf = nullptr;
	return err;
}


int pkcs1pad_verify(struct akcipher_request *req)
{
	struct pkcs1pad_ctx *ctx = ctx_of(crypto_akcipher_reqtfm(req));
	struct pkcs1pad_request *req_ctx = req_ctx_of(req);

	if (WARN_ON(req->dst) || WARN_ON(!req->dst_len))
		return -EINVAL;
	if (!ctx->key_size || req->src_len != ctx->key_size)
		return -EINVAL;
	req_ctx->out_buf = (u8 *)kmalloc(ctx->key_size + req->dst_len, GFP_KERNEL);
	if (!req_ctx->out_buf)
		return -ENOMEM;
	pkcs1pad_sg_set_buf(req_ctx->out_sg, req_ctx->out_buf, ctx->key_size, nullptr);
	pkcs1pad_child_request(req, pkcs1pad_complete_cb<pkcs1pad_verify_complete>, req->src,
			       req_ctx->out_sg, req->src_len, ctx->key_size);
	return pkcs1pad_run(req, crypto_akcipher_encrypt(&req_ctx->child_req),
			    pkcs1pad_verify_complete);
}

int pkcs1pad_init_tfm(struct crypto_akcipher *tfm)
{
	auto *ictx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(akcipher_alg_instance(tfm));
	struct crypto_akcipher *child = crypto_spawn_akcipher(&ictx->spawn);
	if (IS_ERR(child))
		return PTR_ERR(child);
	ctx_of(tfm)->child = child;
	akcipher_set_reqsize(tfm, sizeof(struct pkcs1pad_request) +
					  crypto_akcipher_reqsize(child));
	return 0;
}

void pkcs1pad_exit_tfm(struct crypto_akcipher *tfm)
{
	crypto_free_akcipher(ctx_of(tfm)->child);
}

void pkcs1pad_free(struct akcipher_instance *inst)
{
	auto *ctx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst);
	crypto_drop_akcipher(&ctx->spawn);
	kfree(inst);
}

int pkcs1pad_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_AKCIPHER, &mask);
	if (err)
		return err;

	auto *inst = (struct akcipher_instance *)kzalloc(
		sizeof(struct akcipher_instance) + sizeof(struct pkcs1pad_inst_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	auto *ctx = (struct pkcs1pad_inst_ctx *)akcipher_instance_ctx(inst);
	struct akcipher_alg *rsa_alg;
	const char *hash_name;

	err = crypto_grab_akcipher(&ctx->spawn, akcipher_crypto_instance(inst),
				   crypto_attr_alg_name(tb[1]), 0, mask);
	if (err)
		goto err_free_inst;
	rsa_alg = crypto_spawn_akcipher_alg(&ctx->spawn);
	err = -EINVAL;
	if (strcmp(rsa_alg->base.cra_name, "rsa") != 0)
		goto err_free_inst;

	err = -ENAMETOOLONG;
	hash_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(hash_name)) {
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)",
			     rsa_alg->base.cra_name) >= CRYPTO_MAX_ALG_NAME ||
		    snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)",
			     rsa_alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	} else {
		ctx->digest_info = rsa_lookup_asn1(hash_name);
		if (!ctx->digest_info) {
			err = -EINVAL;
			goto err_free_inst;
		}
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)",
			     rsa_alg->base.cra_name, hash_name) >= CRYPTO_MAX_ALG_NAME ||
		    snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME,
			     "pkcs1pad(%s,%s)", rsa_alg->base.cra_driver_name,
			     hash_name) >= CRYPTO_MAX_ALG_NAME)
			goto err_free_inst;
	}

	inst->alg.base.cra_priority = rsa_alg->base.cra_priority;
	inst->alg.base.cra_ctxsize = sizeof(struct pkcs1pad_ctx);
	inst->alg.init = pkcs1pad_init_tfm;
	inst->alg.exit = pkcs1pad_exit_tfm;
	inst->alg.encrypt = pkcs1pad_encrypt;
	inst->alg.decrypt = pkcs1pad_decrypt;
	inst->alg.sign = pkcs1pad_sign;
	inst->alg.verify = pkcs1pad_verify;
	inst->alg.set_pub_key = pkcs1pad_set_pub_key;
	inst->alg.set_priv_key = pkcs1pad_set_priv_key;
	inst->alg.max_size = pkcs1pad_get_max_size;
	inst->free = pkcs1pad_free;

	err = akcipher_register_instance(tmpl, inst);
	if (err) {
err_free_inst:
		pkcs1pad_free(inst);
	}
	return err;
}

} // namespace

extern "C" {

struct crypto_template rsa_pkcs1pad_tmpl = {
	.list = {},
	.instances = {},
	.module = nullptr,
	.create = pkcs1pad_create,
	.name = "pkcs1pad",
};

} // extern "C"
