// In-kernel tests of the reverse map on real address spaces: anonymous
// pages shared by fork are found from the area of every process that maps
// them (and a copy made on write only from its owner's lineage), split
// areas are found once per piece, old anon_vmas are reused down a fork
// chain, and file pages are found, cleaned, aged and unmapped through
// every process that maps the file.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/rmap.h>
#include <kavro/sched.h>
#include <kavro/shmem_fs.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/pgtable.h>

using ktest::map_anon;
using ktest::uptr;
using ktest::UserSpace;

namespace {

// The page a user address maps in mm, or none.
struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd || pmd_none(*pmd) || pmd_leaf(*pmd))
		return nullptr;
	spin_lock(&mm->page_table_lock);
	pte_t e = ptep_get(pte_offset_kernel(pmd, addr));
	spin_unlock(&mm->page_table_lock);
	return pte_present(e) ? pfn_to_page(pte_pfn(e)) : nullptr;
}

pte_t pte_at(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = mm_find_pmd(mm, addr);
	if (!pmd || pmd_none(*pmd) || pmd_leaf(*pmd))
		return __pte(0);
	return ptep_get(pte_offset_kernel(pmd, addr));
}

struct Visit {
	struct vm_area_struct *vma;
	unsigned long addr;
	bool maps; // the area's entry at addr maps the folio
};

struct Visits {
	Visit v[8];
	int n;

	int find(struct mm_struct *mm) const
	{
		for (int i = 0; i < n; i++)
			if (v[i].vma->vm_mm == mm)
				return i;
		return -1;
	}
	int mapped() const
	{
		int m = 0;
		for (int i = 0; i < n; i++)
			m += v[i].maps;
		return m;
	}
};

bool record(struct folio *folio, struct vm_area_struct *vma, unsigned long addr, void *arg)
{
	auto *vs = (Visits *)arg;
	if (vs->n < 8)
		vs->v[vs->n++] = {vma, addr, page_at(vma->vm_mm, addr) == &folio->page};
	return true;
}

Visits walk(struct page *page)
{
	Visits vs = {};
	struct rmap_walk_control rwc = {};
	rwc.arg = &vs;
	rwc.rmap_one = record;
	rmap_walk(page_folio(page), &rwc);
	return vs;
}

unsigned long put(unsigned long addr, unsigned long v)
{
	return put_user(v, UserPtr<unsigned long>::from_addr(addr));
}

unsigned long get(unsigned long addr)
{
	unsigned long v = ~0UL;
	if (get_user(v, UserPtr<const unsigned long>::from_addr(addr)))
		return ~0UL;
	return v;
}

int chain_length(struct vm_area_struct *vma)
{
	int n = 0;
	struct anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
		n++;
	return n;
}

} // namespace

