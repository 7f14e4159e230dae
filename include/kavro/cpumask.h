/*
 * CPU masks: bitmaps indexed by CPU number.
 *
 * Every operation acts on the first nr_cpu_ids members only; members at or
 * above it are tail bits. A struct cpumask is always the full 8192 bits,
 * but a cpumask_var_t holds only cpumask_size() bytes, so nothing here may
 * touch a word beyond BITS_TO_LONGS(nr_cpu_ids).
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/bitmap.h>
#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/numa.h>
#include <kavro/smp.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <kavro/uaccess.h>

#include <kavro/cpumask_types.h>

static_assert(NR_CPUS <= CPUMASK_MAX_BITS, "a CPU number must fit a cpumask");

/* Separately allocated, cpumask_size() bytes long. */
typedef struct cpumask *cpumask_var_t;

#define cpumask_bits(maskp) ((maskp)->bits)
#define nr_cpumask_bits nr_cpu_ids

/* For "%*pb" and "%*pbl". */
#define cpumask_pr_args(maskp) nr_cpu_ids, cpumask_bits(maskp)

extern "C" {
/* Maintained by CPU management; read through the cpu_*_mask pointers. */
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_active_mask;
/* CPUs on their way down in the hotplug state machine. */
extern struct cpumask __cpu_dying_mask;
// CPUs that have run their starting steps at least once since boot.
extern struct cpumask cpus_booted_once_mask;
extern atomic_t __num_online_cpus;

/* One bit set per row: the rows behind cpumask_of(). */
extern const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];

/* Adds or removes a CPU in the online mask, keeping the online count equal to its weight. */
void set_cpu_online(unsigned int cpu, bool online);

bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node);
void free_cpumask_var(cpumask_var_t mask);
void alloc_bootmem_cpumask_var(cpumask_var_t *mask);
void free_bootmem_cpumask_var(cpumask_var_t mask);

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_any_distribute(const struct cpumask *srcp);
}

#define cpu_possible_mask ((const struct cpumask *)&__cpu_possible_mask)
#define cpu_online_mask ((const struct cpumask *)&__cpu_online_mask)
#define cpu_present_mask ((const struct cpumask *)&__cpu_present_mask)
#define cpu_active_mask ((const struct cpumask *)&__cpu_active_mask)
#define cpu_dying_mask ((const struct cpumask *)&__cpu_dying_mask)

/* Bytes of a cpumask_var_t: only the words that nr_cpu_ids needs. */
static inline unsigned int cpumask_size(void)
{
	return bitmap_size_bytes(nr_cpumask_bits);
}

static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, NUMA_NO_NODE);
}

static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, NUMA_NO_NODE);
}

static inline bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}

/* Searches: each returns a CPU number, or nr_cpu_ids (or more) for none. */
static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	return find_first_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_first_zero(const struct cpumask *srcp)
{
	return find_first_zero_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_first_and(const struct cpumask *src1p,
					     const struct cpumask *src2p)
{
	return find_first_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline unsigned int cpumask_first_and_and(const struct cpumask *src1p,
						 const struct cpumask *src2p,
						 const struct cpumask *src3p)
{
	return find_first_and_and_bit(cpumask_bits(src1p), cpumask_bits(src2p),
				      cpumask_bits(src3p), nr_cpumask_bits);
}

static inline unsigned int cpumask_last(const struct cpumask *srcp)
{
	return find_last_bit(cpumask_bits(srcp), nr_cpumask_bits);
}

/* The next member after n (n = -1 starts at CPU 0). */
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, (unsigned int)(n + 1));
}

static inline unsigned int cpumask_next_zero(int n, const struct cpumask *srcp)
{
	return find_next_zero_bit(cpumask_bits(srcp), nr_cpumask_bits, (unsigned int)(n + 1));
}

static inline unsigned int cpumask_next_and(int n, const struct cpumask *src1p,
					    const struct cpumask *src2p)
{
	return find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits,
				 (unsigned int)(n + 1));
}

static inline unsigned int cpumask_next_andnot(int n, const struct cpumask *src1p,
					       const struct cpumask *src2p)
{
	return find_next_andnot_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits,
				    (unsigned int)(n + 1));
}

/* Rank searches: the member of rank cpu (from 0). */
static inline unsigned int cpumask_nth(unsigned int cpu, const struct cpumask *srcp)
{
	return find_nth_bit(cpumask_bits(srcp), nr_cpumask_bits, cpu);
}

