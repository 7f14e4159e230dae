/*
 * The raw RSA primitives of RFC 8017 as the asymmetric cipher "rsa": RSAEP
 * as encrypt and RSADP by the Chinese remainder theorem as decrypt, on
 * keys parsed from RSAPublicKey and RSAPrivateKey. Padding is the
 * pkcs1pad template's, registered together with it.
 */

#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/internal/rsa.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mpi.h>
#include <kavro/string.h>

namespace {

struct rsa_mpi_key {
	MPI n;
	MPI e;
	MPI d;
	MPI p;
	MPI q;
	MPI dp;
	MPI dq;
	MPI qinv;
};

struct rsa_mpi_key *rsa_get_key(struct crypto_akcipher *tfm)
{
	return (struct rsa_mpi_key *)akcipher_tfm_ctx(tfm);
}

void rsa_free_mpi_key(struct rsa_mpi_key *key)
{
	MPI *parts[] = { &key->d, &key->e, &key->n, &key->p, &key->q, &key->dp, &key->dq,
			 &key->qinv };
	for (MPI *m : parts) {
		mpi_free(*m);
		*m = nullptr;
	}
}

/* SP 800-56B: 1 < x < n - 1 for a message or cipher representative. */
int rsa_check_payload(MPI x, MPI n)
{
	if (mpi_cmp_ui(x, 1) <= 0)
		return -EINVAL;
	MPI n1 = mpi_alloc(0);
	if (!n1)
		return -ENOMEM;
	if (mpi_sub_ui(n1, n, 1) || mpi_cmp(x, n1) >= 0) {
		mpi_free(n1);
		return -EINVAL;
	}
	mpi_free(n1);
	return 0;
}

/* SP 800-56B: an odd public exponent with 2^16 < e < 2^256. */
int rsa_check_exponent_fips(MPI e)
{
	if (!mpi_test_bit(e, 0))
		return -EINVAL;
	MPI e_max = mpi_alloc(0);
	if (!e_max)
		return -ENOMEM;
	int ret = 0;
	if (mpi_set_bit(e_max, 256)) {
		ret = -ENOMEM;
	} else if (mpi_cmp_ui(e, 65536) <= 0 || mpi_cmp(e, e_max) >= 0) {
		ret = -EINVAL;
	}
	mpi_free(e_max);
	return ret;
}

/* The size as limbs count it: a 2047-bit modulus is a 2048-bit key. */
unsigned int rsa_key_bits(MPI n)
{
	return (unsigned int)n->nlimbs * 64;
}

int rsa_check_key_length(unsigned int len)
{
	switch (len) {
	case 512:
	case 1024:
	case 1536:
		if (fips_enabled)
			return -EINVAL;
		return 0;
	case 2048:
	case 3072:
	case 4096:
		return 0;
	}
	return -EINVAL;
}

/* Length, then in FIPS mode the public exponent of the sizes FIPS allows. */
int rsa_check_key(struct rsa_mpi_key *mpi_key)
{
	unsigned int bits = rsa_key_bits(mpi_key->n);
	if (rsa_check_key_length(bits))
		return -EINVAL;
	if (fips_enabled)
		return rsa_check_exponent_fips(mpi_key->e);
	return 0;
}

bool rsa_read(MPI *out, const u8 *raw, size_t len)
{
	*out = mpi_read_raw_data(raw, len);
	return *out != nullptr;
}

/* After the conversions: a failed one, or a key that fails its checks, leaves no key. */
int rsa_finish_key(struct rsa_mpi_key *mpi_key, bool converted)
{
	int ret = converted ? rsa_check_key(mpi_key) : -ENOMEM;
	if (ret)
		rsa_free_mpi_key(mpi_key);
	return ret;
}

int rsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	struct rsa_mpi_key *mpi_key = rsa_get_key(tfm);
	struct rsa_key raw_key = {};

	rsa_free_mpi_key(mpi_key);
	int ret = rsa_parse_pub_key(&raw_key, key, keylen);
	if (ret)
		return ret;
	return rsa_finish_key(mpi_key, rsa_read(&mpi_key->e, raw_key.e, raw_key.e_sz) &&
					       rsa_read(&mpi_key->n, raw_key.n, raw_key.n_sz));
}

int rsa_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	struct rsa_mpi_key *mpi_key = rsa_get_key(tfm);
	struct rsa_key raw_key = {};

	rsa_free_mpi_key(mpi_key);
	int ret = rsa_parse_priv_key(&raw_key, key, keylen);
	if (ret)
		return ret;
	return rsa_finish_key(mpi_key, rsa_read(&mpi_key->d, raw_key.d, raw_key.d_sz) &&
					       rsa_read(&mpi_key->e, raw_key.e, raw_key.e_sz) &&
					       rsa_read(&mpi_key->n, raw_key.n, raw_key.n_sz) &&
					       rsa_read(&mpi_key->p, raw_key.p, raw_key.p_sz) &&
					       rsa_read(&mpi_key->q, raw_key.q, raw_key.q_sz) &&
					       rsa_read(&mpi_key->dp, raw_key.dp, raw_key.dp_sz) &&
					       rsa_read(&mpi_key->dq, raw_key.dq, raw_key.dq_sz) &&
					       rsa_read(&mpi_key->qinv, raw_key.qinv, raw_key.qinv_sz));
}

