/*
 * ECDSA signature verification over NIST P-192, P-256, P-384 and P-521 as
 * asymmetric ciphers that take an uncompressed public point and check a
 * DER-encoded (r, s) against a digest. Signing is not offered.
 */

#include <kavro/asn1_decoder.h>
#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/internal/ecc.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

namespace {

struct ecc_ctx {
	unsigned int curve_id;
	const struct ecc_curve *curve;
	bool pub_key_set;
	u64 x[ECC_MAX_DIGITS];
	u64 y[ECC_MAX_DIGITS];
	struct ecc_point pub_key;
};

struct ecdsa_signature_ctx {
	const struct ecc_curve *curve;
	u64 r[ECC_MAX_DIGITS];
	u64 s[ECC_MAX_DIGITS];
};

/* An INTEGER of the signature: at most the curve's bytes, plus a zero sign byte. */
int ecdsa_get_signature_rs(u64 *dest, const void *value, size_t vlen, unsigned int ndigits)
{
	size_t bufsize = ndigits * sizeof(u64);
	const u8 *d = (const u8 *)value;

	if (!value || !vlen || vlen > bufsize + 1)
		return -EINVAL;
	if (vlen > bufsize) {
		if (*d != 0)
			return -EINVAL;
		vlen--;
		d++;
	}
	ecc_digits_from_bytes(d, (unsigned int)vlen, dest, ndigits);
	return 0;
}

int ecdsa_get_signature_r(void *context, size_t hdrlen, unsigned char tag, const void *value,
			  size_t vlen)
{
	auto *sig = (struct ecdsa_signature_ctx *)context;
	return ecdsa_get_signature_rs(sig->r, value, vlen, sig->curve->g.ndigits);
}

int ecdsa_get_signature_s(void *context, size_t hdrlen, unsigned char tag, const void *value,
			  size_t vlen)
{
	auto *sig = (struct ecdsa_signature_ctx *)context;
	return ecdsa_get_signature_rs(sig->s, value, vlen, sig->curve->g.ndigits);
}

/* ECDSA-Sig-Value ::= SEQUENCE { r INTEGER ({ ecdsa_get_signature_r }), s INTEGER (...) } */
const asn1_action_t ecdsasignature_actions[] = { ecdsa_get_signature_r, ecdsa_get_signature_s };
constexpr unsigned char ecdsasignature_machine[] = {
	ASN1_OP_MATCH,	   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(0),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(1),
	ASN1_OP_END_SEQ,   ASN1_OP_COMPLETE,
};
const struct asn1_decoder ecdsasignature_decoder = { ecdsasignature_machine,
						     sizeof(ecdsasignature_machine),
						     ecdsasignature_actions };

int _ecdsa_verify(struct ecc_ctx *ctx, const u64 *hash, const u64 *r, const u64 *s)
{
	const struct ecc_curve *curve = ctx->curve;
	const unsigned int ndigits = curve->g.ndigits;
	u64 s1[ECC_MAX_DIGITS], u1[ECC_MAX_DIGITS], u2[ECC_MAX_DIGITS];
	u64 x1[ECC_MAX_DIGITS], y1[ECC_MAX_DIGITS];
	struct ecc_point res = { x1, y1, (u8)ndigits };

	if (vli_is_zero(r, ndigits) || vli_cmp(r, curve->n, ndigits) >= 0 ||
	    vli_is_zero(s, ndigits) || vli_cmp(s, curve->n, ndigits) >= 0)
		return -EBADMSG;

	/* w = s^-1, u1 = e w, u2 = r w (mod n); (x1, y1) = u1 G + u2 Q */
	vli_mod_inv(s1, s, curve->n, ndigits);
	vli_mod_mult_slow(u1, hash, s1, curve->n, ndigits);
	vli_mod_mult_slow(u2, r, s1, curve->n, ndigits);
	ecc_point_mult_shamir(&res, u1, &curve->g, u2, &ctx->pub_key, curve);

	if (vli_cmp(res.x, curve->n, ndigits) == 1)
		vli_sub(res.x, res.x, curve->n, ndigits);
	if (!vli_cmp(res.x, r, ndigits))
		return 0;
	return -EKEYREJECTED;
}

int ecdsa_verify(struct akcipher_request *req)
{
	struct crypto_akcipher *tfm = crypto_akcipher_reqtfm(req);
	auto *ctx = (struct ecc_ctx *)akcipher_tfm_ctx(tfm);
	struct ecdsa_signature_ctx sig_ctx = {};
	u64 hash[ECC_MAX_DIGITS];

	if (!ctx->pub_key_set)
		return -EINVAL;
	sig_ctx.curve = ctx->curve;
	const unsigned int ndigits = ctx->curve->g.ndigits;
	size_t total = (size_t)req->src_len + req->dst_len;
	u8 *buffer = (u8 *)kmalloc(total, GFP_KERNEL);
	if (!buffer)
		return -ENOMEM;
	sg_pcopy_to_buffer(req->src, sg_nents_for_len(req->src, total), buffer, total, 0);

	int ret = asn1_ber_decoder(&ecdsasignature_decoder, &sig_ctx, buffer, req->src_len);
	if (ret >= 0) {
		unsigned int bufsize = min(req->dst_len, ndigits * (unsigned int)sizeof(u64));
		ecc_digits_from_bytes(buffer + req->src_len, bufsize, hash, ndigits);
		ret = _ecdsa_verify(ctx, hash, sig_ctx.r, sig_ctx.s);
	}
	kfree(buffer);
	return ret;
}

int ecdsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	auto *ctx = (struct ecc_ctx *)akcipher_tfm_ctx(tfm);
	const u8 *d = (const u8 *)key;

