/*
 * The synchronous compression kind ("scomp") and its bridge into the
 * asynchronous request interface: an acomp transform on an scomp
 * algorithm holds an inner scomp transform and runs each request through
 * the running CPU's scratch buffers, so fragmented sources and
 * destinations cost one copy and single-entry ones none.
 */

#include <kavro/crypto/internal/scompress.h>
#include <kavro/crypto/scatterwalk.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/percpu-defs.h>
#include <kavro/seq_file.h>
#include <kavro/spinlock.h>
#include <kavro/topology.h>
#include <kavro/vmalloc.h>

#include "internal.h"

namespace {

struct scomp_scratch {
	spinlock_t lock;
	void *src;
	void *dst;
};

DEFINE_PER_CPU(struct scomp_scratch, scomp_scratch);
unsigned int scomp_scratch_users;
DEFINE_MUTEX(scomp_lock);

void crypto_scomp_free_scratches(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct scomp_scratch *scratch = &per_cpu(scomp_scratch, cpu);
		vfree(scratch->src);
		vfree(scratch->dst);
		scratch->src = nullptr;
		scratch->dst = nullptr;
	}
}

/* Each CPU's buffers are mapped memory on its own node. */
int crypto_scomp_alloc_scratches(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct scomp_scratch *scratch = &per_cpu(scomp_scratch, cpu);
		spin_lock_init(&scratch->lock);
		scratch->src = vmalloc_node(SCOMP_SCRATCH_SIZE, cpu_to_node(cpu));
		if (!scratch->src)
			goto error;
		scratch->dst = vmalloc_node(SCOMP_SCRATCH_SIZE, cpu_to_node(cpu));
		if (!scratch->dst)
			goto error;
	}
	return 0;
error:
	crypto_scomp_free_scratches();
	return -ENOMEM;
}

int crypto_scomp_init_tfm(struct crypto_tfm *tfm)
{
	MutexGuard guard(&scomp_lock);
	if (!scomp_scratch_users++) {
		int ret = crypto_scomp_alloc_scratches();
		if (ret) {
			scomp_scratch_users--;
			return ret;
		}
	}
	return 0;
}

void crypto_scomp_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_puts(m, "type         : scomp\n");
}

void *sg_address(struct scatterlist *sg)
{
	return (u8 *)page_address(sg_page(sg)) + sg->offset;
}

int scomp_acomp_comp_decomp(struct acomp_req *req, int dir)
{
	struct crypto_acomp *tfm = crypto_acomp_reqtfm(req);
	auto **tfm_ctx = (struct crypto_scomp **)acomp_tfm_ctx(tfm);
	struct crypto_scomp *scomp = *tfm_ctx;
	void **ctx = (void **)acomp_request_ctx(req);
	struct scomp_alg *alg = crypto_scomp_alg(scomp);

	if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
		return -EINVAL;
	if (req->dst && !req->dlen)
		return -EINVAL;
	if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
		req->dlen = SCOMP_SCRATCH_SIZE;
	unsigned int dlen = req->dlen;

	struct scomp_scratch *scratch = raw_cpu_ptr(&scomp_scratch);
	SpinLockGuard<spinlock_t> guard(&scratch->lock);

	const u8 *src;
	if (sg_nents(req->src) == 1) {
		src = (const u8 *)sg_address(req->src);
	} else {
		scatterwalk_map_and_copy(scratch->src, req->src, 0, req->slen, 0);
		src = (const u8 *)scratch->src;
	}
	u8 *dst;
	if (req->dst && sg_nents(req->dst) == 1)
		dst = (u8 *)sg_address(req->dst);
	else
		dst = (u8 *)scratch->dst;

	int ret;
	if (dir)
		ret = alg->compress(scomp, src, req->slen, dst, &req->dlen, *ctx);
	else
		ret = alg->decompress(scomp, src, req->slen, dst, &req->dlen, *ctx);
	if (ret)
		return ret;

	if (!req->dst) {
		req->dst = sgl_alloc(req->dlen, GFP_ATOMIC, nullptr);
		if (!req->dst)
			return -ENOMEM;
	} else if (req->dlen > dlen) {
		return -ENOSPC;
	}
	if (dst == scratch->dst)
		scatterwalk_map_and_copy(scratch->dst, req->dst, 0, req->dlen, 1);
	return 0;
}

