/*
 * The symmetric key cipher type and its walk: the engine that cuts a
 * request's scatterlists into virtually contiguous steps for an algorithm,
 * bouncing blocks that straddle entries and data the algorithm cannot take
 * at its address, and writes the results back.
 */

#include <kavro/bug.h>
#include <kavro/crypto/aead.h>
#include <kavro/crypto/internal/cipher.h>
#include <kavro/gfp.h>
#include <kavro/hardirq.h>
#include <kavro/mm.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/seq_file.h>
#include <kavro/crypto/utils.h>
#include <kavro/errno.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

extern "C" {
void cond_resched(void);

/* A linear algorithm is served through its own type: the request adapter. */
static bool crypto_skcipher_is_linear(struct crypto_skcipher *tfm)
{
	return tfm->base.__crt_alg->cra_type != &crypto_skcipher_type;
}

static int skcipher_noexport(struct skcipher_request *req, void *out)
{
	return 0;
}

static int skcipher_noimport(struct skcipher_request *req, const void *in)
{
	return 0;
}

static void skcipher_set_needkey(struct crypto_skcipher *tfm)
{
	if (crypto_skcipher_alg_common(tfm)->max_keysize)
		tfm->base.crt_flags |= CRT_NEED_KEY;
}

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_skcipher_alignmask(tfm);
	int err;

	if (crypto_skcipher_is_linear(tfm)) {
		auto *inner = *(struct crypto_lskcipher **)crypto_skcipher_ctx(tfm);
		inner->base.crt_flags &= ~CRT_REQ_MASK;
		inner->base.crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
		err = crypto_lskcipher_setkey(inner, key, keylen);
	} else {
		struct skcipher_alg *cipher = crypto_skcipher_alg(tfm);
		if (keylen < cipher->min_keysize || keylen > cipher->max_keysize)
			return -EINVAL;
		if ((unsigned long)key & alignmask)
			err = crypto_setkey_unaligned(tfm, key, keylen, alignmask, cipher->setkey);
		else
			err = cipher->setkey(tfm, key, keylen);
	}
	if (unlikely(err)) {
		skcipher_set_needkey(tfm);
		return err;
	}
	tfm->base.crt_flags &= ~CRT_NEED_KEY;
	return 0;
}

int crypto_skcipher_encrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (tfm->base.crt_flags & CRT_NEED_KEY)
		return -ENOKEY;
	if (crypto_skcipher_is_linear(tfm))
		return crypto_lskcipher_encrypt_sg(req);
	return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (tfm->base.crt_flags & CRT_NEED_KEY)
		return -ENOKEY;
	if (crypto_skcipher_is_linear(tfm))
		return crypto_lskcipher_decrypt_sg(req);
	return crypto_skcipher_alg(tfm)->decrypt(req);
}

/* A linear algorithm's state follows the aligned IV in the request context. */
static u8 *skcipher_linear_state(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	return crypto_lskcipher_req_iv(req) + crypto_skcipher_ivsize(tfm);
}

int crypto_skcipher_export(struct skcipher_request *req, void *out)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (crypto_skcipher_is_linear(tfm)) {
		memcpy(out, skcipher_linear_state(req), crypto_skcipher_alg_common(tfm)->statesize);
		return 0;
	}
	return crypto_skcipher_alg(tfm)->export_(req, out);
}

int crypto_skcipher_import(struct skcipher_request *req, const void *in)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	if (crypto_skcipher_is_linear(tfm)) {
		memcpy(skcipher_linear_state(req), in, crypto_skcipher_alg_common(tfm)->statesize);
		return 0;
	}
	return crypto_skcipher_alg(tfm)->import(req, in);
}

static void crypto_skcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	crypto_skcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_skcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	struct skcipher_alg *alg = crypto_skcipher_alg(skcipher);

	skcipher_set_needkey(skcipher);
	if (crypto_skcipher_is_linear(skcipher)) {
		/* Room for the IV at the algorithm's alignment and the state after it. */
		struct skcipher_alg_common *co = crypto_skcipher_alg_common(skcipher);
		crypto_skcipher_set_reqsize(skcipher, (tfm->__crt_alg->cra_alignmask & ~7U) +
							      co->ivsize + co->statesize);
		return crypto_init_lskcipher_ops_sg(tfm);
	}
	if (alg->exit)
		skcipher->base.exit = crypto_skcipher_exit_tfm;
	if (alg->init)
		return alg->init(skcipher);
	return 0;
}

