/*
 * Reverse map of anonymous memory: the anon_vma objects that private
 * pages point at, the chains that link areas to them through fork, and
 * the mapping counts of pages.
 *
 * A child's area is linked to every anon_vma of its parent's area (so it
 * can still find the pages it shares) and gets one of its own for the
 * pages it copies later. An anon_vma lives while chains point at it.
 */
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

namespace {

struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

struct anon_vma *anon_vma_alloc()
{
	auto *av = (struct anon_vma *)kmem_cache_zalloc(anon_vma_cachep, GFP_KERNEL);
	if (!av)
		return nullptr;
	init_rwsem(&av->rwsem);
	atomic_set(&av->refcount, 1);
	av->root = av;
	av->parent = av;
	av->rb_root = RB_ROOT_CACHED;
	return av;
}

void put_anon_vma(struct anon_vma *av)
{
	while (av && atomic_dec_and_test(&av->refcount)) {
		struct anon_vma *parent = av->parent != av ? av->parent : nullptr;
		if (parent)
			parent->num_children--;
		kmem_cache_free(anon_vma_cachep, av);
		av = parent;
	}
}

struct anon_vma_chain *avc_alloc()
{
	return (struct anon_vma_chain *)kmem_cache_zalloc(anon_vma_chain_cachep, GFP_KERNEL);
}

void avc_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *av)
{
	avc->vma = vma;
	avc->anon_vma = av;
	atomic_inc(&av->refcount);
	list_add(&avc->same_vma, &vma->anon_vma_chain);
}

bool ensure_caches()
{
	if (anon_vma_cachep)
		return true;
	anon_vma_init();
	return anon_vma_cachep && anon_vma_chain_cachep;
}

} // namespace

extern "C" {

void anon_vma_init(void)
{
	if (anon_vma_cachep)
		return;
	anon_vma_cachep = KMEM_CACHE(anon_vma, 0);
	anon_vma_chain_cachep = KMEM_CACHE(anon_vma_chain, 0);
}

/* Gives an area its anon_vma before its first private page is installed. */
int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!ensure_caches())
		return -ENOMEM;
	struct anon_vma_chain *avc = avc_alloc();
	if (!avc)
		return -ENOMEM;
	struct anon_vma *av = anon_vma_alloc();
	if (!av) {
		kmem_cache_free(anon_vma_chain_cachep, avc);
		return -ENOMEM;
	}
	{
		/* Faults under the read lock race here; the first one wins. */
		SpinLockGuard<spinlock_t> g(&mm->page_table_lock);
		if (!vma->anon_vma) {
			vma->anon_vma = av;
			avc_link(vma, avc, av);
			av->num_active_vmas++;
			put_anon_vma(av); /* the chain holds it now */
			return 0;
		}
	}
	kmem_cache_free(anon_vma_chain_cachep, avc);
	put_anon_vma(av);
	return 0;
}

/* Links dst to every anon_vma src is linked to (an area split or copied). */
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *pavc;
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = avc_alloc();
		if (!avc) {
			unlink_anon_vmas(dst);
			return -ENOMEM;
		}
		avc_link(dst, avc, pavc->anon_vma);
	}
	if (dst->anon_vma)
		dst->anon_vma->num_active_vmas++;
	return 0;
}

/* Fork: the child's area shares the parent's anon_vmas and gets one of its own. */
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	if (anon_vma_clone(vma, pvma))
		return -ENOMEM;

	struct anon_vma *av = anon_vma_alloc();
	struct anon_vma_chain *avc = av ? avc_alloc() : nullptr;
	if (!avc) {
		if (av)
			put_anon_vma(av);
		unlink_anon_vmas(vma);
		return -ENOMEM;
	}
	av->root = pvma->anon_vma->root;
	av->parent = pvma->anon_vma;
	atomic_inc(&av->parent->refcount);
	av->parent->num_children++;
	vma->anon_vma = av;
	avc_link(vma, avc, av);
	av->num_active_vmas++;
	put_anon_vma(av);
	return 0;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	if (vma->anon_vma)
		vma->anon_vma->num_active_vmas--;
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		list_del(&avc->same_vma);
		put_anon_vma(avc->anon_vma);
		kmem_cache_free(anon_vma_chain_cachep, avc);
	}
	vma->anon_vma = nullptr;
}

int folio_mapcount(const struct folio *folio)
{
	return atomic_read(&folio->_mapcount) + 1;
}

/* A page just faulted in for this area alone. */
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma,
			     unsigned long address, int flags)
{
	folio->mapping = (void *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON);
	folio->index = vma_pgoff_of(vma, address);
	atomic_set(&folio->_mapcount, 0);
}

void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			      struct vm_area_struct *vma, unsigned long address, int flags)
{
	atomic_add(nr_pages, &folio->_mapcount);
}

void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			      struct vm_area_struct *vma)
{
	atomic_add(nr_pages, &folio->_mapcount);
}

void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			    struct vm_area_struct *vma)
{
	atomic_sub(nr_pages, &folio->_mapcount);
}

} // extern "C"
