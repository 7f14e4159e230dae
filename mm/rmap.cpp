/*
 * Reverse map: from a page back to the page-table entries that map it.
 *
 * A file page reaches its areas through the interval tree of its mapping
 * (i_mmap). An anonymous page points at an anon_vma; a process lineage
 * builds a tree of anon_vmas (one per area and fork generation, all
 * sharing the root's lock), and each area is linked by anon_vma_chain
 * records to its own anon_vma and to every ancestor's, so a page faulted
 * in before a fork is found from the parent's area and every child's.
 * Each anon_vma keeps its chains in an interval tree by page offset.
 *
 * The walks visit every area whose range of page offsets covers the page
 * and hand each one to a callback: reference checks, cleaning before
 * writeback, unmapping.
 */
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/rcupdate.h>
#include <kavro/rmap.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <asm/pgtable.h>

#include "internal.h"

pmd_t *walk_pmd(struct mm_struct *mm, unsigned long addr);

namespace {

struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

constexpr unsigned long MAPPING_ANON = 0x1, MAPPING_KSM = 0x3, MAPPING_FLAGS = 0x3;

struct anon_vma *anon_vma_alloc()
{
	auto *av = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);
	if (!av)
		return nullptr;
	atomic_set(&av->refcount, 1);
	av->num_children = 0;
	av->num_active_vmas = 0;
	av->parent = av;
	av->root = av;
	return av;
}

void anon_vma_free(struct anon_vma *av)
{
	/*
	 * A reader that found this anon_vma through a page may still be
	 * inside the root's lock (folio_lock_anon_vma_read); wait for it
	 * before the memory can become another anon_vma.
	 */
	if (rwsem_is_locked(&av->root->rwsem)) {
		anon_vma_lock_write(av);
		anon_vma_unlock_write(av);
	}
	kmem_cache_free(anon_vma_cachep, av);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

void anon_vma_chain_free(struct anon_vma_chain *avc)
{
	kmem_cache_free(anon_vma_chain_cachep, avc);
}

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc,
			 struct anon_vma *av)
{
	avc->vma = vma;
	avc->anon_vma = av;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &av->rb_root);
}

/* Holds the write lock of av's root, switching from the root held so far. */
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *av)
{
	struct anon_vma *new_root = av->root;
	if (new_root != root) {
		if (MM_WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

inline unsigned long mapping_bits(const struct folio *folio)
{
	return (unsigned long)READ_ONCE(folio->mapping);
}

} // namespace

extern "C" {

void anon_vma_ctor(void *data)
{
	auto *av = (struct anon_vma *)data;
	init_rwsem(&av->rwsem);
	atomic_set(&av->refcount, 0);
	av->rb_root = RB_ROOT_CACHED;
}

void anon_vma_init(void)
{
	if (anon_vma_cachep)
		return;
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT,
					    anon_vma_ctor);
	anon_vma_chain_cachep =
		kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 8,
				  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* Gives an area its anon_vma before its first private page is installed. */
int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma *allocated = nullptr;

	MM_WARN_ON_ONCE(!rwsem_is_locked(&mm->mmap_lock));
	struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;
	struct anon_vma *av = find_mergeable_anon_vma(vma);
	if (!av) {
		av = anon_vma_alloc();
		if (!av) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		av->num_children++; /* its own parent */
		allocated = av;
	}

	anon_vma_lock_write(av);
	spin_lock(&mm->page_table_lock);
	/* Faults under the read lock race here; the first one wins. */
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = av;
		anon_vma_chain_link(vma, avc, av);
		av->num_active_vmas++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(av);

	if (unlikely(allocated))
		put_anon_vma(allocated);
	if (unlikely(avc))
		anon_vma_chain_free(avc);
	return 0;
}

/* Links dst to every anon_vma src is linked to (an area split or copied). */
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma *root = nullptr;
	struct anon_vma_chain *pavc;

	/* Oldest first, so that the reuse below picks the oldest candidate. */
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc) {
				dst->anon_vma = nullptr;
				unlink_anon_vmas(dst);
				return -ENOMEM;
			}
		}
		struct anon_vma *av = pavc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_vma_chain_link(dst, avc, av);
		/*
		 * An anon_vma no area uses any more, with at most one child, is
		 * taken over instead of adding a generation at every fork.
		 */
		if (!dst->anon_vma && src->anon_vma && av->num_children < 2 &&
		    av->num_active_vmas == 0)
			dst->anon_vma = av;
	}
	if (dst->anon_vma)
		dst->anon_vma->num_active_vmas++;
	unlock_anon_vma_root(root);
	return 0;
}