// A page written before two forks is found from the area of all three
// processes; after one of them writes, its copy is found from its own
// lineage only and the original no longer from it.
KTEST_LATE(rmap, anon_pages_shared_after_fork_are_found_from_each_area)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(put(a + i * PAGE_SIZE, 100 + i), 0ul);
	struct mm_struct *parent = us.mm();
	struct page *orig = page_at(parent, a + PAGE_SIZE);
	KASSERT_TRUE(orig, "the written page is not mapped");

	struct mm_struct *child = dup_mm(current, parent);
	KASSERT_TRUE(child, "dup_mm failed");
	struct mm_struct *grandchild = dup_mm(current, child);
	KASSERT_TRUE(grandchild, "second dup_mm failed");
	KEXPECT_EQ(folio_mapcount(page_folio(orig)), 3);

	Visits vs = walk(orig);
	KEXPECT_EQ(vs.n, 3, "areas visited");
	struct mm_struct *const all[] = {parent, child, grandchild};
	for (struct mm_struct *mm : all) {
		int i = vs.find(mm);
		KEXPECT_GE(i, 0, "an area of one process was not visited");
		if (i >= 0) {
			KEXPECT_EQ(vs.v[i].addr, a + PAGE_SIZE);
			KEXPECT_TRUE(vs.v[i].maps, "the visited area does not map the page");
		}
	}

	// The child writes: it gets its own copy, owned by its own anon_vma.
	UserSpace::enter(child);
	KEXPECT_EQ(put(a + PAGE_SIZE, 555), 0ul);
	UserSpace::enter(parent);
	struct page *copy = page_at(child, a + PAGE_SIZE);
	KASSERT_TRUE(copy && copy != orig, "the child's write did not copy the page");
	KEXPECT_EQ(folio_mapcount(page_folio(orig)), 2);

	vs = walk(orig);
	KEXPECT_EQ(vs.mapped(), 2, "the original is mapped by parent and grandchild only");
	int ci = vs.find(child);
	KEXPECT_TRUE(ci < 0 || !vs.v[ci].maps, "the child still maps the original");

	vs = walk(copy);
	KEXPECT_EQ(vs.mapped(), 1);
	KEXPECT_GE(vs.find(child), 0, "the copy is not found from the child's area");
	KEXPECT_LT(vs.find(parent), 0, "the parent's area is not of the copy's lineage");

	// page_address_in_vma: the same lineage gives the address, another none.
	struct vm_area_struct *pvma = find_vma(parent, a);
	KEXPECT_EQ(page_address_in_vma(copy, pvma), a + PAGE_SIZE);
	unsigned long other = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, 0);
	KASSERT_FALSE(IS_ERR_VALUE(other));
	KEXPECT_EQ(put(other, 1), 0ul);
	struct vm_area_struct *ovma = find_vma(parent, other);
	KASSERT_TRUE(ovma && ovma->anon_vma);
	if (ovma->anon_vma->root != pvma->anon_vma->root)
		KEXPECT_EQ(page_address_in_vma(copy, ovma), (unsigned long)-EFAULT);

	mmput(grandchild);
	mmput(child);
	// With the others gone the original is the parent's alone again.
	vs = walk(orig);
	KEXPECT_EQ(vs.n, 1);
	KEXPECT_EQ(vs.mapped(), 1);
	KEXPECT_EQ(get(a + PAGE_SIZE), 101ul);
}

// A child's area cut in three by mprotect is found once per piece, each at
// the right address; an unmapped piece is no longer found.
KTEST_LATE(rmap, split_areas_are_found_once_per_piece)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	struct mm_struct *parent = us.mm();
	unsigned long a = map_anon(3 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	struct page *pages[3];
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(put(a + i * PAGE_SIZE, 7 + i), 0ul);
		pages[i] = page_at(parent, a + i * PAGE_SIZE);
		KASSERT_TRUE(pages[i]);
	}
	struct mm_struct *child = dup_mm(current, parent);
	KASSERT_TRUE(child);
	UserSpace::enter(child);
	KEXPECT_EQ(sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KEXPECT_EQ(child->map_count, 3, "mprotect of the middle should cut the area in three");
	UserSpace::enter(parent);

	for (int i = 0; i < 3; i++) {
		unsigned long addr = a + i * PAGE_SIZE;
		Visits vs = walk(pages[i]);
		KEXPECT_EQ(vs.n, 2, "page %d: areas visited", i);
		int c = vs.find(child);
		KEXPECT_GE(c, 0, "page %d: the child's piece was not visited", i);
		if (c >= 0) {
			KEXPECT_EQ(vs.v[c].addr, addr, "page %d", i);
			KEXPECT_TRUE(vs.v[c].vma->vm_start <= addr && addr < vs.v[c].vma->vm_end,
				     "page %d: visited through the wrong piece", i);
			KEXPECT_TRUE(vs.v[c].maps, "page %d", i);
		}
	}

	UserSpace::enter(child);
	KEXPECT_EQ(sys_munmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0L);
	UserSpace::enter(parent);
	Visits vs = walk(pages[2]);
	KEXPECT_EQ(vs.n, 1, "an unmapped piece is still in the tree");
	KEXPECT_EQ(vs.find(parent), 0);
	mmput(child);
}

