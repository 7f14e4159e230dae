/*
 * SHA3-224, SHA3-256, SHA3-384 and SHA3-512 (FIPS 202) as synchronous
 * hashes over the Keccak-f[1600] permutation.
 */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha3.h>
#include <kavro/crypto/utils.h>
#include <kavro/init.h>
#include <kavro/string.h>

namespace {

constexpr int KECCAK_ROUNDS = 24;

constexpr u64 keccakf_rndc[KECCAK_ROUNDS] = {
	0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL,
	0x8000000080008000ULL, 0x000000000000808bULL, 0x0000000080000001ULL,
	0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL,
	0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
	0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
	0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
	0x000000000000800aULL, 0x800000008000000aULL, 0x8000000080008081ULL,
	0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

/* ρ offsets and π destinations, walking the lanes from (1, 0). */
constexpr unsigned int keccakf_rotc[24] = { 1,	3,  6,	10, 15, 21, 28, 36, 45, 55, 2,	14,
					    27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44 };
constexpr unsigned int keccakf_piln[24] = { 10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
					    15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1 };

inline u64 rol64(u64 v, unsigned int n)
{
	return (v << n) | (v >> (64 - n));
}

inline u64 load_le64(const u8 *p)
{
	u64 v;
	memcpy(&v, p, sizeof(v));
	return v; /* the lanes are little-endian, as is this machine */
}

void keccakf(u64 st[25])
{
	for (int round = 0; round < KECCAK_ROUNDS; round++) {
		keccakf_round(st);
		st[0] ^= keccakf_rndc[round];
	}
}

void sha3_absorb(struct sha3_state *sctx, const u8 *block)
{
	for (unsigned int i = 0; i < sctx->rsizw; i++)
		sctx->st[i] ^= load_le64(block + 8 * i);
	keccakf(sctx->st);
}

} // namespace

extern "C" {

void keccakf_round(u64 st[25])
{
	u64 bc[5];

	/* θ */
	for (int i = 0; i < 5; i++)
		bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
	for (int i = 0; i < 5; i++) {
		u64 t = bc[(i + 4) % 5] ^ rol64(bc[(i + 1) % 5], 1);
		for (int j = 0; j < 25; j += 5)
			st[j + i] ^= t;
	}

	/* ρ and π */
	u64 t = st[1];
	for (int i = 0; i < 24; i++) {
		unsigned int j = keccakf_piln[i];
		u64 next = st[j];
		st[j] = rol64(t, keccakf_rotc[i]);
		t = next;
	}

	/* χ */
	for (int j = 0; j < 25; j += 5) {
		for (int i = 0; i < 5; i++)
			bc[i] = st[j + i];
		for (int i = 0; i < 5; i++)
			st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
	}
}

int crypto_sha3_init(struct shash_desc *desc)
{
	auto *sctx = (struct sha3_state *)shash_desc_ctx(desc);
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);

	memset(sctx, 0, sizeof(*sctx));
	sctx->rsiz = 200 - 2 * digest_size;
	sctx->rsizw = sctx->rsiz / 8;
	return 0;
}

int crypto_sha3_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = (struct sha3_state *)shash_desc_ctx(desc);
	unsigned int done = 0;

	if (sctx->partial + len > sctx->rsiz - 1) {
		if (sctx->partial) {
			done = sctx->rsiz - sctx->partial;
			memcpy(sctx->buf + sctx->partial, data, done);
			sha3_absorb(sctx, sctx->buf);
		}
		/* Whole blocks straight from the caller's buffer. */
		while (len - done >= sctx->rsiz) {
			sha3_absorb(sctx, data + done);
			done += sctx->rsiz;
		}
		sctx->partial = 0;
	}
	if (len > done)
		memcpy(sctx->buf + sctx->partial, data + done, len - done);
	sctx->partial += len - done;
	return 0;
}

int crypto_sha3_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = (struct sha3_state *)shash_desc_ctx(desc);
	unsigned int digest_size = crypto_shash_digestsize(desc->tfm);
	unsigned int lanes = digest_size / 8;

	sctx->buf[sctx->partial] = 0x06;
	memset(sctx->buf + sctx->partial + 1, 0, sctx->rsiz - sctx->partial - 1);
	sctx->buf[sctx->rsiz - 1] |= 0x80;
	sha3_absorb(sctx, sctx->buf);

	memcpy(out, sctx->st, lanes * 8);
	if (digest_size & 7)
		memcpy(out + lanes * 8, &sctx->st[lanes], 4);

	crypto_wipe(sctx, sizeof(*sctx));
	return 0;
}

static constexpr struct shash_alg sha3_alg(const char *name, const char *driver,
					   unsigned int digestsize)
{
	struct shash_alg a = {};
	a.init = crypto_sha3_init;
	a.update = crypto_sha3_update;
	a.final = crypto_sha3_final;
	a.descsize = sizeof(struct sha3_state);
	a.digestsize = digestsize;
	crypto_alg_set_names(a.base, name, driver);
	a.base.cra_priority = 0;
	a.base.cra_blocksize = 200 - 2 * digestsize;
	return a;
}

static constinit struct shash_alg algs[4] = {
	sha3_alg("sha3-224", "sha3-224-generic", SHA3_224_DIGEST_SIZE),
	sha3_alg("sha3-256", "sha3-256-generic", SHA3_256_DIGEST_SIZE),
	sha3_alg("sha3-384", "sha3-384-generic", SHA3_384_DIGEST_SIZE),
	sha3_alg("sha3-512", "sha3-512-generic", SHA3_512_DIGEST_SIZE),
};

int sha3_generic_mod_init(void)
{
	return crypto_register_shashes(algs, ARRAY_SIZE(algs));
}
subsys_initcall(sha3_generic_mod_init);

void sha3_generic_mod_fini(void)
{
	crypto_unregister_shashes(algs, ARRAY_SIZE(algs));
}

} // extern "C"
