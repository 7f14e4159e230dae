/*
 * User address spaces: area flags and protections, the area tree, the
 * mapping calls, faults, page tables and the life of an address space.
 * Included by <kavro/mm.h>.
 */
#pragma once

#include <kavro/mm_types_vm.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/mman.h>

struct address_space;
struct zap_details;

/* Area flags. */
#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_UFFD_MISSING 0x00000200UL
#define VM_PFNMAP 0x00000400UL
#define VM_UFFD_WP 0x00001000UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQREAD 0x00008000UL
#define VM_RANDREAD 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_LOCKONFAULT 0x00080000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_HUGETLB 0x00400000UL
#define VM_SYNC 0x00800000UL
#define VM_PAT 0x01000000UL
#define VM_WIPEONFORK 0x02000000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_SOFTDIRTY 0x08000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_HUGEPAGE 0x20000000UL
#define VM_NOHUGEPAGE 0x40000000UL
#define VM_MERGEABLE 0x80000000UL
#define VM_PKEY_SHIFT 32
#define VM_PKEY_MASK (0xfUL << VM_PKEY_SHIFT)
#define VM_SHADOWSTACK (1UL << 37)
#define VM_UFFD_MINOR (1UL << 38)
#define VM_DROPPABLE (1UL << 40)
#define VM_MSEALED (1UL << 63)

#define VM_SPECIAL_MASK (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_SPECIAL VM_SPECIAL_MASK
#define VM_LOCKED_MASK (VM_LOCKED | VM_LOCKONFAULT)
#define VM_ACCESS_FLAGS (VM_READ | VM_WRITE | VM_EXEC)
#define VM_STARTGAP_FLAGS (VM_GROWSDOWN | VM_SHADOWSTACK)
#define VM_STACK VM_GROWSDOWN
#define VM_STACK_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define VM_STACK_FLAGS (VM_STACK | VM_STACK_DEFAULT_FLAGS | VM_ACCOUNT)
#define VM_DATA_DEFAULT_FLAGS (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC)
#define VM_UFFD_FLAGS (VM_UFFD_MISSING | VM_UFFD_WP | VM_UFFD_MINOR)

static_assert(VM_SPECIAL_MASK == 0x10044400UL);
static_assert(VM_LOCKED_MASK == 0x82000UL);
static_assert(VM_STARTGAP_FLAGS == 0x2000000100UL);

/* Extra mmap flags of the mapping interface. */
#define MAP_TYPE_MASK 0x0f
#define MAP_SHARED_STRICT MAP_SHARED_VALIDATE
#define MAP_PRIVATE_DROPPABLE 0x08
#define MAP_HUGE_SIZE_SHIFT 26
/* The flags plain MAP_SHARED has always accepted. */
#define LEGACY_MAP_MASK 0x7c07f9f3UL

/* The range user mappings may occupy. */
#define TASK_SIZE_MAX ((1UL << 47) - 4096)
#define DEFAULT_MAP_WINDOW TASK_SIZE_MAX
#define TASK_ADDRESS_LIMIT TASK_SIZE_MAX
#define TASK_SIZE TASK_SIZE_MAX
#define TASK_MMAP_BASE 0x2aaaaaaab000UL
#define STACK_TOP TASK_SIZE_MAX
#define STACK_TOP_MAX TASK_SIZE_MAX
/* The stack limit an address space is laid out for, until tasks carry limits. */
#define _STK_LIM (8UL << 20)

/* Tags of get_user_pages requests. */
#define FOLL_WRITE 0x01
#define FOLL_GET 0x02
#define FOLL_DUMP 0x04
#define FOLL_FORCE 0x08
#define FOLL_NOWAIT 0x10
#define FOLL_NOFAULT 0x20
#define FOLL_HWPOISON 0x40
#define FOLL_ANON 0x80
#define FOLL_LONGTERM 0x100
#define FOLL_SPLIT_PMD 0x200
#define FOLL_PCI_P2PDMA 0x400
#define FOLL_INTERRUPTIBLE 0x800
#define FOLL_HONOR_NUMA_FAULT 0x1000
#define FOLL_PIN 0x2000
#define FOLL_FAST_ONLY 0x4000
#define FOLL_UNLOCKABLE 0x8000
#define FOLL_MADV_POPULATE 0x10000
#define FOLL_TOUCH 0x20000
#define FOLL_TRIED 0x40000
#define FOLL_REMOTE 0x80000

#define MM_ASSERT_LOCKED(mm) WARN_ON_ONCE(!rwsem_is_locked(&(mm)->mmap_lock))

static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
	return (vma->vm_end - vma->vm_start) >> 12;
}