// Down a fork chain whose middle process exited, a further fork takes over
// the anon_vma that nothing uses any more instead of adding a generation;
// one with two children is never taken.
KTEST_LATE(rmap, fork_chain_reuses_an_unused_anon_vma)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	struct mm_struct *p = us.mm();
	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	KEXPECT_EQ(put(a, 1), 0ul);
	struct anon_vma *p_av = find_vma(p, a)->anon_vma;
	KASSERT_TRUE(p_av);
	KEXPECT_EQ(p_av->root, p_av, "a first anon_vma is its own root");

	struct mm_struct *c = dup_mm(current, p);
	KASSERT_TRUE(c);
	struct anon_vma *c_av = find_vma(c, a)->anon_vma;
	KASSERT_TRUE(c_av && c_av != p_av, "the child has no anon_vma of its own");
	KEXPECT_EQ(c_av->parent, p_av);
	KEXPECT_EQ(c_av->root, p_av);
	KEXPECT_EQ(chain_length(find_vma(c, a)), 2);

	struct mm_struct *g = dup_mm(current, c);
	KASSERT_TRUE(g);
	KEXPECT_EQ(chain_length(find_vma(g, a)), 3);
	KEXPECT_EQ(c_av->num_children, 1ul);
	KEXPECT_EQ(p_av->num_children, 2ul, "the root counts itself and the child");

	mmput(c); // the middle exits: its anon_vma lives on, unused
	KEXPECT_EQ(c_av->num_active_vmas, 0ul);
	struct mm_struct *gg = dup_mm(current, g);
	KASSERT_TRUE(gg);
	struct vm_area_struct *ggvma = find_vma(gg, a);
	KEXPECT_EQ(ggvma->anon_vma, c_av, "the unused anon_vma was not reused");
	KEXPECT_EQ(chain_length(ggvma), 3, "a reused anon_vma adds no chain");
	KEXPECT_EQ(c_av->num_active_vmas, 1ul);

	// The root with two children is not taken over by another child of p.
	struct mm_struct *c2 = dup_mm(current, p);
	KASSERT_TRUE(c2);
	struct anon_vma *c2_av = find_vma(c2, a)->anon_vma;
	KEXPECT_NE(c2_av, p_av);
	KEXPECT_NE(c2_av, c_av);

	// The page written first is still found from every process that maps it.
	Visits vs = walk(page_at(p, a));
	KEXPECT_EQ(vs.mapped(), 4, "p, g, gg and c2 map the page");
	mmput(c2);
	mmput(gg);
	mmput(g);
}

