/*
 * The asymmetric cipher kind, its synchronous calls on flat buffers, and
 * the signature front end over it.
 */

#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <stddef.h>

namespace {

int akcipher_default_op(struct akcipher_request *req)
{
	return -ENOSYS;
}

int akcipher_default_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return -ENOSYS;
}

void crypto_akcipher_exit_tfm(struct crypto_tfm *tfm)
{
	auto *akcipher = container_of(tfm, struct crypto_akcipher, base);
	crypto_akcipher_alg(akcipher)->exit(akcipher);
}

int crypto_akcipher_init_tfm(struct crypto_tfm *tfm)
{
	auto *akcipher = container_of(tfm, struct crypto_akcipher, base);
	struct akcipher_alg *alg = crypto_akcipher_alg(akcipher);

	if (alg->exit)
		akcipher->base.exit = crypto_akcipher_exit_tfm;
	if (alg->init)
		return alg->init(akcipher);
	return 0;
}

void crypto_akcipher_free_instance(struct crypto_instance *inst)
{
	struct akcipher_instance *akcipher = akcipher_instance(inst);
	akcipher->free(akcipher);
}

void crypto_akcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_puts(m, "type         : akcipher\n");
}

void akcipher_prepare_alg(struct akcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;
	base->cra_type = &crypto_akcipher_type;
	base->cra_flags &= ~CRA_TYPE_MASK;
	base->cra_flags |= CRA_TYPE_AKCIPHER;
}

/* ---- the signature front end ---- */

struct crypto_akcipher **sig_child(struct crypto_tfm *tfm)
{
	return (struct crypto_akcipher **)crypto_tfm_ctx(tfm);
}

void crypto_exit_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	struct crypto_akcipher *child = *sig_child(tfm);
	crypto_free_akcipher(child);
}

int crypto_sig_init_tfm(struct crypto_tfm *tfm)
{
	if (tfm->__crt_alg->cra_type == &crypto_sig_type)
		return 0;
	return crypto_init_akcipher_ops_sig(tfm);
}

void crypto_sig_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_puts(m, "type         : sig\n");
}

struct crypto_akcipher_sync_data sync_data(struct crypto_akcipher *tfm, const void *src,
					   unsigned int slen, void *dst, unsigned int dlen)
{
	struct crypto_akcipher_sync_data data = {};
	data.tfm = tfm;
	data.src = src;
	data.dst = dst;
	data.slen = slen;
	data.dlen = dlen;
	return data;
}

} // namespace

extern "C" {

const struct crypto_type crypto_akcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_akcipher_init_tfm,
	.show = crypto_akcipher_show,
	.report = nullptr,
	.free = crypto_akcipher_free_instance,
	.type = CRA_TYPE_AKCIPHER,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	/* 6 and 7 differ in the lowest bit only: both kinds serve both fronts. */
	.maskset = 0xe,
	.tfmsize = offsetof(struct crypto_akcipher, base),
};

const struct crypto_type crypto_sig_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_sig_init_tfm,
	.show = crypto_sig_show,
	.report = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_SIG,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = 0xe,
	.tfmsize = offsetof(struct crypto_sig, base),
};

struct crypto_akcipher *crypto_alloc_akcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_akcipher *)crypto_alloc_tfm_node(alg_name, &crypto_akcipher_type,
								type, mask, -1);
}

void crypto_free_akcipher(struct crypto_akcipher *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_akcipher_tfm(tfm));
}