	ctx->pub_key_set = false;
	ctx->curve = ecc_get_curve(ctx->curve_id);
	if (!ctx->curve)
		return -EINVAL;
	const unsigned int ndigits = ctx->curve->g.ndigits;
	ctx->pub_key = { ctx->x, ctx->y, (u8)ndigits };

	/* The uncompressed SEC 1 form: 0x04, X, Y. */
	if (keylen < 1 || !(keylen & 1) || d[0] != 4)
		return -EINVAL;
	unsigned int digitlen = (keylen - 1) / 2;
	if ((digitlen + 7) / 8 != ndigits)
		return -EINVAL;
	ecc_digits_from_bytes(d + 1, digitlen, ctx->pub_key.x, ndigits);
	ecc_digits_from_bytes(d + 1 + digitlen, digitlen, ctx->pub_key.y, ndigits);
	int ret = ecc_is_pubkey_valid_full(ctx->curve, &ctx->pub_key);
	ctx->pub_key_set = ret == 0;
	return ret;
}

void ecdsa_exit_tfm(struct crypto_akcipher *tfm)
{
	auto *ctx = (struct ecc_ctx *)akcipher_tfm_ctx(tfm);
	ctx->pub_key_set = false;
}

unsigned int ecdsa_max_size(struct crypto_akcipher *tfm)
{
	auto *ctx = (struct ecc_ctx *)akcipher_tfm_ctx(tfm);
	return (ctx->curve->nbits + 7) / 8;
}

int ecdsa_init_curve(struct crypto_akcipher *tfm, unsigned int curve_id)
{
	auto *ctx = (struct ecc_ctx *)akcipher_tfm_ctx(tfm);
	ctx->curve_id = curve_id;
	ctx->curve = ecc_get_curve(curve_id);
	return ctx->curve ? 0 : -EINVAL;
}

template <unsigned int curve_id> int ecdsa_nist_init_tfm(struct crypto_akcipher *tfm)
{
	return ecdsa_init_curve(tfm, curve_id);
}

template <unsigned int curve_id>
constexpr struct akcipher_alg make_ecdsa_alg(const char *name, const char *driver)
{
	struct akcipher_alg a = {};
	a.verify = ecdsa_verify;
	a.set_pub_key = ecdsa_set_pub_key;
	a.max_size = ecdsa_max_size;
	a.init = ecdsa_nist_init_tfm<curve_id>;
	a.exit = ecdsa_exit_tfm;
	crypto_alg_set_names(a.base, name, driver);
	a.base.cra_priority = 100;
	a.base.cra_ctxsize = sizeof(struct ecc_ctx);
	return a;
}

constinit struct akcipher_alg ecdsa_nist_p192 =
	make_ecdsa_alg<ECC_CURVE_NIST_P192>("ecdsa-nist-p192", "ecdsa-nist-p192-generic");
constinit struct akcipher_alg ecdsa_nist_p256 =
	make_ecdsa_alg<ECC_CURVE_NIST_P256>("ecdsa-nist-p256", "ecdsa-nist-p256-generic");
constinit struct akcipher_alg ecdsa_nist_p384 =
	make_ecdsa_alg<ECC_CURVE_NIST_P384>("ecdsa-nist-p384", "ecdsa-nist-p384-generic");
constinit struct akcipher_alg ecdsa_nist_p521 =
	make_ecdsa_alg<ECC_CURVE_NIST_P521>("ecdsa-nist-p521", "ecdsa-nist-p521-generic");

bool ecdsa_nist_p192_registered;

} // namespace

extern "C" {

int ecdsa_init(void)
{
	/* P-192 is refused in FIPS mode; the others still register. */
	ecdsa_nist_p192_registered = crypto_register_akcipher(&ecdsa_nist_p192) == 0;
	int ret = crypto_register_akcipher(&ecdsa_nist_p256);
	if (ret)
		goto p256_error;
	ret = crypto_register_akcipher(&ecdsa_nist_p384);
	if (ret)
		goto p384_error;
	ret = crypto_register_akcipher(&ecdsa_nist_p521);
	if (ret)
		goto p521_error;
	return 0;

p521_error:
	crypto_unregister_akcipher(&ecdsa_nist_p384);
p384_error:
	crypto_unregister_akcipher(&ecdsa_nist_p256);
p256_error:
	if (ecdsa_nist_p192_registered)
		crypto_unregister_akcipher(&ecdsa_nist_p192);
	return ret;
}
subsys_initcall(ecdsa_init);

void ecdsa_exit(void)
{
	if (ecdsa_nist_p192_registered)
		crypto_unregister_akcipher(&ecdsa_nist_p192);
	crypto_unregister_akcipher(&ecdsa_nist_p256);
	crypto_unregister_akcipher(&ecdsa_nist_p384);
	crypto_unregister_akcipher(&ecdsa_nist_p521);
}

} // extern "C"