// A shared file page mapped in two processes (and privately in one):
// cleaning write-protects only the shared mappings' dirty entries, aging
// counts the areas that used it, and unmapping takes it out of all.
KTEST_LATE(rmap, file_pages_are_found_cleaned_aged_and_unmapped)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	struct mm_struct *parent = us.mm();
	struct file *f = shmem_file_setup("ktest-rmap", 2 * PAGE_SIZE, 0);
	KASSERT_TRUE(!IS_ERR(f));
	unsigned long s = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
	unsigned long pv = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	KASSERT_FALSE(IS_ERR_VALUE(s) || IS_ERR_VALUE(pv));
	struct address_space *mapping = f->f_mapping;
	KEXPECT_TRUE(mapping_mapped(mapping));

	KEXPECT_EQ(put(s, 42), 0ul);	       // dirty and writable in the parent
	KEXPECT_EQ(get(pv), 42ul);	       // the page cache page, privately
	struct mm_struct *child = dup_mm(current, parent);
	KASSERT_TRUE(child);
	UserSpace::enter(child);
	KEXPECT_EQ(get(s), 42ul);	       // read: clean, read-only
	UserSpace::enter(parent);

	struct page *page = page_at(parent, s);
	KASSERT_TRUE(page && !PageAnon(page));
	struct folio *folio = page_folio(page);
	KEXPECT_EQ(page_at(child, s), page);
	KEXPECT_EQ(page_at(parent, pv), page);
	Visits vs = walk(page);
	KEXPECT_EQ(vs.mapped(), 3, "two shared and one private mapping");
	KEXPECT_EQ(folio_mapcount(folio), 3);

	folio_lock(folio);
	// The two shared entries; the private one maps the page read-only and is skipped.
	KEXPECT_EQ(folio_mkclean(folio), 2);
	folio_unlock(folio);
	struct mm_struct *const both[] = {parent, child};
	for (struct mm_struct *mm : both) {
		pte_t e = pte_at(mm, s);
		KEXPECT_FALSE(pte_write(e) || pte_dirty(e), "a shared entry is still writable or dirty");
		KEXPECT_TRUE(pte_present(e), "cleaning removed the entry");
	}
	KEXPECT_TRUE(pte_present(pte_at(parent, pv)));
	// Writing again goes through a fault and lands in the file.
	KEXPECT_EQ(put(s, 43), 0ul);
	UserSpace::enter(child);
	KEXPECT_EQ(get(s), 43ul);
	UserSpace::enter(parent);

	// Aging: every area that used the page counts once, then none until used again.
	unsigned long flags = 0;
	int used = folio_referenced(folio, 0, nullptr, &flags);
	KEXPECT_EQ(used, 3, "parent shared, parent private and child shared were used");
	KEXPECT_TRUE(flags & VM_SHARED);
	KEXPECT_EQ(folio_referenced(folio, 0, nullptr, &flags), 0, "accessed bits were not cleared");
	KEXPECT_EQ(get(pv), 43ul);
	KEXPECT_EQ(folio_referenced(folio, 0, nullptr, &flags), 1);
	// A folio locked by someone else counts as used, without a walk.
	folio_lock(folio);
	KEXPECT_EQ(folio_referenced(folio, 0, nullptr, &flags), 1);

	// Unmapping: out of every process; the data stays in the file and comes back.
	long rss = (long)get_mm_counter(parent, MM_FILEPAGES);
	try_to_unmap(folio, TTU_IGNORE_MLOCK);
	folio_unlock(folio);
	KEXPECT_FALSE(folio_mapped(folio), "still mapped after try_to_unmap");
	KEXPECT_EQ(page_at(parent, s), nullptr);
	KEXPECT_EQ(page_at(parent, pv), nullptr);
	KEXPECT_EQ(page_at(child, s), nullptr);
	KEXPECT_EQ((long)get_mm_counter(parent, MM_FILEPAGES), rss - 2);
	KEXPECT_EQ(get(s), 43ul);
	UserSpace::enter(child);
	KEXPECT_EQ(get(s), 43ul);
	UserSpace::enter(parent);

	// Truncation reaches every process; areas leave the file's tree at exit and munmap.
	loff_t pos = PAGE_SIZE;
	KEXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	UserSpace::enter(child);
	KEXPECT_EQ(get(s + PAGE_SIZE), (unsigned long)'x');
	UserSpace::enter(parent);
	KEXPECT_EQ(get(s + PAGE_SIZE), (unsigned long)'x');
	KEXPECT_EQ(vfs_truncate(&f->f_path, PAGE_SIZE), 0);
	KEXPECT_EQ(page_at(parent, s + PAGE_SIZE), nullptr, "the parent still maps the cut page");
	KEXPECT_EQ(page_at(child, s + PAGE_SIZE), nullptr, "the child still maps the cut page");
	KEXPECT_EQ(get(s + PAGE_SIZE), ~0UL, "a read past the end succeeded");
	KEXPECT_EQ(get(s), 43ul);

	mmput(child);
	KEXPECT_EQ(sys_munmap(s, 2 * PAGE_SIZE), 0L);
	KEXPECT_TRUE(mapping_mapped(mapping), "the private mapping is still there");
	KEXPECT_EQ(sys_munmap(pv, 2 * PAGE_SIZE), 0L);
	KEXPECT_FALSE(mapping_mapped(mapping), "an area outlived its unmapping in the file's tree");
	fput(f);
}