static void crypto_skcipher_free_instance(struct crypto_instance *inst)
{
	auto *skcipher = container_of(inst, struct skcipher_instance, s.base);
	skcipher->free(skcipher);
}

/* Linear algorithms show through their own type; this one lists native ones. */
static void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = container_of(alg, struct skcipher_alg, base);
	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", (alg->cra_flags & CRA_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
	seq_printf(m, "walksize     : %u\n", skcipher->walksize);
	seq_printf(m, "statesize    : %u\n", skcipher->statesize);
}

/* A linear algorithm's context here is the reference to its inner transform. */
static unsigned int crypto_skcipher_extsize(struct crypto_alg *alg)
{
	if (alg->cra_type != &crypto_skcipher_type)
		return sizeof(struct crypto_lskcipher *);
	return crypto_alg_extsize(alg);
}

const struct crypto_type crypto_skcipher_type = {
	.ctxsize = nullptr,
	.extsize = crypto_skcipher_extsize,
	.init_tfm = crypto_skcipher_init_tfm,
	.show = crypto_skcipher_show,
	.report = nullptr,
	.free = crypto_skcipher_free_instance,
	.type = CRA_TYPE_SKCIPHER,
	.maskclear = ~(u32)CRA_TYPE_MASK,
	.maskset = 0xe,
	.tfmsize = offsetof(struct crypto_skcipher, base),
};

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_skcipher *)crypto_alloc_tfm_node(alg_name, &crypto_skcipher_type,
								type, mask, -1);
}

struct crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask)
{
	type &= ~(CRA_ASYNC | CRA_OPTIONAL_KEY);
	mask |= CRA_ASYNC | CRA_OPTIONAL_KEY;
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(alg_name, type, mask);
	if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE)) {
		crypto_free_skcipher(tfm);
		return (struct crypto_sync_skcipher *)ERR_PTR(-EINVAL);
	}
	return (struct crypto_sync_skcipher *)tfm;
}

void crypto_free_skcipher(struct crypto_skcipher *tfm)
{
	if (!IS_ERR_OR_NULL(tfm))
		crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}

int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_skcipher_type, type, mask);
}

int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, struct crypto_instance *inst,
			 const char *name, u32 type, u32 mask)
{
	spawn->base.frontend = &crypto_skcipher_type;
	return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

struct skcipher_request *skcipher_request_alloc_noprof(struct crypto_skcipher *tfm, gfp_t gfp)
{
	auto *req = (struct skcipher_request *)kmalloc(
		sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm), gfp);
	if (likely(req))
		skcipher_request_set_tfm(req, tfm);
	return req;
}

void skcipher_request_free(struct skcipher_request *req)
{
	if (req)
		kfree_sensitive(req);
}

int skcipher_prepare_alg_common(struct skcipher_alg_common *alg)
{
	if (alg->ivsize > SKCIPHER_MAX_IVSIZE || alg->chunksize > SKCIPHER_MAX_IVSIZE ||
	    alg->statesize > 2048 || alg->ivsize + alg->statesize > 2048)
		return -EINVAL;
	if (!alg->chunksize)
		alg->chunksize = alg->base.cra_blocksize;
	alg->base.cra_flags &= ~CRA_TYPE_MASK;
	return 0;
}

static int skcipher_prepare_alg(struct skcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	int err = skcipher_prepare_alg_common(&alg->co);
	if (err)
		return err;
	if (alg->walksize > SKCIPHER_MAX_IVSIZE)
		return -EINVAL;
	if (!alg->walksize)
		alg->walksize = alg->chunksize;
	if (!alg->statesize) {
		alg->import = skcipher_noimport;
		alg->export_ = skcipher_noexport;
	} else if (!(alg->import && alg->export_)) {
		return -EINVAL;
	}
	base->cra_type = &crypto_skcipher_type;
	base->cra_flags |= CRA_TYPE_SKCIPHER;
	return 0;
}

int crypto_register_skcipher(struct skcipher_alg *alg)
{
	return skcipher_prepare_alg(alg) ?: crypto_register_alg(&alg->base);
}

void crypto_unregister_skcipher(struct skcipher_alg *alg)
{
	crypto_unregister_alg(&alg->base);
}

