/*
 * Preallocated scatterlist chunks for block I/O: five size classes, each a
 * slab cache with a memory pool in front, so a request can always build
 * its table even when general allocation fails.
 */
#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mempool.h>
#include <kavro/printk.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

namespace {

constexpr int SG_MEMPOOL_SIZE = 2;

struct sg_pool {
	size_t size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

sg_pool sg_pools[] = {
	{8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
	{32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
	{128, "sgpool-128", nullptr, nullptr},
};
static_assert(SG_CHUNK_SIZE == 128, "the largest pool holds one chunk");

unsigned int sg_pool_index(unsigned short nents)
{
	BUG_ON(nents > SG_CHUNK_SIZE);
	if (nents <= 8)
		return 0;
	/* The next power of two at or above nents: 16 is index 1. */
	return 32 - __builtin_clz((unsigned int)nents - 1) - 3;
}

void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index((unsigned short)nents)].pool);
}

struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp_mask)
{
	return static_cast<struct scatterlist *>(
		mempool_alloc(sg_pools[sg_pool_index((unsigned short)nents)].pool, gfp_mask));
}

void sg_pool_destroy_all(void)
{
	for (auto &sgp : sg_pools) {
		mempool_destroy(sgp.pool);
		kmem_cache_destroy(sgp.slab);
		sgp.pool = nullptr;
		sgp.slab = nullptr;
	}
}

} // namespace

extern "C" {

void sg_free_table_chained(struct sg_table *table, unsigned nents_first_chunk)
{
	if (table->orig_nents <= nents_first_chunk)
		return;
	/* A one-element first chunk was never used: it could only hold the link. */
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_CHUNK_SIZE, nents_first_chunk, sg_pool_free, table->orig_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned nents_first_chunk)
{
	BUG_ON(!nents);

	if (first_chunk && nents_first_chunk) {
		if ((unsigned int)nents <= nents_first_chunk) {
			table->nents = table->orig_nents = (unsigned int)nents;
			sg_init_table(table->sgl, (unsigned int)nents);
			return 0;
		}
	}
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}

	int ret = __sg_alloc_table(table, (unsigned int)nents, SG_CHUNK_SIZE, first_chunk,
				   nents_first_chunk, GFP_ATOMIC, sg_pool_alloc);
	if (unlikely(ret))
		sg_free_table_chained(table, nents_first_chunk);
	return ret;
}

/* Exposed for tests and diagnostics: the pool a request of nents uses. */
const char *sg_pool_name(unsigned short nents)
{
	return sg_pools[sg_pool_index(nents)].name;
}

int sg_pool_init(void)
{
	for (auto &sgp : sg_pools) {
		unsigned int size = (unsigned int)(sgp.size * sizeof(struct scatterlist));

		sgp.slab = kmem_cache_create(sgp.name, size, 0, SLAB_HWCACHE_ALIGN, nullptr);
		if (!sgp.slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp.name);
			goto cleanup_sdb;
		}
		sgp.pool = mempool_create_slab_pool(SG_MEMPOOL_SIZE, sgp.slab);
		if (!sgp.pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp.name);
			goto cleanup_sdb;
		}
	}
	return 0;

cleanup_sdb:
	sg_pool_destroy_all();
	return -ENOMEM;
}

} // extern "C"

subsys_initcall(sg_pool_init);
