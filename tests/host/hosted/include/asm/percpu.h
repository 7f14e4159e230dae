/*
 * Hosted layer: per-CPU access without a segment base. Host threads stand
 * for CPUs, so "the running CPU's copy" is the copy of the thread's CPU
 * number, reached through the offset table like any other CPU's. Each
 * operation is one relaxed atomic on that copy: host threads are not
 * pinned the way a kernel's preemption-off region pins a CPU, and another
 * thread may read the copy while it changes (a per-CPU counter summed
 * over all CPUs).
 *
 * Static per-CPU variables go into one section with a plain name, so the
 * linker brackets it with __start_ and __stop_ symbols for the hosted
 * per-CPU set-up to copy.
 */
#pragma once

#define PER_CPU_SECTION(sec) "kavro_percpu"

extern "C" {
extern unsigned long __per_cpu_offset[];
int smp_processor_id(void);
}

/* Hidden from the compiler's object-size reasoning, as per_cpu_ptr is. */
#define __hosted_cpu_ptr(ptr)                                                  \
	({                                                                     \
		unsigned long __pcpu_addr;                                     \
		__asm__("" : "=r"(__pcpu_addr) : "0"(ptr));                    \
		(__typeof__(ptr))(__pcpu_addr + __per_cpu_offset[smp_processor_id()]); \
	})

#define arch_raw_cpu_ptr(ptr) __hosted_cpu_ptr(ptr)

#define arch_this_cpu_read(pcp) __atomic_load_n(__hosted_cpu_ptr(&(pcp)), __ATOMIC_RELAXED)
#define arch_this_cpu_write(pcp, val)                                          \
	__atomic_store_n(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(val), __ATOMIC_RELAXED)
#define arch_this_cpu_add(pcp, val)                                            \
	((void)__atomic_fetch_add(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(val), __ATOMIC_RELAXED))
#define arch_this_cpu_and(pcp, val)                                            \
	((void)__atomic_fetch_and(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(val), __ATOMIC_RELAXED))
#define arch_this_cpu_or(pcp, val)                                             \
	((void)__atomic_fetch_or(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(val), __ATOMIC_RELAXED))
#define arch_this_cpu_add_return(pcp, val)                                     \
	__atomic_add_fetch(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(val), __ATOMIC_RELAXED)
#define arch_this_cpu_xchg(pcp, nval)                                          \
	__atomic_exchange_n(__hosted_cpu_ptr(&(pcp)), (__typeof__(pcp))(nval), __ATOMIC_RELAXED)
#define arch_this_cpu_cmpxchg(pcp, oval, nval)                                 \
	({                                                                     \
		__typeof__(pcp) __pcpu_old = (oval);                           \
		__atomic_compare_exchange_n(__hosted_cpu_ptr(&(pcp)), &__pcpu_old, \
					    (__typeof__(pcp))(nval), false,    \
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED); \
		__pcpu_old;                                                    \
	})
#define arch_this_cpu_try_cmpxchg(pcp, ovalp, nval)                            \
	__atomic_compare_exchange_n(__hosted_cpu_ptr(&(pcp)), (ovalp), (__typeof__(pcp))(nval), \
				    false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)

/* The 16-byte pair: compared and replaced as one, like the instruction. */
#define arch_this_cpu_try_cmpxchg128(pcp, ovalp, nval)                         \
	({                                                                     \
		static_assert(sizeof(pcp) == 16, "a 16-byte per-CPU pair");    \
		__hosted_cpu_cmpxchg128((unsigned __int128 *)__hosted_cpu_ptr(&(pcp)), \
					(unsigned __int128 *)(ovalp),          \
					(unsigned __int128)(nval));            \
	})
#define arch_this_cpu_cmpxchg128(pcp, oval, nval)                              \
	({                                                                     \
		unsigned __int128 __pcpu_seen = (unsigned __int128)(oval);     \
		arch_this_cpu_try_cmpxchg128(pcp, &__pcpu_seen, nval);         \
		__pcpu_seen;                                                   \
	})

extern "C" bool __hosted_cpu_cmpxchg128(unsigned __int128 *p, unsigned __int128 *old,
					unsigned __int128 nval);