static inline bool vma_is_anonymous(const struct vm_area_struct *vma)
{
	return !vma->vm_ops;
}

static inline bool is_cow_mapping(vm_flags_t flags)
{
	return (flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
}

static inline bool vma_is_accessible(const struct vm_area_struct *vma)
{
	return vma->vm_flags & VM_ACCESS_FLAGS;
}

static inline unsigned long vma_pgoff_of(const struct vm_area_struct *vma, unsigned long addr)
{
	return vma->vm_pgoff + ((addr - vma->vm_start) >> 12);
}

extern "C" {
extern unsigned long stack_guard_gap;
extern unsigned long mmap_min_addr;
extern int sysctl_max_map_count;
}

static inline unsigned long vm_start_gap(const struct vm_area_struct *vma)
{
	unsigned long start = vma->vm_start, gap = 0;
	if (vma->vm_flags & VM_GROWSDOWN)
		gap = stack_guard_gap;
	else if (vma->vm_flags & VM_SHADOWSTACK)
		gap = 4096;
	return start > gap ? start - gap : 0;
}

static inline unsigned long vm_end_gap(const struct vm_area_struct *vma)
{
	return vma->vm_end;
}

/* The search request of vm_unmapped_area. */
#define VM_UNMAPPED_AREA_TOPDOWN 1
struct vm_unmapped_area_info {
	unsigned long flags;
	unsigned long length;
	unsigned long low_limit;
	unsigned long high_limit;
	unsigned long align_mask;
	unsigned long align_offset;
	unsigned long start_gap;
};

struct list_head;
struct rlimit;

/* Pages gathered by an unmap, freed once the translations are gone. */
#define MMU_GATHER_BUNDLE 64
struct mmu_gather {
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end;
	unsigned int fullmm : 1;
	unsigned int need_flush_all : 1;
	unsigned int freed_tables : 1;
	unsigned int cleared_ptes : 1;
	unsigned int cleared_pmds : 1;
	unsigned int cleared_puds : 1;
	unsigned int cleared_p4ds : 1;
	unsigned int nr;
	struct page *pages[MMU_GATHER_BUNDLE];
	unsigned int nr_tables;
	struct page *tables[MMU_GATHER_BUNDLE];
};

/* The address-space lock. */
static inline void mmap_init_lock(struct mm_struct *mm)
{
	init_rwsem(&mm->mmap_lock);
}
static inline void mmap_write_lock(struct mm_struct *mm)
{
	down_write(&mm->mmap_lock);
}
static inline int mmap_write_lock_killable(struct mm_struct *mm)
{
	down_write(&mm->mmap_lock);
	return 0;
}
static inline void mmap_write_unlock(struct mm_struct *mm)
{
	/* Every per-area write mark taken under this lock ends here. */
	WRITE_ONCE(mm->mm_lock_seq, mm->mm_lock_seq + 1);
	up_write(&mm->mmap_lock);
}
static inline void mmap_write_downgrade(struct mm_struct *mm)
{
	WRITE_ONCE(mm->mm_lock_seq, mm->mm_lock_seq + 1);
	downgrade_write(&mm->mmap_lock);
}
static inline void mmap_read_lock(struct mm_struct *mm)
{
	down_read(&mm->mmap_lock);
}
static inline int mmap_read_lock_killable(struct mm_struct *mm)
{
	down_read(&mm->mmap_lock);
	return 0;
}
static inline bool mmap_read_trylock(struct mm_struct *mm)
{
	return down_read_trylock(&mm->mmap_lock);
}
static inline void mmap_read_unlock(struct mm_struct *mm)
{
	up_read(&mm->mmap_lock);
}
static inline bool mmap_lock_is_locked(struct mm_struct *mm)
{
	return rwsem_is_locked(&mm->mmap_lock);
}
static inline void mmap_assert_locked(struct mm_struct *mm)
{
	MM_ASSERT_LOCKED(mm);
}
static inline void mmap_assert_write_locked(struct mm_struct *mm)
{
	MM_ASSERT_LOCKED(mm);
}
/* Marks an area write-locked for the rest of the current mmap write section. */
static inline void vma_start_write(struct vm_area_struct *vma)
{
	vma->vm_lock_seq = vma->vm_mm->mm_lock_seq;
}

/* Resident-set counters. */
static inline unsigned long get_mm_counter(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);
	return v < 0 ? 0 : (unsigned long)v;
}
static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat[member]);
}
static inline void inc_mm_counter(struct mm_struct *mm, int member)
{
	add_mm_counter(mm, member, 1);
}
static inline void dec_mm_counter(struct mm_struct *mm, int member)
{
	add_mm_counter(mm, member, -1);
}
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
	return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
	       get_mm_counter(mm, MM_SHMEMPAGES);
}

