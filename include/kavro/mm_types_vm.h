/*
 * Address spaces: the memory map of a process (`mm_struct`), its areas
 * (`vm_area_struct`), the anonymous reverse-map objects, and the
 * descriptor every page fault is handled through.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/maple_tree.h>
#include <kavro/rbtree_types.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock_types.h>
#include <kavro/types.h>
#include <asm/mmu.h>
#include <asm/pgtable_types.h>

struct file;
struct kavro_binfmt;
struct mempolicy;
struct page;
struct folio;
struct pt_regs;
struct task_struct;
struct userfaultfd_ctx;
struct vm_area_struct;
struct vm_fault;
struct mm_struct;

typedef unsigned long vm_flags_t;
typedef unsigned int vm_fault_t;

/*
 * The root object of anonymous memory shared through fork: every private
 * page a process faulted in points at the anon_vma of its area, and the
 * areas that may map that page are reached through the chains linked to
 * it.
 */
struct anon_vma {
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	atomic_t refcount;
	/* Areas that use this object as their own anon_vma (not through a parent). */
	unsigned long num_children;
	unsigned long num_active_vmas;
	struct anon_vma *parent;
	struct rb_root_cached rb_root;
};

/* One link between an area and an anon_vma its pages may belong to. */
struct anon_vma_chain {
	struct vm_area_struct *vma;
	struct anon_vma *anon_vma;
	struct list_head same_vma;
	struct rb_node rb;
	unsigned long rb_subtree_last;
};

struct vm_userfaultfd_ctx {
	struct userfaultfd_ctx *ctx;
};

struct vma_lock {
	struct rw_semaphore lock;
};

struct vm_area_struct {
	unsigned long vm_start;
	unsigned long vm_end;
	struct mm_struct *vm_mm;
	pgprot_t vm_page_prot;
	vm_flags_t vm_flags;
	bool detached;
	int vm_lock_seq;
	struct vma_lock *vm_lock;
	struct {
		struct rb_node rb;
		unsigned long rb_subtree_last;
	} shared;
	struct list_head anon_vma_chain;
	struct anon_vma *anon_vma;
	const struct vm_operations_struct *vm_ops;
	unsigned long vm_pgoff;
	struct file *vm_file;
	void *vm_private_data;
	struct mempolicy *vm_policy;
	struct vm_userfaultfd_ctx vm_userfaultfd_ctx;
};

/* Resident-set counters of an address space. */
enum {
	MM_FILEPAGES,
	MM_ANONPAGES,
	MM_SWAPENTS,
	MM_SHMEMPAGES,
	NR_MM_COUNTERS
};

/* Bits of `mm_struct.flags`. */
#define MMF_DUMPABLE_BITS 2
#define MMF_HAS_UPROBES 19
#define MMF_OOM_SKIP 21
#define MMF_UNSTABLE 22
#define MMF_TOPDOWN 31

/* Entries of the saved auxiliary vector, pairs plus the terminator. */
#define AT_VECTOR_SIZE 52

struct mm_struct {
	struct maple_tree mm_mt;
	unsigned long mmap_base;
	unsigned long mmap_legacy_base;
	unsigned long mmap_compat_base;
	unsigned long mmap_compat_legacy_base;
	unsigned long task_size;
	pgd_t *pgd;
	/* Users of the address space (threads, temporary users). */
	atomic_t mm_users;
	/* References to the structure itself; the users count as one. */
	atomic_t mm_count;
	atomic_long_t pgtables_bytes;
	int map_count;
	spinlock_t page_table_lock;
	struct rw_semaphore mmap_lock;
	/* Completed mmap write-lock sections (the per-area write marks end with each). */
	int mm_lock_seq;
	struct list_head mmlist;

	unsigned long hiwater_rss;
	unsigned long hiwater_vm;
	unsigned long total_vm; /* pages mapped */
	unsigned long locked_vm;
	atomic64_t pinned_vm;
	unsigned long data_vm;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long def_flags;

	spinlock_t arg_lock;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[AT_VECTOR_SIZE];

	atomic_long_t rss_stat[NR_MM_COUNTERS];
	unsigned long flags;
	mm_context_t context;
	struct file *exe_file;
	/* The format that loaded the program: it writes the core dump. */
	struct kavro_binfmt *binfmt;
	struct task_struct *owner;
	/* CPUs that may hold translations of this address space. */
	struct cpumask cpu_bitmap;
};