/* Fork: the child's area shares the parent's anon_vmas and gets one of its own. */
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	if (!pvma->anon_vma)
		return 0;
	vma->anon_vma = nullptr;
	int err = anon_vma_clone(vma, pvma);
	if (err)
		return err;
	if (vma->anon_vma)
		return 0;

	struct anon_vma *av = anon_vma_alloc();
	if (!av)
		goto out_error;
	av->num_active_vmas++;
	{
		struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL);
		if (!avc)
			goto out_error_free_anon_vma;
		/* New pages of the child go here; its root is the lineage's. */
		av->root = pvma->anon_vma->root;
		av->parent = pvma->anon_vma;
		get_anon_vma(av->root);
		vma->anon_vma = av;
		anon_vma_lock_write(av);
		anon_vma_chain_link(vma, avc, av);
		av->parent->num_children++;
		anon_vma_unlock_write(av);
	}
	return 0;

out_error_free_anon_vma:
	put_anon_vma(av);
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = nullptr;

	/* Newest first; anon_vmas left without chains are released after the lock. */
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *av = avc->anon_vma;
		root = lock_anon_vma_root(root, av);
		anon_vma_interval_tree_remove(avc, &av->rb_root);
		if (RB_EMPTY_ROOT(&av->rb_root.rb_root)) {
			av->parent->num_children--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma) {
		vma->anon_vma->num_active_vmas--;
		vma->anon_vma = nullptr;
	}
	unlock_anon_vma_root(root);

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *av = avc->anon_vma;
		put_anon_vma(av);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

/* The anon_vma of a mapped anonymous folio, with a reference, or none. */
struct anon_vma *folio_get_anon_vma(const struct folio *folio)
{
	struct anon_vma *av = nullptr;
	rcu_read_lock();
	unsigned long m = mapping_bits(folio);
	if ((m & MAPPING_FLAGS) != MAPPING_ANON)
		goto out;
	if (!folio_mapped(folio))
		goto out;
	av = (struct anon_vma *)(m - MAPPING_ANON);
	if (!atomic_inc_not_zero(&av->refcount)) {
		av = nullptr;
		goto out;
	}
	/*
	 * The memory may have become another anon_vma before we took the
	 * reference; a folio still mapped keeps the one it points at alive.
	 */
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(av);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return av;
}

/* The anon_vma of a mapped anonymous folio with its root read-locked, or none. */
struct anon_vma *folio_lock_anon_vma_read(const struct folio *folio,
					  struct rmap_walk_control *rwc)
{
	struct anon_vma *av, *root_av;
retry:
	rcu_read_lock();
	{
		unsigned long m = mapping_bits(folio);
		if ((m & MAPPING_FLAGS) != MAPPING_ANON || !folio_mapped(folio)) {
			rcu_read_unlock();
			return nullptr;
		}
		av = (struct anon_vma *)(m - MAPPING_ANON);
	}
	root_av = READ_ONCE(av->root);
	if (down_read_trylock(&root_av->rwsem)) {
		/* Still mapped under the lock: the anon_vma cannot be freed now. */
		if (!folio_mapped(folio)) {
			up_read(&root_av->rwsem);
			av = nullptr;
		}
		rcu_read_unlock();
		return av;
	}
	if (rwc && rwc->try_lock) {
		rwc->contended = true;
		rcu_read_unlock();
		return nullptr;
	}
	if (!atomic_inc_not_zero(&av->refcount)) {
		rcu_read_unlock();
		return nullptr;
	}
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(av);
		return nullptr;
	}
	rcu_read_unlock();
	anon_vma_lock_read(av);
	if (mapping_bits(folio) != (unsigned long)av + MAPPING_ANON) {
		anon_vma_unlock_read(av);
		put_anon_vma(av);
		goto retry;
	}
	if (atomic_dec_and_test(&av->refcount)) {
		anon_vma_unlock_read(av);
		__put_anon_vma(av);
		return nullptr;
	}
	return av;
}

