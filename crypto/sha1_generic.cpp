/* SHA-1 (FIPS 180-4) as a synchronous hash, on the library block function. */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha1.h>
#include <kavro/crypto/sha1_base.h>
#include <kavro/init.h>
#include <kavro/string.h>

extern "C" {

const u8 sha1_zero_message_hash[SHA1_DIGEST_SIZE] = {
	0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
	0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09,
};

void sha1_generic_block_fn(struct sha1_state *sst, const u8 *src, int blocks)
{
	u32 temp[SHA1_WORKSPACE_WORDS] = {};

	while (blocks--) {
		sha1_transform(sst->state, (const char *)src, temp);
		src += SHA1_BLOCK_SIZE;
	}
	crypto_wipe(temp, sizeof(temp));
}

static int sha1_base_init(struct shash_desc *desc)
{
	auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	sha1_init(sctx->state);
	sctx->count = 0;
	return 0;
}

int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;

	sctx->count += len;
	if (partial + len < SHA1_BLOCK_SIZE) {
		memcpy(sctx->buffer + partial, data, len);
		return 0;
	}
	if (partial) {
		unsigned int p = SHA1_BLOCK_SIZE - partial;
		memcpy(sctx->buffer + partial, data, p);
		data += p;
		len -= p;
		sha1_generic_block_fn(sctx, sctx->buffer, 1);
	}
	int blocks = len / SHA1_BLOCK_SIZE;
	len %= SHA1_BLOCK_SIZE;
	if (blocks) {
		sha1_generic_block_fn(sctx, data, blocks);
		data += blocks * SHA1_BLOCK_SIZE;
	}
	memcpy(sctx->buffer, data, len);
	return 0;
}

static int sha1_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = (struct sha1_state *)shash_desc_ctx(desc);
	const unsigned int bit_offset = SHA1_BLOCK_SIZE - sizeof(u64);
	unsigned int partial = sctx->count % SHA1_BLOCK_SIZE;

	sctx->buffer[partial++] = 0x80;
	if (partial > bit_offset) {
		memset(sctx->buffer + partial, 0, SHA1_BLOCK_SIZE - partial);
		partial = 0;
		sha1_generic_block_fn(sctx, sctx->buffer, 1);
	}
	memset(sctx->buffer + partial, 0, bit_offset - partial);
	u64 bits = sctx->count << 3;
	for (int i = 0; i < 8; i++)
		sctx->buffer[bit_offset + i] = (u8)(bits >> (56 - 8 * i));
	sha1_generic_block_fn(sctx, sctx->buffer, 1);

	for (int i = 0; i < SHA1_DIGEST_SIZE / 4; i++) {
		u32 w = sctx->state[i];
		out[4 * i] = (u8)(w >> 24);
		out[4 * i + 1] = (u8)(w >> 16);
		out[4 * i + 2] = (u8)(w >> 8);
		out[4 * i + 3] = (u8)w;
	}
	crypto_wipe(sctx, sizeof(*sctx));
	return 0;
}

int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	crypto_sha1_update(desc, data, len);
	return sha1_final(desc, out);
}

static constinit struct shash_alg sha1_alg = [] {
	struct shash_alg a = {};
	a.init = sha1_base_init;
	a.update = crypto_sha1_update;
	a.final = sha1_final;
	a.finup = crypto_sha1_finup;
	a.descsize = sizeof(struct sha1_state);
	a.digestsize = SHA1_DIGEST_SIZE;
	crypto_alg_set_names(a.base, "sha1", "sha1-generic");
	a.base.cra_priority = 100;
	a.base.cra_blocksize = SHA1_BLOCK_SIZE;
	return a;
}();

int sha1_generic_mod_init(void)
{
	return crypto_register_shash(&sha1_alg);
}
subsys_initcall(sha1_generic_mod_init);

void sha1_generic_mod_fini(void)
{
	crypto_unregister_shash(&sha1_alg);
}

} // extern "C"