/* Fault flags (`enum fault_flag`). */
enum fault_flag {
	FAULT_FLAG_WRITE = 1 << 0,
	FAULT_FLAG_MKWRITE = 1 << 1,
	FAULT_FLAG_ALLOW_RETRY = 1 << 2,
	FAULT_FLAG_RETRY_NOWAIT = 1 << 3,
	FAULT_FLAG_KILLABLE = 1 << 4,
	FAULT_FLAG_TRIED = 1 << 5,
	FAULT_FLAG_USER = 1 << 6,
	FAULT_FLAG_REMOTE = 1 << 7,
	FAULT_FLAG_INSTRUCTION = 1 << 8,
	FAULT_FLAG_INTERRUPTIBLE = 1 << 9,
	FAULT_FLAG_UNSHARE = 1 << 10,
	FAULT_FLAG_ORIG_PTE_VALID = 1 << 11,
	FAULT_FLAG_VMA_LOCK = 1 << 12,
};

/* Fault results (`vm_fault_t` bits). */
enum vm_fault_reason {
	VM_FAULT_OOM = 0x000001,
	VM_FAULT_SIGBUS = 0x000002,
	VM_FAULT_MAJOR = 0x000004,
	VM_FAULT_HWPOISON = 0x000010,
	VM_FAULT_HWPOISON_LARGE = 0x000020,
	VM_FAULT_SIGSEGV = 0x000040,
	VM_FAULT_NOPAGE = 0x000100,
	VM_FAULT_LOCKED = 0x000200,
	VM_FAULT_RETRY = 0x000400,
	VM_FAULT_FALLBACK = 0x000800,
	VM_FAULT_DONE_COW = 0x001000,
	VM_FAULT_NEEDDSYNC = 0x002000,
	VM_FAULT_COMPLETED = 0x004000,
	VM_FAULT_HINDEX_MASK = 0x0f0000,
};
#define VM_FAULT_ERROR_MASK                                                                      \
	(VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON |                 \
	 VM_FAULT_HWPOISON_LARGE | VM_FAULT_FALLBACK)
static_assert(VM_FAULT_ERROR_MASK == 0x873);

/* One page fault in progress. */
struct vm_fault {
	struct vm_area_struct *vma;
	gfp_t gfp_mask;
	unsigned long pgoff;
	unsigned long address;
	unsigned long real_address;
	unsigned int flags; /* enum fault_flag */
	pmd_t *pmd;
	pud_t *pud;
	union {
		pte_t orig_pte;
		pmd_t orig_pmd;
	};
	struct page *cow_page;
	struct page *page;
	pte_t *pte;
	spinlock_t *ptl;
	struct page *prealloc_pte;
};

/* The operations of a mapping; an area without a table is anonymous. */
struct vm_operations_struct {
	void (*open)(struct vm_area_struct *area);
	void (*close)(struct vm_area_struct *area);
	int (*may_split)(struct vm_area_struct *area, unsigned long addr);
	int (*mremap)(struct vm_area_struct *area);
	int (*mprotect)(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			unsigned long newflags);
	vm_fault_t (*fault)(struct vm_fault *vmf);
	vm_fault_t (*huge_fault)(struct vm_fault *vmf, unsigned int order);
	vm_fault_t (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff,
				unsigned long end_pgoff);
	unsigned long (*pagesize)(struct vm_area_struct *area);
	vm_fault_t (*page_mkwrite)(struct vm_fault *vmf);
	vm_fault_t (*pfn_mkwrite)(struct vm_fault *vmf);
	int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len,
		      int write);
	const char *(*name)(struct vm_area_struct *vma);
	int (*set_policy)(struct vm_area_struct *vma, struct mempolicy *new_);
	struct mempolicy *(*get_policy)(struct vm_area_struct *vma, unsigned long addr,
					unsigned long *ilx);
	struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

/* A kernel-provided mapping (vDSO, vvar, signal trampolines). */
struct vm_special_mapping {
	const char *name;
	struct page **pages;
	vm_fault_t (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma,
			    struct vm_fault *vmf);
	int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
	void (*close)(const struct vm_special_mapping *sm, struct vm_area_struct *vma);
};

/* Cursor over the areas of one address space. */
struct vma_iterator {
	struct ma_state mas;
};

#define VMA_ITERATOR(name, __mm, __addr)                                                        \
	struct vma_iterator name = {                                                             \
		.mas = {                                                                         \
			.tree = &(__mm)->mm_mt, .index = __addr, .last = __addr,                 \
			.node = nullptr, .min = 0, .max = ULONG_MAX, .alloc = nullptr,           \
			.status = ma_start, .depth = 0, .offset = 0, .mas_flags = 0, .end = 0,   \
			.store_type = wr_invalid,                                                \
		},                                                                               \
	}