static inline unsigned int cpumask_nth_and(unsigned int cpu, const struct cpumask *srcp1,
					   const struct cpumask *srcp2)
{
	return find_nth_and_bit(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits, cpu);
}

static inline unsigned int cpumask_nth_andnot(unsigned int cpu, const struct cpumask *srcp1,
					      const struct cpumask *srcp2)
{
	return find_nth_andnot_bit(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits,
				   cpu);
}

static inline unsigned int cpumask_nth_and_andnot(unsigned int cpu, const struct cpumask *srcp1,
						  const struct cpumask *srcp2,
						  const struct cpumask *srcp3)
{
	return find_nth_and_andnot_bit(cpumask_bits(srcp1), cpumask_bits(srcp2),
				       cpumask_bits(srcp3), nr_cpumask_bits, cpu);
}

#define cpumask_any(srcp) cpumask_first(srcp)
#define cpumask_any_and(src1p, src2p) cpumask_first_and((src1p), (src2p))

/* Walks. */
#define for_each_cpu(cpu, mask) for_each_set_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)
#define for_each_cpu_not(cpu, mask) for_each_clear_bit(cpu, cpumask_bits(mask), nr_cpumask_bits)
#define for_each_cpu_and(cpu, mask1, mask2)                                    \
	for_each_and_bit(cpu, cpumask_bits(mask1), cpumask_bits(mask2), nr_cpumask_bits)
#define for_each_cpu_andnot(cpu, mask1, mask2)                                 \
	for ((cpu) = 0;                                                        \
	     (cpu) = find_next_andnot_bit(cpumask_bits(mask1), cpumask_bits(mask2), \
					  nr_cpumask_bits, (cpu)),             \
	     (cpu) < nr_cpumask_bits;                                          \
	     (cpu)++)
/* Every member once, from start (inclusive) round to just before it. */
#define for_each_cpu_wrap(cpu, mask, start)                                    \
	for ((cpu) = cpumask_next_wrap((int)(start) - 1, (mask), (int)(start), false); \
	     (cpu) < nr_cpumask_bits;                                          \
	     (cpu) = cpumask_next_wrap((int)(cpu), (mask), (int)(start), true))

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu) for_each_cpu((cpu), cpu_present_mask)

/* Single members. The plain forms are atomic, the __ forms are not. */
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	set_bit(cpu, cpumask_bits(dstp));
}

static inline void __cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__set_bit(cpu, cpumask_bits(dstp));
}

static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	clear_bit(cpu, cpumask_bits(dstp));
}

static inline void __cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
	__clear_bit(cpu, cpumask_bits(dstp));
}

static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *cpumask)
{
	return test_bit(cpu, cpumask_bits(cpumask));
}

static inline bool cpumask_test_and_set_cpu(unsigned int cpu, struct cpumask *cpumask)
{
	return test_and_set_bit(cpu, cpumask_bits(cpumask));
}

static inline bool cpumask_test_and_clear_cpu(unsigned int cpu, struct cpumask *cpumask)
{
	return test_and_clear_bit(cpu, cpumask_bits(cpumask));
}

/* Whole masks. */
static inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(cpumask_bits(dstp), nr_cpumask_bits);
}

static inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(cpumask_bits(dstp), nr_cpumask_bits);
}

static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p,
			       const struct cpumask *src2p)
{
	return bitmap_and(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			  nr_cpumask_bits);
}