int folio_mapcount(const struct folio *folio)
{
	int c = atomic_read(&folio->_mapcount);
	/* A page type kept in the counter is not a mapping. */
	return c < -16777216 ? 0 : c + 1;
}

/* A page just faulted in for this area alone. */
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma,
			     unsigned long address, int flags)
{
	MM_BUG_ON(!vma->anon_vma);
	/* Without exclusivity any process of the lineage may share it: the root owns it. */
	struct anon_vma *owner = (flags & RMAP_EXCLUSIVE) ? vma->anon_vma : vma->anon_vma->root;
	WRITE_ONCE(folio->mapping, (void *)((unsigned long)owner | PAGE_MAPPING_ANON));
	folio->index = vma_pgoff_of(vma, address);
	atomic_set(&folio->_mapcount, 0);
}

/* Re-points a folio this area owns alone at the area's own anon_vma. */
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma)
{
	WRITE_ONCE(folio->mapping, (void *)((unsigned long)vma->anon_vma | PAGE_MAPPING_ANON));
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

/* Walks. */
namespace {

/*
 * The address at which the folio's first page would be mapped in vma, or
 * -EFAULT when the folio lies outside it. A folio that starts before the
 * area but reaches into it is reported at the area's start.
 */
unsigned long vma_address(const struct vm_area_struct *vma, unsigned long pgoff, long nr_pages)
{
	if (pgoff >= vma->vm_pgoff) {
		unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
		if (address < vma->vm_start || address >= vma->vm_end)
			return -EFAULT;
		return address;
	}
	if (pgoff + nr_pages - 1 >= vma->vm_pgoff)
		return vma->vm_start;
	return -EFAULT;
}

/*
 * Finds, one at a time, the present entries of vma that map pages of the
 * folio, and returns each with the page-table lock held. Folios are
 * mapped page by page here (no huge mappings), so every entry is a PTE.
 */
struct MappedWalk {
	struct folio *folio;
	struct vm_area_struct *vma;
	unsigned long address; /* of the entry found */
	unsigned long end;
	pte_t *pte = nullptr;
	spinlock_t *ptl = nullptr;

	MappedWalk(struct folio *f, struct vm_area_struct *v, unsigned long addr)
		: folio(f), vma(v), address(addr), end(addr)
	{
		/* addr is -EFAULT when the folio lies outside the area: nothing to find. */
		if (addr == (unsigned long)-EFAULT)
			return;
		unsigned long past = f->index + folio_nr_pages(f) - v->vm_pgoff;
		end = kmin(v->vm_end, v->vm_start + (past << PAGE_SHIFT));
	}

	/* The next entry mapping the folio; false (and no lock held) when none is left. */
	bool next()
	{
		if (ptl) {
			spin_unlock(ptl);
			ptl = nullptr;
			address += PAGE_SIZE;
		}
		unsigned long pfn0 = folio_pfn(folio), nr = (unsigned long)folio_nr_pages(folio);
		for (; address < end; address += PAGE_SIZE) {
			pmd_t *pmd = walk_pmd(vma->vm_mm, address);
			if (!pmd || pmd_none(*pmd) || pmd_leaf(*pmd))
				continue;
			spin_lock(&vma->vm_mm->page_table_lock);
			/* The table may have gone while we did not hold the lock. */
			if (pmd_none(*pmd) || pmd_leaf(*pmd)) {
				spin_unlock(&vma->vm_mm->page_table_lock);
				continue;
			}
			pte_t *p = pte_offset_kernel(pmd, address);
			pte_t e = ptep_get(p);
			if (pte_present(e) && pte_pfn(e) - pfn0 < nr) {
				pte = p;
				ptl = &vma->vm_mm->page_table_lock;
				return true;
			}
			spin_unlock(&vma->vm_mm->page_table_lock);
		}
		return false;
	}

	void done()
	{
		if (ptl)
			spin_unlock(ptl);
		ptl = nullptr;
	}

	~MappedWalk() { done(); }
};

struct anon_vma *rmap_walk_anon_lock(struct folio *folio, struct rmap_walk_control *rwc)
{
	if (rwc->anon_lock)
		return rwc->anon_lock(folio, rwc);
	struct anon_vma *av = folio_anon_vma(folio);
	if (!av)
		return nullptr;
	if (anon_vma_trylock_read(av))
		return av;
	if (rwc->try_lock) {
		rwc->contended = true;
		return nullptr;
	}
	anon_vma_lock_read(av);
	return av;
}

/* One candidate area: false ends the walk. */
bool rmap_visit(struct folio *folio, struct vm_area_struct *vma, unsigned long pgoff_start,
		struct rmap_walk_control *rwc)
{
	unsigned long address = vma_address(vma, pgoff_start, folio_nr_pages(folio));
	cond_resched();
	if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
		return true;
	if (!rwc->rmap_one(folio, vma, address, rwc->arg))
		return false;
	if (rwc->done && rwc->done(folio))
		return false;
	return true;
}

} // namespace

extern "C" {

void rmap_walk_anon(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
	struct anon_vma *av;
	if (locked) {
		av = folio_anon_vma(folio);
		if (!av)
			return;
	} else {
		av = rmap_walk_anon_lock(folio, rwc);
		if (!av)
			return;
	}
	unsigned long pgoff_start = folio->index;
	unsigned long pgoff_end = pgoff_start + folio_nr_pages(folio) - 1;
	struct anon_vma_chain *avc;
	anon_vma_interval_tree_foreach(avc, &av->rb_root, pgoff_start, pgoff_end)
	{
		if (!rmap_visit(folio, avc->vma, pgoff_start, rwc))
			break;
	}
	if (!locked)
		anon_vma_unlock_read(av);
}

void rmap_walk_file(struct folio *folio, struct rmap_walk_control *rwc, bool locked)
{
	struct address_space *mapping = folio_mapping(folio);
	if (!mapping)
		return;
	unsigned long pgoff_start = folio->index;
	unsigned long pgoff_end = pgoff_start + folio_nr_pages(folio) - 1;
	if (!locked && !i_mmap_trylock_read(mapping)) {
		if (rwc->try_lock) {
			rwc->contended = true;
			return;
		}
		i_mmap_lock_read(mapping);
	}
	struct vm_area_struct *vma;
	vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff_start, pgoff_end)
	{
		if (!rmap_visit(folio, vma, pgoff_start, rwc))
			break;
	}
	if (!locked)
		i_mmap_unlock_read(mapping);
}

void rmap_walk(struct folio *folio, struct rmap_walk_control *rwc)
{
	unsigned long m = mapping_bits(folio);
	if ((m & MAPPING_FLAGS) == MAPPING_KSM) {
		/* Nothing merges pages here, so no folio carries this mark. */
		MM_WARN_ON_ONCE(true);
		return;
	}
	if (m & MAPPING_ANON)
		rmap_walk_anon(folio, rwc, false);
	else
		rmap_walk_file(folio, rwc, false);
}

void rmap_walk_locked(struct folio *folio, struct rmap_walk_control *rwc)
{
	MM_WARN_ON_ONCE((mapping_bits(folio) & MAPPING_FLAGS) == MAPPING_KSM);
	if (folio_test_anon(folio))
		rmap_walk_anon(folio, rwc, true);
	else
		rmap_walk_file(folio, rwc, true);
}

int folio_not_mapped(struct folio *folio)
{
	return !folio_mapped(folio);
}

unsigned long page_address_in_vma(const struct page *page, const struct vm_area_struct *vma)
{
	const struct folio *folio = page_folio(page);
	if (folio_test_anon(folio)) {
		struct anon_vma *av = folio_anon_vma(folio);
		if (!av || !vma->anon_vma || vma->anon_vma->root != av->root)
			return -EFAULT;
	} else if (!vma->vm_file || vma->vm_file->f_mapping != folio->mapping) {
		return -EFAULT;
	}
	unsigned long pgoff = folio->index + (page_to_pfn(page) - folio_pfn(folio));
	return vma_address(vma, pgoff, 1);
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	return walk_pmd(mm, address);
}

/* Reference checks. */

bool invalid_folio_referenced_vma(struct vm_area_struct *vma, void *arg)
{
	/* Areas madvised sequential or random keep no recency. */
	if (vma->vm_flags & (VM_SEQREAD | VM_RANDREAD))
		return true;
	if (vma->vm_file && (vma->vm_file->f_mode & FMODE_NOREUSE))
		return true;
	return false;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *arg)
{
	/* Private mappings hold copies, not the folio. */
	return !(vma->vm_flags & VM_SHARED);
}

bool invalid_migration_vma(struct vm_area_struct *vma, void *arg)
{
	/* exec's stack before it is set up carries both read hints. */
	return (vma->vm_flags & VM_GROWSDOWN) &&
	       (vma->vm_flags & (VM_SEQREAD | VM_RANDREAD)) == (VM_SEQREAD | VM_RANDREAD);
}

} // extern "C"

