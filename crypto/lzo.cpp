/*
 * "lzo" and "lzo-rle": the library's LZO1X-1 compressor and its
 * run-length variant, each as a legacy compress-type algorithm and as an
 * scomp algorithm; both formats decompress with the one LZO1X
 * decompressor.
 */

#include <kavro/crypto/internal/scompress.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/lzo.h>
#include <kavro/slab.h>

namespace {

using lzo_compress_fn = int (*)(const unsigned char *, size_t, unsigned char *, size_t *,
				void *);

/* The transform context of the compress-type form: the work area. */
struct lzo_ctx {
	void *lzo_comp_mem;
};

void *lzo_alloc_ctx(struct crypto_scomp *tfm)
{
	void *ctx = kvmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
	if (!ctx)
		return ERR_PTR(-ENOMEM);
	return ctx;
}

void lzo_free_ctx(struct crypto_scomp *tfm, void *ctx)
{
	kvfree(ctx);
}

int lzo_init(struct crypto_tfm *tfm)
{
	auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
	ctx->lzo_comp_mem = lzo_alloc_ctx(nullptr);
	if (IS_ERR(ctx->lzo_comp_mem))
		return -ENOMEM;
	return 0;
}

void lzo_exit(struct crypto_tfm *tfm)
{
	auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
	lzo_free_ctx(nullptr, ctx->lzo_comp_mem);
}

/* Any failure of the library, a too small destination included, is -EINVAL. */
template <lzo_compress_fn compress>
int __lzo_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	size_t tmp_len = *dlen;
	int err = compress(src, slen, dst, &tmp_len, ctx);
	if (err != LZO_E_OK)
		return -EINVAL;
	*dlen = tmp_len;
	return 0;
}

int __lzo_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	size_t tmp_len = *dlen;
	int err = lzo1x_decompress_safe(src, slen, dst, &tmp_len);
	if (err != LZO_E_OK)
		return -EINVAL;
	*dlen = tmp_len;
	return 0;
}

template <lzo_compress_fn compress>
int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
		 unsigned int *dlen)
{
	auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
	return __lzo_compress<compress>(src, slen, dst, dlen, ctx->lzo_comp_mem);
}

int lzo_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
		   unsigned int *dlen)
{
	return __lzo_decompress(src, slen, dst, dlen);
}

template <lzo_compress_fn compress>
int lzo_scompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
		  unsigned int *dlen, void *ctx)
{
	return __lzo_compress<compress>(src, slen, dst, dlen, ctx);
}

int lzo_sdecompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
		    unsigned int *dlen, void *ctx)
{
	return __lzo_decompress(src, slen, dst, dlen);
}

template <lzo_compress_fn compress>
constexpr struct crypto_alg make_comp_alg(const char *name, const char *driver)
{
	struct crypto_alg a = {};
	crypto_alg_set_names(a, name, driver);
	a.cra_flags = CRA_TYPE_COMPRESS;
	a.cra_ctxsize = sizeof(struct lzo_ctx);
	a.cra_init = lzo_init;
	a.cra_exit = lzo_exit;
	a.cra_u.compress.coa_compress = lzo_compress<compress>;
	a.cra_u.compress.coa_decompress = lzo_decompress;
	return a;
}

template <lzo_compress_fn compress>
constexpr struct scomp_alg make_scomp_alg(const char *name, const char *driver)
{
	struct scomp_alg a = {};
	a.alloc_ctx = lzo_alloc_ctx;
	a.free_ctx = lzo_free_ctx;
	a.compress = lzo_scompress<compress>;
	a.decompress = lzo_sdecompress;
	crypto_alg_set_names(a.base, name, driver);
	return a;
}

constinit struct crypto_alg lzo_alg = make_comp_alg<lzo1x_1_compress_safe>("lzo", "lzo-generic");
constinit struct scomp_alg lzo_scomp =
	make_scomp_alg<lzo1x_1_compress_safe>("lzo", "lzo-scomp");
constinit struct crypto_alg lzorle_alg =
	make_comp_alg<lzorle1x_1_compress_safe>("lzo-rle", "lzo-rle-generic");
constinit struct scomp_alg lzorle_scomp =
	make_scomp_alg<lzorle1x_1_compress_safe>("lzo-rle", "lzo-rle-scomp");

int register_pair(struct crypto_alg *alg, struct scomp_alg *scomp)
{
	int ret = crypto_register_alg(alg);
	if (ret)
		return ret;
	ret = crypto_register_scomp(scomp);
	if (ret)
		crypto_unregister_alg(alg);
	return ret;
}

} // namespace

extern "C" {

int lzo_mod_init(void)
{
	return register_pair(&lzo_alg, &lzo_scomp);
}
subsys_initcall(lzo_mod_init);

void lzo_mod_fini(void)
{
	crypto_unregister_alg(&lzo_alg);
	crypto_unregister_scomp(&lzo_scomp);
}

int lzorle_mod_init(void)
{
	return register_pair(&lzorle_alg, &lzorle_scomp);
}
subsys_initcall(lzorle_mod_init);

void lzorle_mod_fini(void)
{
	crypto_unregister_alg(&lzorle_alg);
	crypto_unregister_scomp(&lzorle_scomp);
}

} // extern "C"