static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p,
			      const struct cpumask *src2p)
{
	bitmap_or(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline void cpumask_xor(struct cpumask *dstp, const struct cpumask *src1p,
			       const struct cpumask *src2p)
{
	bitmap_xor(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p,
				  const struct cpumask *src2p)
{
	return bitmap_andnot(cpumask_bits(dstp), cpumask_bits(src1p), cpumask_bits(src2p),
			     nr_cpumask_bits);
}

static inline void cpumask_complement(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_complement(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}

static inline bool cpumask_equal(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_equal(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_or_equal(const struct cpumask *src1p, const struct cpumask *src2p,
				    const struct cpumask *src3p)
{
	return bitmap_or_equal(cpumask_bits(src1p), cpumask_bits(src2p), cpumask_bits(src3p),
			       nr_cpumask_bits);
}

static inline bool cpumask_intersects(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_intersects(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_subset(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_subset(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits);
}

static inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline bool cpumask_full(const struct cpumask *srcp)
{
	return bitmap_full(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return bitmap_weight(cpumask_bits(srcp), nr_cpumask_bits);
}

static inline unsigned int cpumask_weight_and(const struct cpumask *srcp1,
					      const struct cpumask *srcp2)
{
	return bitmap_weight_and(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static inline unsigned int cpumask_weight_andnot(const struct cpumask *srcp1,
						 const struct cpumask *srcp2)
{
	return bitmap_weight_andnot(cpumask_bits(srcp1), cpumask_bits(srcp2), nr_cpumask_bits);
}

static inline void cpumask_shift_right(struct cpumask *dstp, const struct cpumask *srcp, int n)
{
	bitmap_shift_right(cpumask_bits(dstp), cpumask_bits(srcp), n, nr_cpumask_bits);
}

static inline void cpumask_shift_left(struct cpumask *dstp, const struct cpumask *srcp, int n)
{
	bitmap_shift_left(cpumask_bits(dstp), cpumask_bits(srcp), n, nr_cpumask_bits);
}

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(cpumask_bits(dstp), cpumask_bits(srcp), nr_cpumask_bits);
}

/*
 * The mask holding only cpu. The returned pointer is backed up by
 * cpu / BITS_PER_LONG words from a row whose first word has the bit, so
 * the lower words fall on earlier rows' zero tails; reads stop at
 * nr_cpu_ids <= NR_CPUS bits and so stay inside the table.
 */
static inline const struct cpumask *get_cpu_mask(unsigned int cpu)
{
	const unsigned long *p = cpu_bit_bitmap[1 + cpu % BITS_PER_LONG];
	p -= cpu / BITS_PER_LONG;
	return (const struct cpumask *)p;
}
#define cpumask_of(cpu) get_cpu_mask(cpu)

/* The global masks. */
static inline unsigned int num_online_cpus(void)
{
	return (unsigned int)atomic_read(&__num_online_cpus);
}
#define num_possible_cpus() cpumask_weight(cpu_possible_mask)
#define num_present_cpus() cpumask_weight(cpu_present_mask)
#define num_active_cpus() cpumask_weight(cpu_active_mask)

static inline bool cpu_online(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_online_mask);
}

static inline bool cpu_possible(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_possible_mask);
}

static inline bool cpu_present(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_present_mask);
}

static inline bool cpu_active(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

static inline bool cpu_dying(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_dying_mask);
}

static inline void set_cpu_dying(unsigned int cpu, bool dying)
{
	if (dying)
		cpumask_set_cpu(cpu, &__cpu_dying_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_dying_mask);
}

static inline void set_cpu_possible(unsigned int cpu, bool possible)
{
	if (possible)
		cpumask_set_cpu(cpu, &__cpu_possible_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_possible_mask);
}

static inline void set_cpu_present(unsigned int cpu, bool present)
{
	if (present)
		cpumask_set_cpu(cpu, &__cpu_present_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_present_mask);
}

static inline void set_cpu_active(unsigned int cpu, bool active)
{
	if (active)
		cpumask_set_cpu(cpu, &__cpu_active_mask);
	else
		cpumask_clear_cpu(cpu, &__cpu_active_mask);
}

/* Text forms, with nmaskbits = nr_cpu_ids. */
#include <kavro/bitmap-str.h>

[[nodiscard]] static inline int cpumask_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parse(buf, UINT_MAX, cpumask_bits(dstp), nr_cpumask_bits);
}

[[nodiscard]] static inline int cpumask_parse_user(UserPtr<const char> buf, int len,
						   struct cpumask *dstp)
{
	return bitmap_parse_user(buf, len, cpumask_bits(dstp), nr_cpumask_bits);
}

[[nodiscard]] static inline int cpumask_parselist_user(UserPtr<const char> buf, int len,
						       struct cpumask *dstp)
{
	return bitmap_parselist_user(buf, len, cpumask_bits(dstp), nr_cpumask_bits);
}

[[nodiscard]] static inline int cpulist_parse(const char *buf, struct cpumask *dstp)
{
	return bitmap_parselist(buf, cpumask_bits(dstp), nr_cpumask_bits);
}

static inline int cpumap_print_to_pagebuf(bool list, char *buf, const struct cpumask *mask)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), nr_cpumask_bits);
}

static inline int cpumap_print_bitmask_to_buf(char *buf, const struct cpumask *mask, loff_t off,
					      size_t count)
{
	return bitmap_print_bitmask_to_buf(buf, cpumask_bits(mask), nr_cpumask_bits, off, count);
}

static inline int cpumap_print_list_to_buf(char *buf, const struct cpumask *mask, loff_t off,
					   size_t count)
{
	return bitmap_print_list_to_buf(buf, cpumask_bits(mask), nr_cpumask_bits, off, count);
}
