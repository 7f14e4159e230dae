/*
 * RSA key parsing: the RSAPublicKey and two-prime RSAPrivateKey structures
 * of RFC 8017 (DER), read by the BER decoder over compiled grammars whose
 * actions collect the integers.
 */

#include <kavro/asn1_decoder.h>
#include <kavro/crypto/algapi.h>
#include <kavro/crypto/internal/rsa.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

namespace {

/* FIPS mode takes moduli of 2048 bits and more. */
constexpr size_t RSA_FIPS_MIN_MODULUS_BYTES = 256;

int rsa_get_n(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	const u8 *ptr = (const u8 *)value;

	if (!value || !vlen)
		return -EINVAL;
	if (fips_enabled) {
		size_t n_sz = vlen;
		while (n_sz && !*ptr) {
			ptr++;
			n_sz--;
		}
		if (n_sz < RSA_FIPS_MIN_MODULUS_BYTES) {
			pr_err("RSA: key size not allowed in FIPS mode\n");
			return -EINVAL;
		}
	}
	key->n = (const u8 *)value;
	key->n_sz = vlen;
	return 0;
}

/* An exponent needs the modulus first and is never longer than it. */
int rsa_get_exponent(struct rsa_key *key, const u8 **field, size_t *field_sz,
		     const void *value, size_t vlen)
{
	if (!value || !vlen || !key->n_sz || vlen > key->n_sz)
		return -EINVAL;
	*field = (const u8 *)value;
	*field_sz = vlen;
	return 0;
}

int rsa_get_e(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_exponent(key, &key->e, &key->e_sz, value, vlen);
}

int rsa_get_d(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_exponent(key, &key->d, &key->d_sz, value, vlen);
}

/* The CRT parts: present, and no longer than the modulus. */
int rsa_get_part(struct rsa_key *key, const u8 **field, size_t *field_sz, const void *value,
		 size_t vlen)
{
	if (!value || !vlen || vlen > key->n_sz)
		return -EINVAL;
	*field = (const u8 *)value;
	*field_sz = vlen;
	return 0;
}

int rsa_get_p(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(key, &key->p, &key->p_sz, value, vlen);
}

int rsa_get_q(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(key, &key->q, &key->q_sz, value, vlen);
}

int rsa_get_dp(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(key, &key->dp, &key->dp_sz, value, vlen);
}

int rsa_get_dq(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(key, &key->dq, &key->dq_sz, value, vlen);
}

int rsa_get_qinv(void *context, size_t hdrlen, unsigned char tag, const void *value, size_t vlen)
{
	auto *key = (struct rsa_key *)context;
	return rsa_get_part(key, &key->qinv, &key->qinv_sz, value, vlen);
}

/*
 * RSAPublicKey ::= SEQUENCE { modulus INTEGER ({ rsa_get_n }),
 *	publicExponent INTEGER ({ rsa_get_e }) }
 */
const asn1_action_t rsapubkey_actions[] = { rsa_get_n, rsa_get_e };
constexpr unsigned char rsapubkey_machine[] = {
	ASN1_OP_MATCH,	   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(0),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(1),
	ASN1_OP_END_SEQ,   ASN1_OP_COMPLETE,
};
const struct asn1_decoder rsapubkey_decoder = { rsapubkey_machine, sizeof(rsapubkey_machine),
						rsapubkey_actions };

/*
 * RSAPrivateKey ::= SEQUENCE { version INTEGER, modulus INTEGER ({ rsa_get_n }),
 *	publicExponent INTEGER ({ rsa_get_e }), privateExponent INTEGER ({ rsa_get_d }),
 *	prime1 INTEGER ({ rsa_get_p }), prime2 INTEGER ({ rsa_get_q }),
 *	exponent1 INTEGER ({ rsa_get_dp }), exponent2 INTEGER ({ rsa_get_dq }),
 *	coefficient INTEGER ({ rsa_get_qinv }) }
 */
const asn1_action_t rsaprivkey_actions[] = { rsa_get_n,	 rsa_get_e,  rsa_get_d,	 rsa_get_p,
					     rsa_get_q,	 rsa_get_dp, rsa_get_dq, rsa_get_qinv };
constexpr unsigned char rsaprivkey_machine[] = {
	ASN1_OP_MATCH,	   _tag(UNIV, CONS, SEQ),
	ASN1_OP_MATCH,	   _tag(UNIV, PRIM, INT),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(0),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(1),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(2),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(3),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(4),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(5),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(6),
	ASN1_OP_MATCH_ACT, _tag(UNIV, PRIM, INT), _action(7),
	ASN1_OP_END_SEQ,   ASN1_OP_COMPLETE,
};
const struct asn1_decoder rsaprivkey_decoder = { rsaprivkey_machine, sizeof(rsaprivkey_machine),
						 rsaprivkey_actions };

} // namespace

extern "C" {

int rsa_parse_pub_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return asn1_ber_decoder(&rsapubkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}

int rsa_parse_priv_key(struct rsa_key *rsa_key, const void *key, unsigned int key_len)
{
	return asn1_ber_decoder(&rsaprivkey_decoder, rsa_key, (const unsigned char *)key, key_len);
}

} // extern "C"
