/*
 * Dynamic per-CPU memory. One allocation reserves the same offset in every
 * CPU's unit of a chunk; the returned per-CPU pointer is used like the
 * address of a static per-CPU variable (per_cpu_ptr, this_cpu_ptr and the
 * this_cpu operations of <kavro/percpu-defs.h>).
 */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>
#include <kavro/percpu-defs.h>
#include <kavro/smp.h>

/* Allocation granularity of a chunk: one map bit per 4 bytes. */
#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)

/* One metadata block per page of a unit. */
#define PCPU_BITMAP_BLOCK_SIZE 4096
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)

#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (20 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_RESERVE (28 << 10)

/* The largest and most aligned dynamic allocation. */
#define PCPU_MAX_ALLOC_SIZE (32 << 10)

/* cpu_map value of a unit no CPU uses. */
#define PCPU_UNIT_UNUSED NR_CPUS

struct pcpu_group_info {
	int nr_units;		   /* aligned # of units */
	unsigned long base_offset; /* base address offset */
	unsigned int *cpu_map;	   /* unit->cpu map, PCPU_UNIT_UNUSED for empty */
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t __ai_size; /* internal, don't use */
	int nr_groups;
	struct pcpu_group_info groups[];
};

enum pcpu_fc {
	PCPU_FC_AUTO,
	PCPU_FC_EMBED,
	PCPU_FC_PAGE,
	PCPU_FC_NR,
};

typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);
typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);

extern "C" {
extern const char *const pcpu_fc_names[PCPU_FC_NR];
extern enum pcpu_fc pcpu_chosen_fc;
extern void *pcpu_base_addr;
/* Byte offset of each CPU's unit from a chunk's base. */
extern const unsigned long *pcpu_unit_offsets;
/* Set (release) by setup_per_cpu_areas once every CPU's offset is known. */
extern bool pcpu_areas_ready;
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

/* First-chunk set-up, called once by the architecture at boot. */
struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
					      size_t atom_size,
					      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
			   pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
int pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
/* Architecture: build the page tables that will map a page-builder unit page. */
void pcpu_populate_pte(unsigned long addr);
void setup_per_cpu_areas(void);

/*
 * Allocation. The result is zeroed in every CPU's unit, or NULL. A gfp
 * weaker than GFP_KERNEL makes the request atomic: it is served from
 * memory that is already backed and never sleeps.
 */
void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp);
void *__alloc_percpu(size_t size, size_t align);
void *__alloc_reserved_percpu(size_t size, size_t align);
/* NULL is ignored; callable from any context. */
void free_percpu(void *ptr);

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);
}

#define alloc_percpu_gfp(type, gfp)                                            \
	((type *)__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type) ((type *)__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_noprof(type) alloc_percpu(type)

/* Scoped ownership for users that free on every error path. */
template <typename T> class percpu_ptr_guard {
public:
	explicit percpu_ptr_guard(T *p) : p_(p) {}
	~percpu_ptr_guard() { free_percpu(p_); }
	percpu_ptr_guard(const percpu_ptr_guard &) = delete;
	percpu_ptr_guard &operator=(const percpu_ptr_guard &) = delete;
	T *get() const { return p_; }
	T *release()
	{
		T *p = p_;
		p_ = nullptr;
		return p;
	}

private:
	T *p_;
};