int crypto_register_skciphers(struct skcipher_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_skcipher(&algs[i]);
		if (ret) {
			while (--i >= 0)
				crypto_unregister_skcipher(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_skcipher(&algs[i]);
}

int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	return skcipher_prepare_alg(&inst->alg) ?:
		       crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

/* ---- simple instances over one single-block cipher ---- */

struct skcipher_ctx_simple {
	struct crypto_cipher *cipher;
};

static int skcipher_setkey_simple(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	auto *ctx = (struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm);
	struct crypto_cipher *cipher = ctx->cipher;
	cipher->base.crt_flags &= ~CRT_REQ_MASK;
	cipher->base.crt_flags |= tfm->base.crt_flags & CRT_REQ_MASK;
	return crypto_cipher_setkey(cipher, key, keylen);
}

static int skcipher_init_tfm_simple(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	auto *spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);
	auto *ctx = (struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm);
	struct crypto_cipher *cipher = crypto_spawn_cipher(spawn);
	if (IS_ERR(cipher))
		return PTR_ERR(cipher);
	ctx->cipher = cipher;
	return 0;
}

static void skcipher_exit_tfm_simple(struct crypto_skcipher *tfm)
{
	auto *ctx = (struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm);
	crypto_free_cipher(ctx->cipher);
}

static void skcipher_free_instance_simple(struct skcipher_instance *inst)
{
	crypto_drop_cipher((struct crypto_cipher_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl,
							 struct rtattr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRA_TYPE_SKCIPHER, &mask);
	if (err)
		return (struct skcipher_instance *)ERR_PTR(err);

	auto *inst = (struct skcipher_instance *)kzalloc(
		sizeof(struct skcipher_instance) + sizeof(struct crypto_cipher_spawn), GFP_KERNEL);
	if (!inst)
		return (struct skcipher_instance *)ERR_PTR(-ENOMEM);
	auto *spawn = (struct crypto_cipher_spawn *)skcipher_instance_ctx(inst);

	err = crypto_grab_cipher(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]),
				 0, mask);
	if (err)
		goto err_free_inst;
	{
		struct crypto_alg *cipher_alg = crypto_spawn_cipher_alg(spawn);
		err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher_alg);
		if (err)
			goto err_free_inst;
		inst->free = skcipher_free_instance_simple;
		inst->alg.base.cra_blocksize = cipher_alg->cra_blocksize;
		inst->alg.base.cra_alignmask = cipher_alg->cra_alignmask;
		inst->alg.base.cra_priority = cipher_alg->cra_priority;
		inst->alg.min_keysize = cipher_alg->cra_u.cipher.cia_min_keysize;
		inst->alg.max_keysize = cipher_alg->cra_u.cipher.cia_max_keysize;
		inst->alg.ivsize = cipher_alg->cra_blocksize;
		inst->alg.base.cra_ctxsize = sizeof(struct skcipher_ctx_simple);
		inst->alg.setkey = skcipher_setkey_simple;
		inst->alg.init = skcipher_init_tfm_simple;
		inst->alg.exit = skcipher_exit_tfm_simple;
	}
	return inst;

err_free_inst:
	skcipher_free_instance_simple(inst);
	return (struct skcipher_instance *)ERR_PTR(err);
}

/* ---- the walk ---- */

static int skcipher_walk_next(struct skcipher_walk *walk);

static gfp_t skcipher_walk_gfp(struct skcipher_walk *walk)
{
	return walk->flags & SKCIPHER_WALK_SLEEP ? GFP_KERNEL : GFP_ATOMIC;
}

static bool skcipher_walk_phys(struct skcipher_walk *walk)
{
	return walk->flags & SKCIPHER_WALK_PHYS;
}

static u8 *skcipher_align(u8 *p, unsigned int alignmask)
{
	return (u8 *)(((unsigned long)p + alignmask) & ~(unsigned long)alignmask);
}

/*
 * Where a block of len bytes (at most a page) starting near start stays
 * inside one page: start itself, or the page of its last byte.
 */
static u8 *skcipher_get_spot(u8 *start, unsigned int len)
{
	u8 *end_page = (u8 *)((unsigned long)(start + len - 1) & PAGE_MASK);
	return end_page > start ? end_page : start;
}

