/* The architecture's part of an address space. */
#pragma once

#include <kavro/atomic.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/types.h>

struct ldt_struct;
struct vdso_image;

/* The address space may show the legacy vsyscall page (64-bit programs). */
#define MM_CONTEXT_HAS_VSYSCALL (1U << 1)

typedef struct {
	/* Unique for the life of the system; never reused, so PCID slots can name it. */
	u64 ctx_id;
	/* Bumped by every flush request; CPUs record the generation they caught up to. */
	atomic64_t tlb_gen;
	struct ldt_struct *ldt;
	/* Serialises modify_ldt callers; readers of the table share it. */
	struct rw_semaphore ldt_usr_sem;
	/* Orders a new table's installation against fork's copy. */
	struct mutex lock;
	/* MM_CONTEXT_* bits. */
	unsigned short flags;
	void *vdso;
	const struct vdso_image *vdso_image;
	atomic_t perf_rdpmc_allowed;
	/* Protection keys: key 0 is always allocated. */
	u16 pkey_allocation_map;
	s16 execute_only_pkey;
} mm_context_t;