static inline struct cpumask *mm_cpumask(struct mm_struct *mm)
{
	return &mm->cpu_bitmap;
}

/* References to an address space. */
static inline void mmgrab(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}
static inline void mmget(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_users);
}
static inline bool mmget_not_zero(struct mm_struct *mm)
{
	return atomic_inc_not_zero(&mm->mm_users);
}

extern "C" {
extern struct mm_struct init_mm;

void mmap_init(void);

/* Life of an address space. */
struct mm_struct *mm_alloc(void);
void __mmdrop(struct mm_struct *mm);
void mmdrop(struct mm_struct *mm);
void mmgrab_lazy_tlb(struct mm_struct *mm);
void mmdrop_lazy_tlb(struct mm_struct *mm);
void mmdrop_lazy_tlb_sched(struct mm_struct *mm);
void mmput(struct mm_struct *mm);
void exit_mmap(struct mm_struct *mm);
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
int mm_init_pgd(struct mm_struct *mm);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);

/* Areas. */
struct vm_area_struct *vm_area_alloc(struct mm_struct *mm);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void vm_area_free(struct vm_area_struct *vma);
void vma_init(struct vm_area_struct *vma, struct mm_struct *mm);
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev);
struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr,
					     unsigned long end_addr);
struct vm_area_struct *vma_lookup(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr);
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
		int new_below);
int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr,
	      int new_below);
void remove_vma(struct vm_area_struct *vma, bool unreachable);
struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start,
					unsigned long end, unsigned long new_flags);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
				unsigned long len, unsigned long pgoff, bool *need_rmap_locks);
struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma,
					unsigned long delta);

/* Flags and protections. */
pgprot_t vm_get_page_prot(unsigned long vm_flags);
void vma_set_page_prot(struct vm_area_struct *vma);
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot);
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages);
bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes);
void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages);

/* Address selection. */
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info);
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				  unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr,
				   unsigned long len, unsigned long pgoff, unsigned long flags);
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp,
					   unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags,
					   vm_flags_t vm_flags);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags, vm_flags_t vm_flags);
void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack);
unsigned long arch_mmap_rnd(void);
unsigned long get_mmap_base(int is_legacy);
unsigned long task_size_64bit(int full_addr_space);
bool mmap_address_hint_valid(unsigned long addr, unsigned long len);

/* Mapping calls (the lock-taking front doors take the current task's address space). */
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flags, vm_flags_t vm_flags,
		      unsigned long pgoff, unsigned long *populate, struct list_head *uf);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  vm_flags_t vm_flags, unsigned long pgoff, struct list_head *uf);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len,
		      unsigned long prot, unsigned long flag, unsigned long offset);
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff);
int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start,
		  size_t len, struct list_head *uf, bool unlock);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf);
int vm_munmap(unsigned long start, size_t len);
int __vm_munmap(unsigned long start, size_t len, bool unlock);
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags);
unsigned long do_brk_syscall(unsigned long brk);
int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey);
int mprotect_fixup(struct vma_iterator *vmi, struct mmu_gather *tlb, struct vm_area_struct *vma,
		   struct vm_area_struct **pprev, unsigned long start, unsigned long end,
		   unsigned long newflags);
unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
			unsigned long flags, unsigned long new_addr);
int expand_stack_locked(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr,
						unsigned long len, unsigned long vm_flags,
						const struct vm_special_mapping *spec);
bool vma_is_special_mapping(const struct vm_area_struct *vma,
			    const struct vm_special_mapping *sm);

/* The system calls' bodies. */
long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long off);
long sys_munmap(unsigned long addr, size_t len);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_brk(unsigned long brk);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len,
		unsigned long flags, unsigned long new_addr);

/* Faults. */
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address,
					    struct pt_regs *regs);
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address);
vm_fault_t do_anonymous_page(struct vm_fault *vmf);
vm_fault_t do_wp_page(struct vm_fault *vmf);
vm_fault_t finish_fault(struct vm_fault *vmf);
int fixup_user_fault(struct mm_struct *mm, unsigned long address, unsigned int fault_flags,
		     bool *unlocked);
extern unsigned long zero_pfn;
extern u8 empty_zero_page[4096];
int init_zero_pfn(void);