/* Writes the result right-aligned over dst_len bytes of the destination. */
int rsa_write_result(MPI r, struct akcipher_request *req)
{
	int sign;
	int ret = mpi_write_to_sgl(r, req->dst, req->dst_len, &sign);
	if (!ret && sign < 0)
		return -EBADMSG;
	return ret;
}

int rsa_enc(struct akcipher_request *req)
{
	const struct rsa_mpi_key *pkey = rsa_get_key(crypto_akcipher_reqtfm(req));
	MPI m = nullptr;
	int ret;

	MPI c = mpi_alloc(0);
	if (!c)
		return -ENOMEM;
	if (!pkey->n || !pkey->e) {
		ret = -EINVAL;
		goto err_free_c;
	}
	ret = -ENOMEM;
	m = mpi_read_raw_from_sgl(req->src, req->src_len);
	if (!m)
		goto err_free_c;
	ret = rsa_check_payload(m, pkey->n);
	if (ret)
		goto err_free_m;
	/* RSAEP: c = m^e mod n */
	ret = mpi_powm(c, m, pkey->e, pkey->n);
	if (ret)
		goto err_free_m;
	ret = rsa_write_result(c, req);
err_free_m:
	mpi_free(m);
err_free_c:
	mpi_free(c);
	return ret;
}

/* RSADP by the CRT: m1 = c^dp mod p, m2 = c^dq mod q, h = (m1 - m2) qinv mod p, m = m2 + q h. */
int rsa_dec(struct akcipher_request *req)
{
	const struct rsa_mpi_key *pkey = rsa_get_key(crypto_akcipher_reqtfm(req));
	MPI c = nullptr, m2 = nullptr, m_or_m1_or_h = nullptr;
	int ret;

	MPI m = mpi_alloc(0);
	if (!m)
		return -ENOMEM;
	if (!pkey->n || !pkey->d || !pkey->p || !pkey->q || !pkey->dp || !pkey->dq ||
	    !pkey->qinv) {
		ret = -EINVAL;
		goto err_free_m;
	}
	ret = -ENOMEM;
	c = mpi_read_raw_from_sgl(req->src, req->src_len);
	if (!c)
		goto err_free_m;
	ret = rsa_check_payload(c, pkey->n);
	if (ret)
		goto err_free_c;

	ret = -ENOMEM;
	m2 = mpi_alloc(0);
	m_or_m1_or_h = mpi_alloc(0);
	if (!m2 || !m_or_m1_or_h)
		goto err_free_tmp;

	ret = mpi_powm(m_or_m1_or_h, c, pkey->dp, pkey->p) ?:
		      mpi_powm(m2, c, pkey->dq, pkey->q) ?:
		      /* a non-negative difference modulo p keeps every step non-negative */
		      mpi_subm(m_or_m1_or_h, m_or_m1_or_h, m2, pkey->p) ?:
		      mpi_mulm(m_or_m1_or_h, m_or_m1_or_h, pkey->qinv, pkey->p) ?:
		      mpi_mul(m, pkey->q, m_or_m1_or_h) ?: mpi_addm(m, m, m2, pkey->n);
	if (ret)
		goto err_free_tmp;
	ret = rsa_write_result(m, req);

err_free_tmp:
	mpi_free(m2);
	mpi_free(m_or_m1_or_h);
err_free_c:
	mpi_free(c);
err_free_m:
	mpi_free(m);
	return ret;
}

unsigned int rsa_max_size(struct crypto_akcipher *tfm)
{
	struct rsa_mpi_key *pkey = rsa_get_key(tfm);
	/* Without a key there is no size rather than a crash. */
	return pkey->n ? (unsigned int)pkey->n->nlimbs * 8 : 0;
}

void rsa_exit_tfm(struct crypto_akcipher *tfm)
{
	rsa_free_mpi_key(rsa_get_key(tfm));
}

constexpr struct akcipher_alg make_rsa()
{
	struct akcipher_alg a = {};
	a.encrypt = rsa_enc;
	a.decrypt = rsa_dec;
	a.set_pub_key = rsa_set_pub_key;
	a.set_priv_key = rsa_set_priv_key;
	a.max_size = rsa_max_size;
	a.exit = rsa_exit_tfm;
	crypto_alg_set_names(a.base, "rsa", "rsa-generic");
	a.base.cra_priority = 100;
	a.base.cra_ctxsize = sizeof(struct rsa_mpi_key);
	return a;
}

constinit struct akcipher_alg rsa = make_rsa();

} // namespace

extern "C" {

int rsa_init(void)
{
	int err = crypto_register_akcipher(&rsa);
	if (err)
		return err;
	err = crypto_register_template(&rsa_pkcs1pad_tmpl);
	if (err) {
		crypto_unregister_akcipher(&rsa);
		return err;
	}
	return 0;
}
subsys_initcall(rsa_init);

void rsa_exit(void)
{
	crypto_unregister_template(&rsa_pkcs1pad_tmpl);
	crypto_unregister_akcipher(&rsa);
}

} // extern "C"