int crypto_grab_akcipher(struct crypto_akcipher_spawn *spawn, struct crypto_instance *inst,
			 const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_akcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct akcipher_request *akcipher_request_alloc(struct crypto_akcipher *tfm, gfp_t gfp)
{
	auto *req = (struct akcipher_request *)kmalloc(
		sizeof(struct akcipher_request) + crypto_akcipher_reqsize(tfm), gfp);
	if (req)
		akcipher_request_set_tfm(req, tfm);
	return req;
}

void akcipher_request_free(struct akcipher_request *req)
{
	kfree_sensitive(req);
}

int crypto_register_akcipher(struct akcipher_alg *alg)
{
	if (!alg->sign)
		alg->sign = akcipher_default_op;
	if (!alg->verify)
		alg->verify = akcipher_default_op;
	if (!alg->encrypt)
		alg->encrypt = akcipher_default_op;
	if (!alg->decrypt)
		alg->decrypt = akcipher_default_op;
	if (!alg->set_priv_key)
		alg->set_priv_key = akcipher_default_set_key;
	akcipher_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_akcipher(struct akcipher_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int akcipher_register_instance(struct crypto_template *tmpl, struct akcipher_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	akcipher_prepare_alg(&inst->alg);
	return crypto_register_instance(tmpl, akcipher_crypto_instance(inst));
}

int crypto_akcipher_sync_prep(struct crypto_akcipher_sync_data *data)
{
	unsigned int reqsize = crypto_akcipher_reqsize(data->tfm);
	/* With a destination the operation runs in place; a verify carries the digest too. */
	unsigned int mlen = data->dst ? max(data->slen, data->dlen) : data->slen + data->dlen;
	if (!data->dst && mlen < data->slen)
		return -EOVERFLOW;

	unsigned int len = sizeof(struct akcipher_request) + reqsize;
	if (__builtin_add_overflow(len, mlen, &len))
		return -EOVERFLOW;

	auto *req = (struct akcipher_request *)kzalloc(len, GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	data->req = req;
	akcipher_request_set_tfm(req, data->tfm);

	u8 *buf = (u8 *)akcipher_request_ctx(req) + reqsize;
	memcpy(buf, data->src, data->slen);
	data->buf = buf;

	struct scatterlist *sg = &data->sg;
	sg_init_one(sg, buf, mlen);
	akcipher_request_set_crypt(req, sg, data->dst ? sg : nullptr, data->slen, data->dlen);

	crypto_init_wait(&data->cwait);
	akcipher_request_set_callback(req, CRT_REQ_MAY_SLEEP, crypto_req_done, &data->cwait);
	return 0;
}

int crypto_akcipher_sync_post(struct crypto_akcipher_sync_data *data, int err)
{
	err = crypto_wait_req(err, &data->cwait);
	if (data->dst)
		memcpy(data->dst, data->buf, data->dlen);
	data->dlen = data->req->dst_len;
	kfree_sensitive(data->req);
	return err;
}

int crypto_akcipher_sync_encrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen,
				 void *dst, unsigned int dlen)
{
	struct crypto_akcipher_sync_data data = sync_data(tfm, src, slen, dst, dlen);

	return crypto_akcipher_sync_prep(&data) ?:
		       crypto_akcipher_sync_post(&data, crypto_akcipher_encrypt(data.req));
}

int crypto_akcipher_sync_decrypt(struct crypto_akcipher *tfm, const void *src, unsigned int slen,
				 void *dst, unsigned int dlen)
{
	struct crypto_akcipher_sync_data data = sync_data(tfm, src, slen, dst, dlen);

	return crypto_akcipher_sync_prep(&data) ?:
		       crypto_akcipher_sync_post(&data, crypto_akcipher_decrypt(data.req)) ?:
		       (int)data.dlen;
}

int crypto_init_akcipher_ops_sig(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;

	if (!crypto_mod_get(calg))
		return -EAGAIN;
	auto *akcipher =
		(struct crypto_akcipher *)crypto_create_tfm_node(calg, &crypto_akcipher_type, -1);
	if (IS_ERR(akcipher)) {
		crypto_mod_put(calg);
		return PTR_ERR(akcipher);
	}
	*sig_child(tfm) = akcipher;
	tfm->exit = crypto_exit_akcipher_ops_sig;
	return 0;
}

struct crypto_sig *crypto_alloc_sig(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_sig *)crypto_alloc_tfm_node(alg_name, &crypto_sig_type, type, mask,
							   -1);
}

void crypto_free_sig(struct crypto_sig *tfm)
{
	if (IS_ERR_OR_NULL(tfm))
		return;
	crypto_destroy_tfm(tfm, crypto_sig_tfm(tfm));
}

int crypto_sig_maxsize(struct crypto_sig *tfm)
{
	return (int)crypto_akcipher_maxsize(*sig_child(crypto_sig_tfm(tfm)));
}

int crypto_sig_set_pubkey(struct crypto_sig *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_set_pub_key(*sig_child(crypto_sig_tfm(tfm)), key, keylen);
}

int crypto_sig_set_privkey(struct crypto_sig *tfm, const void *key, unsigned int keylen)
{
	return crypto_akcipher_set_priv_key(*sig_child(crypto_sig_tfm(tfm)), key, keylen);
}

int crypto_sig_sign(struct crypto_sig *tfm, const void *src, unsigned int slen, void *dst,
		    unsigned int dlen)
{
	struct crypto_akcipher_sync_data data =
		sync_data(*sig_child(crypto_sig_tfm(tfm)), src, slen, dst, dlen);

	return crypto_akcipher_sync_prep(&data) ?:
		       crypto_akcipher_sync_post(&data, crypto_akcipher_sign(data.req));
}

int crypto_sig_verify(struct crypto_sig *tfm, const void *src, unsigned int slen,
		      const void *digest, unsigned int dlen)
{
	struct crypto_akcipher_sync_data data =
		sync_data(*sig_child(crypto_sig_tfm(tfm)), src, slen, nullptr, dlen);

	int err = crypto_akcipher_sync_prep(&data);
	if (err)
		return err;
	memcpy(data.buf + slen, digest, dlen);
	return crypto_akcipher_sync_post(&data, crypto_akcipher_verify(data.req));
}

} // extern "C"