namespace {

struct folio_referenced_arg {
	int mapcount;
	int referenced;
	unsigned long vm_flags;
	struct mem_cgroup *memcg;
};

bool folio_referenced_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
			  void *arg)
{
	auto *pra = (struct folio_referenced_arg *)arg;
	int referenced = 0;
	MappedWalk pvmw(folio, vma, address);

	while (pvmw.next()) {
		if (vma->vm_flags & VM_LOCKED) {
			/* A locked folio is not to be reclaimed: no need to look further. */
			pvmw.done();
			pra->vm_flags |= VM_LOCKED;
			return false;
		}
		struct mm_struct *mm = vma->vm_mm;
		if ((!atomic_read(&mm->mm_users) || test_bit(MMF_UNSTABLE, &mm->flags)) &&
		    folio_test_anon(folio) && folio_test_swapbacked(folio) &&
		    folio_mapcount(folio) <= 1) {
			/* The exiting process's private memory is about to be freed anyway. */
			pra->referenced = -1;
			pvmw.done();
			return false;
		}
		/* Atomically: the processor may set the dirty bit meanwhile. */
		if (__atomic_fetch_and(&pvmw.pte->pte, ~(pteval_t)_PAGE_ACCESSED, __ATOMIC_RELAXED) &
		    _PAGE_ACCESSED) {
			flush_tlb_page(vma, pvmw.address);
			referenced++;
		}
		pra->mapcount--;
	}
	if (referenced)
		folio_clear_idle(folio);
	if (test_and_clear_bit(PG_young, &folio->flags))
		referenced++;
	if (referenced) {
		pra->referenced++;
		pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
	}
	return pra->mapcount > 0;
}