void scomp_prepare_alg(struct scomp_alg *alg)
{
	alg->base.cra_flags &= ~CRA_TYPE_MASK;
	alg->base.cra_type = &crypto_scomp_type;
	alg->base.cra_flags |= CRA_TYPE_SCOMPRESS;
}

} // namespace

extern "C" {

const struct crypto_type crypto_scomp_type = {
	.ctxsize = nullptr,
	.extsize = crypto_alg_extsize,
	.init_tfm = crypto_scomp_init_tfm,
	.show = crypto_scomp_show,
	.report = nullptr,
	.free = nullptr,
	.type = CRA_TYPE_SCOMPRESS,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = CRA_TYPE_MASK,
	.tfmsize = offsetof(struct crypto_scomp, base),
};

int scomp_acomp_compress(struct acomp_req *req)
{
	return scomp_acomp_comp_decomp(req, 1);
}

int scomp_acomp_decompress(struct acomp_req *req)
{
	return scomp_acomp_comp_decomp(req, 0);
}

void crypto_exit_scomp_ops_async(struct crypto_tfm *tfm)
{
	auto **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);
	crypto_destroy_tfm(*ctx, &(*ctx)->base);

	MutexGuard guard(&scomp_lock);
	if (!--scomp_scratch_users)
		crypto_scomp_free_scratches();
}

int crypto_init_scomp_ops_async(struct crypto_tfm *tfm)
{
	struct crypto_alg *calg = tfm->__crt_alg;
	struct crypto_acomp *crt = __crypto_acomp_tfm(tfm);
	auto **ctx = (struct crypto_scomp **)crypto_tfm_ctx(tfm);

	if (!crypto_mod_get(calg))
		return -EAGAIN;
	auto *scomp = (struct crypto_scomp *)crypto_create_tfm_node(calg, &crypto_scomp_type, -1);
	if (IS_ERR(scomp)) {
		crypto_mod_put(calg);
		return PTR_ERR(scomp);
	}
	*ctx = scomp;
	tfm->exit = crypto_exit_scomp_ops_async;
	crt->compress = scomp_acomp_compress;
	crt->decompress = scomp_acomp_decompress;
	crt->dst_free = sgl_free;
	crt->reqsize = sizeof(void *);
	return 0;
}

int crypto_acomp_scomp_alloc_ctx(struct acomp_req *req)
{
	struct crypto_acomp *acomp = crypto_acomp_reqtfm(req);
	auto **tfm_ctx = (struct crypto_scomp **)acomp_tfm_ctx(acomp);
	struct crypto_scomp *scomp = *tfm_ctx;
	void *ctx = crypto_scomp_alg(scomp)->alloc_ctx(scomp);
	if (IS_ERR(ctx))
		return PTR_ERR(ctx);
	*(void **)acomp_request_ctx(req) = ctx;
	return 0;
}

void crypto_acomp_scomp_free_ctx(struct acomp_req *req)
{
	struct crypto_acomp *acomp = crypto_acomp_reqtfm(req);
	auto **tfm_ctx = (struct crypto_scomp **)acomp_tfm_ctx(acomp);
	struct crypto_scomp *scomp = *tfm_ctx;
	void *ctx = *(void **)acomp_request_ctx(req);
	if (ctx)
		crypto_scomp_alg(scomp)->free_ctx(scomp, ctx);
}

int crypto_register_scomp(struct scomp_alg *alg)
{
	scomp_prepare_alg(alg);
	return crypto_register_alg(&alg->base);
}

void crypto_unregister_scomp(struct scomp_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_scomps(struct scomp_alg *algs, int count)
{
	return crypto_register_array<scomp_alg, crypto_register_scomp, crypto_unregister_scomp>(
		algs, count);
}

void crypto_unregister_scomps(struct scomp_alg *algs, int count)
{
	crypto_unregister_array<scomp_alg, crypto_unregister_scomp>(algs, count);
}

} // extern "C"