/* Page tables of user ranges. */
int __pte_alloc(struct mm_struct *mm, pmd_t *pmd);
int __pmd_alloc(struct mm_struct *mm, pud_t *pud, unsigned long address);
int __pud_alloc(struct mm_struct *mm, p4d_t *p4d, unsigned long address);
int __p4d_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
pte_t *pte_offset_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr,
			   spinlock_t **ptlp);
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long address,
			   unsigned long size, struct zap_details *details);
void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin,
			 loff_t const holelen, int even_cows);
void unmap_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long nr,
			 bool even_cows);
void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end,
		bool mm_wr_locked);
void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end,
		    unsigned long floor, unsigned long ceiling);
long change_protection(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		       unsigned long end, unsigned long cp_flags);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
			       struct vm_area_struct *new_vma, unsigned long new_addr,
			       unsigned long len, bool need_rmap_locks, bool for_stack);

/* TLB gather. */
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm);
void tlb_finish_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu(struct mmu_gather *tlb);
bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, bool delay_rmap,
			    int page_size);
void tlb_remove_table(struct mmu_gather *tlb, void *table);

/* Reverse map of anonymous pages. */
void anon_vma_init(void);
int __anon_vma_prepare(struct vm_area_struct *vma);
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma,
			     unsigned long address, int flags);
void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			      struct vm_area_struct *vma, unsigned long address, int flags);
void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			      struct vm_area_struct *vma);
void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr_pages,
			    struct vm_area_struct *vma);
int folio_mapcount(const struct folio *folio);

/* get_user_pages. */
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages);
long get_user_pages_remote(struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
			   unsigned int gup_flags, struct page **pages, int *locked);
long pin_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags,
		    struct page **pages);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
			     unsigned int gup_flags);
void unpin_user_pages(struct page **pages, unsigned long npages);
struct page *get_dump_page(unsigned long addr);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start,
			     unsigned long end, int *locked);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len,
		     unsigned int gup_flags);

/* Translation caches of user mappings. */
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long a);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next,
			struct task_struct *tsk);
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);
void leave_mm(void);
void init_new_context(struct task_struct *tsk, struct mm_struct *mm);
/* The architecture's per-process state a fork copies (the LDT): 0 or -ENOMEM. */
int arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm);
void destroy_context(struct mm_struct *mm);
}

/* Bits of change_protection's cp_flags. */
#define MM_CP_TRY_CHANGE_WRITABLE 0x1
#define MM_CP_PROT_NUMA 0x2
#define MM_CP_UFFD_WP 0x4
#define MM_CP_UFFD_WP_RESOLVE 0x8

/*
 * What a zap of a file range spares: without even_cows the private copies
 * a process made of the file's pages stay (a hole punched in the file
 * does not take away what a process wrote to its own copy).
 */
struct zap_details {
	struct folio *single_folio;
	bool even_cows;
};

/* folio_add_new_anon_rmap flags. */
#define RMAP_NONE 0x0
#define RMAP_EXCLUSIVE 0x1

[[nodiscard]] static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
	if (vma->anon_vma)
		return 0;
	return __anon_vma_prepare(vma);
}

/* Anonymous pages point at their anon_vma with bit 0 of `mapping` set. */
#define PAGE_MAPPING_ANON 0x1UL
static inline bool folio_test_anon(const struct folio *folio)
{
	return ((unsigned long)folio->mapping & PAGE_MAPPING_ANON) != 0;
}
static inline bool PageAnon(const struct page *page)
{
	return folio_test_anon((const struct folio *)compound_head(page));
}

/* Areas from start onwards, for as long as they begin below end. */
#define for_each_vma_range(__vmi, __vma, __end)                                                 \
	while (((__vma) = (struct vm_area_struct *)mas_find(&(__vmi).mas, (__end) - 1)) != nullptr)
#define for_each_vma(__vmi, __vma)                                                              \
	while (((__vma) = (struct vm_area_struct *)mas_find(&(__vmi).mas, ULONG_MAX)) != nullptr)

static inline struct vm_area_struct *vma_next(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_find(&vmi->mas, ULONG_MAX);
}
static inline struct vm_area_struct *vma_prev(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_prev(&vmi->mas, 0);
}
static inline struct vm_area_struct *vma_find(struct vma_iterator *vmi, unsigned long max)
{
	return (struct vm_area_struct *)mas_find(&vmi->mas, max - 1);
}
static inline void vma_iter_set(struct vma_iterator *vmi, unsigned long addr)
{
	mas_set(&vmi->mas, addr);
}
static inline void vma_iter_init(struct vma_iterator *vmi, struct mm_struct *mm,
				 unsigned long addr)
{
	mas_init(&vmi->mas, &mm->mm_mt, addr);
}
static inline struct vm_area_struct *vma_iter_load(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_walk(&vmi->mas);
}