/* Write-protects and cleans the entries of the folio in one shared area. */
int page_vma_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address)
{
	int cleaned = 0;
	MappedWalk pvmw(folio, vma, address);
	while (pvmw.next()) {
		pte_t entry = ptep_get(pvmw.pte);
		if (!pte_dirty(entry) && !pte_write(entry))
			continue;
		/*
		 * Clear and flush before rewriting, so no CPU can set the dirty
		 * bit through a stale translation in between.
		 */
		entry = ptep_get_and_clear(pvmw.pte);
		flush_tlb_page(vma, pvmw.address);
		entry = pte_mkclean(pte_wrprotect(entry));
		set_pte(pvmw.pte, entry);
		cleaned++;
	}
	return cleaned;
}

bool page_mkclean_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
		      void *arg)
{
	*(int *)arg += page_vma_mkclean_one(folio, vma, address);
	return true;
}

} // namespace

extern "C" {

int folio_referenced(struct folio *folio, int is_locked, struct mem_cgroup *memcg,
		     unsigned long *vm_flags)
{
	struct folio_referenced_arg pra = {folio_mapcount(folio), 0, 0, memcg};
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = folio_referenced_one;
	rwc.arg = &pra;
	rwc.anon_lock = folio_lock_anon_vma_read;
	rwc.try_lock = true;
	rwc.invalid_vma = invalid_folio_referenced_vma;

	*vm_flags = 0;
	if (!pra.mapcount || mapping_bits(folio) < 4)
		return 0;
	bool we_locked = false;
	if (!is_locked && (!folio_test_anon(folio) ||
			   (mapping_bits(folio) & MAPPING_FLAGS) == MAPPING_KSM)) {
		we_locked = folio_trylock(folio);
		if (!we_locked)
			return 1;
	}
	rmap_walk(folio, &rwc);
	*vm_flags = pra.vm_flags;
	if (we_locked)
		folio_unlock(folio);
	return rwc.contended ? -1 : pra.referenced;
}

int folio_mkclean(struct folio *folio)
{
	int cleaned = 0;
	MM_BUG_ON(!folio_test_locked(folio));
	if (!folio_mapped(folio) || !folio_mapping(folio))
		return 0;
	struct rmap_walk_control rwc = {};
	rwc.arg = &cleaned;
	rwc.rmap_one = page_mkclean_one;
	rwc.invalid_vma = invalid_mkclean_vma;
	rmap_walk(folio, &rwc);
	return cleaned;
}

/*
 * Unmapping. Without swap, an anonymous folio that still holds data
 * cannot leave its mappings: only clean lazily freed ones are dropped.
 */
bool try_to_unmap_one(struct folio *folio, struct vm_area_struct *vma, unsigned long address,
		      void *arg)
{
	auto flags = (enum ttu_flags)(unsigned long)arg;
	struct mm_struct *mm = vma->vm_mm;
	bool ret = true;
	MappedWalk pvmw(folio, vma, address);

	while (pvmw.next()) {
		if (!(flags & TTU_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
			ret = false;
			break;
		}
		pte_t old = ptep_get_and_clear(pvmw.pte);
		flush_tlb_page(vma, pvmw.address);
		if (pte_dirty(old))
			folio_mark_dirty(folio);
		if (folio_test_anon(folio)) {
			if (folio_test_swapbacked(folio) || folio_test_dirty(folio) ||
			    folio_ref_count(folio) != 1 + folio_mapcount(folio)) {
				/* Its data lives only here: put the entry back. */
				set_pte(pvmw.pte, old);
				if (!folio_test_swapbacked(folio))
					folio_set_swapbacked(folio);
				ret = false;
				break;
			}
			dec_mm_counter(mm, MM_ANONPAGES);
		} else {
			/* Faults count tmpfs pages with the other file pages. */
			dec_mm_counter(mm, MM_FILEPAGES);
		}
		folio_remove_rmap_ptes(folio, folio_page(folio, pte_pfn(old) - folio_pfn(folio)), 1,
				       vma);
		folio_put(folio);
	}
	return ret;
}

void try_to_unmap(struct folio *folio, enum ttu_flags flags)
{
	struct rmap_walk_control rwc = {};
	rwc.rmap_one = try_to_unmap_one;
	rwc.arg = (void *)(unsigned long)flags;
	rwc.done = folio_not_mapped;
	rwc.anon_lock = folio_lock_anon_vma_read;
	if (flags & TTU_RMAP_LOCKED)
		rmap_walk_locked(folio, &rwc);
	else
		rmap_walk(folio, &rwc);
}

} // extern "C"