/* The bounce page is a whole page so that steps can be cut at its end. */
static u8 *skcipher_alloc_page(gfp_t gfp)
{
	struct page *page = alloc_page(gfp);
	return page ? (u8 *)page_address(page) : nullptr;
}

/* Bounced data is the caller's text: nothing of it outlives the walk. */
static void skcipher_free_page(u8 *addr)
{
	if (addr) {
		void *page = (void *)((unsigned long)addr & PAGE_MASK);
		memset(page, 0, PAGE_SIZE);
		/* The page is freed next: keep the clearing from being dropped. */
		asm volatile("" : : "r"(page) : "memory");
		__free_page(virt_to_page(page));
	}
}

/* Room for a bounced block of bsize bytes at its aligned single-block spot. */
static unsigned int skcipher_slow_size(unsigned int bsize, unsigned int alignmask)
{
	return bsize + (alignmask & ~7U) + ((bsize - 1) & ~(alignmask | 7U));
}

/* After a bounced step the algorithm of an asynchronous walk gets pages. */
static void skcipher_walk_to_phys(struct skcipher_walk *walk)
{
	void *addr = walk->src.virt.addr;
	walk->src.phys.page = virt_to_page(addr);
	walk->src.phys.offset = offset_in_page(addr);
	walk->dst.phys = walk->src.phys;
}

/* The block that straddles entries, gathered into an aligned buffer. */
static int skcipher_next_slow(struct skcipher_walk *walk, unsigned int bsize)
{
	bool phys = skcipher_walk_phys(walk);
	unsigned int alignmask = walk->alignmask;
	struct skcipher_walk_buffer *p;
	u8 *buffer = nullptr;

	if (!phys)
		buffer = walk->buffer ? walk->buffer : walk->page;
	if (!buffer) {
		unsigned int n = skcipher_slow_size(bsize, alignmask);
		if (phys) {
			/* The result is written back only at completion. */
			p = (struct skcipher_walk_buffer *)kzalloc(sizeof(*p) + n,
								   skcipher_walk_gfp(walk));
			if (!p)
				return skcipher_walk_done(walk, -ENOMEM);
			p->len = bsize;
			p->dst = walk->out;
			list_add_tail(&p->entry, &walk->buffers);
			buffer = p->buffer;
		} else {
			buffer = (u8 *)kzalloc(n, skcipher_walk_gfp(walk));
			if (!buffer)
				return skcipher_walk_done(walk, -ENOMEM);
		}
	}
	if (!phys)
		walk->buffer = buffer;
	buffer = skcipher_get_spot(skcipher_align(buffer, alignmask), bsize);
	scatterwalk_copychunks(buffer, &walk->in, bsize, 0);
	walk->src.virt.addr = walk->dst.virt.addr = buffer;
	walk->nbytes = bsize;
	walk->flags |= SKCIPHER_WALK_SLOW;
	if (phys)
		skcipher_walk_to_phys(walk);
	return 0;
}

/* Data at an address the algorithm cannot take, copied to the bounce page. */
static int skcipher_next_copy(struct skcipher_walk *walk)
{
	u8 *tmp = walk->page;
	struct skcipher_walk_buffer *p = nullptr;

	walk->nbytes = min(walk->nbytes, (unsigned int)(PAGE_SIZE - offset_in_page(tmp)));
	if (skcipher_walk_phys(walk)) {
		p = (struct skcipher_walk_buffer *)kmalloc(sizeof(*p), skcipher_walk_gfp(walk));
		if (!p)
			return -ENOMEM;
	}
	walk->flags |= SKCIPHER_WALK_COPY;
	memcpy(tmp, scatterwalk_map(&walk->in), walk->nbytes);
	walk->src.virt.addr = walk->dst.virt.addr = tmp;
	if (!p)
		return 0;

	p->data = tmp;
	p->len = walk->nbytes;
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
	/* The rest of the page serves the next copy steps if a stride still fits. */
	if (offset_in_page(tmp) + walk->nbytes + walk->stride > PAGE_SIZE)
		walk->page = nullptr;
	else
		walk->page = tmp + walk->nbytes;
	skcipher_walk_to_phys(walk);
	return 0;
}

