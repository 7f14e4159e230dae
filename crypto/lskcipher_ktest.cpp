// In-kernel tests of linear ciphers on the booted kernel: "cbc(aes)" built
// on demand gives the published answer in place, and the "skcipher" kind
// of BPF crypto contexts was registered at start-up and serves it.
#include <kavro/bpf_crypto.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/ktest.h>
#include <kavro/string.h>

namespace {

/* NIST SP 800-38A F.2.1, CBC-AES128, the first two blocks. */
const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
		    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const u8 iv0[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 pt[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e,
		   0x11, 0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03,
		   0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
const u8 ct[32] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e,
		   0x9b, 0x12, 0xe9, 0x19, 0x7d, 0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72,
		   0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2};

} // namespace

KTEST_LATE(crypto, bpf_skcipher_kind_serves_linear_ciphers)
{
	const struct bpf_crypto_type *type = bpf_crypto_get_type("skcipher");
	KASSERT_TRUE(type, "no \"skcipher\" kind was registered at start-up");
	KEXPECT_TRUE(type->has_algo("cbc(aes)"));
	KEXPECT_TRUE(type->has_algo("ctr(aes)"), "a native skcipher is reported present");
	KEXPECT_FALSE(type->has_algo("cbc(nosuch)"));
	void *ctr = type->alloc_tfm("ctr(aes)");
	KEXPECT_TRUE(IS_ERR(ctr), "a native skcipher became a linear transform");

	void *tfm = type->alloc_tfm("cbc(aes)");
	KASSERT_FALSE(IS_ERR(tfm), "cbc(aes): %ld", PTR_ERR(tfm));
	KEXPECT_EQ(type->ivsize(tfm), 16u);
	KEXPECT_EQ(type->statesize(tfm), 0u);
	KEXPECT_EQ(type->setkey(tfm, key, sizeof(key)), 0);
	u8 buf[32], siv[16];
	memcpy(buf, pt, sizeof(buf));
	memcpy(siv, iv0, sizeof(siv));
	KEXPECT_EQ(type->encrypt(tfm, buf, buf, sizeof(buf), siv), 0);
	KEXPECT_EQ(memcmp(buf, ct, sizeof(ct)), 0, "cbc(aes) in place differs from SP 800-38A");
	KEXPECT_EQ(memcmp(siv, ct + 16, 16), 0, "the IV does not hold the last ciphertext block");
	memcpy(siv, iv0, sizeof(siv));
	KEXPECT_EQ(type->decrypt(tfm, buf, buf, sizeof(buf), siv), 0);
	KEXPECT_EQ(memcmp(buf, pt, sizeof(pt)), 0);
	KEXPECT_EQ(type->encrypt(tfm, buf, buf, 20, siv), -EINVAL, "a partial final block");
	type->free_tfm(tfm);
}