/* The caller's memory handed to the algorithm as it is. */
static int skcipher_next_fast(struct skcipher_walk *walk)
{
	walk->src.phys.page = scatterwalk_page(&walk->in);
	walk->src.phys.offset = offset_in_page(walk->in.offset);
	walk->dst.phys.page = scatterwalk_page(&walk->out);
	walk->dst.phys.offset = offset_in_page(walk->out.offset);
	if (skcipher_walk_phys(walk))
		return 0;

	bool diff = walk->src.phys.offset != walk->dst.phys.offset ||
		    walk->src.phys.page != walk->dst.phys.page;
	walk->src.virt.addr = scatterwalk_map(&walk->in);
	walk->dst.virt.addr = walk->src.virt.addr;
	if (diff) {
		walk->flags |= SKCIPHER_WALK_DIFF;
		walk->dst.virt.addr = scatterwalk_map(&walk->out);
	}
	return 0;
}

static int skcipher_walk_next(struct skcipher_walk *walk)
{
	unsigned int bsize, n;

	walk->flags &= ~(SKCIPHER_WALK_SLOW | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);
	n = walk->total;
	bsize = min(walk->stride, max(n, walk->blocksize));
	n = scatterwalk_clamp(&walk->in, n);
	n = scatterwalk_clamp(&walk->out, n);

	if (unlikely(n < bsize)) {
		if (unlikely(walk->total < walk->blocksize))
			return skcipher_walk_done(walk, -EINVAL);
		return skcipher_next_slow(walk, bsize);
	}
	walk->nbytes = n;

	if (unlikely((walk->in.offset | walk->out.offset) & walk->alignmask)) {
		if (!walk->page) {
			walk->page = skcipher_alloc_page(skcipher_walk_gfp(walk));
			/* No bounce page: one block at a time through the small buffer. */
			if (!walk->page)
				return skcipher_next_slow(walk, bsize);
		}
		return skcipher_next_copy(walk);
	}
	return skcipher_next_fast(walk);
}

/* Scatters a bounced block; an asynchronous walk only moves past it. */
static void skcipher_done_slow(struct skcipher_walk *walk, unsigned int n)
{
	if (skcipher_walk_phys(walk)) {
		scatterwalk_copychunks(nullptr, &walk->out, n, 2);
		return;
	}
	u8 *block = skcipher_get_spot(skcipher_align(walk->buffer, walk->alignmask), n);
	scatterwalk_copychunks(block, &walk->out, n, 1);
}

static void skcipher_walk_free_buffers(struct skcipher_walk *walk)
{
	if (walk->buffer != walk->page)
		kfree_sensitive(walk->buffer);
	skcipher_free_page(walk->page);
	walk->buffer = walk->page = nullptr;
}

int skcipher_walk_done(struct skcipher_walk *walk, int err)
{
	unsigned int n = walk->nbytes;
	unsigned int total = 0;

	if (!n)
		goto finish;
	if (likely(err >= 0)) {
		n -= err;
		total = walk->total - n;
	}

	if (walk->flags & SKCIPHER_WALK_SLOW) {
		if (err > 0) {
			/* An algorithm must consume a bounced block whole. */
			err = -EINVAL;
			total = 0;
		} else {
			skcipher_done_slow(walk, n);
		}
		n = 0;
	} else if ((walk->flags & SKCIPHER_WALK_COPY) && !skcipher_walk_phys(walk)) {
		memcpy(scatterwalk_map(&walk->out), walk->page, n);
	}

	if (err > 0)
		err = 0;
	walk->total = total;
	walk->nbytes = 0;
	scatterwalk_advance(&walk->in, n);
	scatterwalk_advance(&walk->out, n);
	scatterwalk_done(&walk->in, 0, total);
	scatterwalk_done(&walk->out, 1, total);

	if (total) {
		if (walk->flags & SKCIPHER_WALK_SLEEP)
			cond_resched();
		return skcipher_walk_next(walk);
	}

finish:
	/* An asynchronous walk keeps its buffers until skcipher_walk_complete. */
	if ((!walk->buffer && !walk->page) || skcipher_walk_phys(walk))
		return err;
	if (walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	skcipher_walk_free_buffers(walk);
	return err;
}

void skcipher_walk_complete(struct skcipher_walk *walk, int err)
{
	struct skcipher_walk_buffer *p, *tmp;

	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		if (!err) {
			/* A bounced block sits at the spot of its own length. */
			u8 *data = p->data ? p->data :
				   skcipher_get_spot(skcipher_align(p->buffer, walk->alignmask),
						     p->len);
			scatterwalk_copychunks(data, &p->dst, p->len, 1);
		}
		/* The last write-back out of a dropped bounce page frees it. */
		if (p->data && offset_in_page(p->data) + p->len + walk->stride > PAGE_SIZE)
			skcipher_free_page(p->data);
		list_del(&p->entry);
		kfree_sensitive(p);
	}
	if (!err && walk->iv != walk->oiv)
		memcpy(walk->oiv, walk->iv, walk->ivsize);
	skcipher_walk_free_buffers(walk);
}

static int skcipher_copy_iv(struct skcipher_walk *walk)
{
	unsigned int a = walk->alignmask;
	unsigned int bs = walk->stride;
	unsigned int aligned_bs = ALIGN(bs, a + 1);
	unsigned int size;
	u8 *iv;

	/*
	 * A virtual walk keeps a block slot for slow steps in front of the IV
	 * copy; an asynchronous one bounces its blocks in queued write-backs.
	 */
	if (skcipher_walk_phys(walk))
		size = (a & ~7U) + walk->ivsize;
	else
		size = (a & ~7U) + aligned_bs + walk->ivsize + ((bs - 1) & ~(a | 7U));
	walk->buffer = (u8 *)kmalloc(size, skcipher_walk_gfp(walk));
	if (!walk->buffer)
		return -ENOMEM;
	iv = skcipher_align(walk->buffer, a);
	if (!skcipher_walk_phys(walk))
		iv = skcipher_get_spot(iv, bs) + aligned_bs;
	walk->iv = memcpy(iv, walk->iv, walk->ivsize);
	return 0;
}

static int skcipher_walk_first(struct skcipher_walk *walk)
{
	/* Bounce allocations and the yield between steps cannot happen here. */
	if (WARN_ON_ONCE(in_hardirq()))
		return -EDEADLK;

	walk->buffer = nullptr;
	if (unlikely((unsigned long)walk->iv & walk->alignmask)) {
		int err = skcipher_copy_iv(walk);
		if (err)
			return err;
	}
	walk->page = nullptr;
	return skcipher_walk_next(walk);
}

static void skcipher_walk_set_sleep(struct skcipher_walk *walk, u32 req_flags)
{
	if (req_flags & CRT_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_WALK_SLEEP;
	else
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
}

static int skcipher_walk_skcipher(struct skcipher_walk *walk, struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	struct skcipher_alg *alg = crypto_skcipher_alg(tfm);

	walk->total = req->cryptlen;
	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	if (unlikely(!walk->total))
		return 0;

	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	skcipher_walk_set_sleep(walk, req->base.flags);
	walk->blocksize = crypto_skcipher_blocksize(tfm);
	walk->ivsize = crypto_skcipher_ivsize(tfm);
	walk->alignmask = crypto_skcipher_alignmask(tfm);
	walk->stride = crypto_skcipher_is_linear(tfm) ? crypto_skcipher_chunksize(tfm) :
							alg->walksize;
	return skcipher_walk_first(walk);
}

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic)
{
	walk->flags = 0;
	int err = skcipher_walk_skcipher(walk, req);
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}

int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req)
{
	walk->flags = SKCIPHER_WALK_PHYS;
	INIT_LIST_HEAD(&walk->buffers);
	return skcipher_walk_skcipher(walk, req);
}

/* The payload of an AEAD request: past the associated data, tag excluded. */
static int skcipher_walk_aead_common(struct skcipher_walk *walk, struct aead_request *req,
				     bool atomic)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	int err;

	walk->nbytes = 0;
	walk->iv = req->iv;
	walk->oiv = req->iv;
	if (unlikely(!walk->total))
		return 0;

	walk->flags = 0;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, 2);
	scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, 2);
	scatterwalk_done(&walk->in, 0, walk->total);
	scatterwalk_done(&walk->out, 0, walk->total);

	skcipher_walk_set_sleep(walk, req->base.flags);
	walk->blocksize = crypto_aead_blocksize(tfm);
	walk->stride = crypto_aead_alg(tfm)->chunksize;
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->alignmask = crypto_aead_alignmask(tfm);

	err = skcipher_walk_first(walk);
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}

int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->total = req->cryptlen;
	return skcipher_walk_aead_common(walk, req, atomic);
}

int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
	return skcipher_walk_aead_common(walk, req, atomic);
}

} // extern "C"
