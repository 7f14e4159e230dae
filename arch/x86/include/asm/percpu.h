/*
 * x86 per-CPU access. The per-CPU section is linked at address 0, so a
 * per-CPU variable's address is its offset inside every CPU's area. The GS
 * base of each CPU holds the start of its own area (its __per_cpu_offset),
 * so "%gs:var" names the running CPU's copy and every operation below is a
 * single instruction: an interrupt cannot split it and a migration cannot
 * tear it, so none needs interrupts off or a lock prefix (other CPUs do not
 * write this CPU's copy through these operations).
 *
 * Until the per-CPU allocator gives each CPU its area, the boot CPU's GS
 * base and offset are the image's load area (__per_cpu_load).
 */
#pragma once

#include <kavro/compiler.h>
#include <asm/alternative.h>

#define PER_CPU_BASE_SECTION ".data..percpu"
#define PER_CPU_SECTION(sec) PER_CPU_BASE_SECTION sec

extern "C" {
/* This CPU's own __per_cpu_offset entry, kept in its area. */
extern unsigned long this_cpu_off;
/* The 16-byte exchange without CMPXCHG16B; called only from the sites below. */
void this_cpu_cmpxchg16b_emu(void);
}

template <typename T> struct __pcpu_scalar_check {
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
		      "a this_cpu operation works on 1, 2, 4 or 8 bytes");
	static constexpr bool ok = true;
};
/* The value type of a copy that the caller may only read (const). */
template <typename T> struct __pcpu_unqual { using type = T; };
template <typename T> struct __pcpu_unqual<const T> { using type = T; };
template <typename T> struct __pcpu_unqual<volatile T> { using type = T; };
template <typename T> struct __pcpu_unqual<const volatile T> { using type = T; };

#define __pcpu_size_check(pcp) static_assert(__pcpu_scalar_check<__typeof__(pcp)>::ok, "")

/*
 * Not volatile: the offset of the running CPU changes only with a migration,
 * and every way to allow one (preempt_enable, local_irq_restore) is a
 * compiler barrier that makes the compiler read it again.
 */
#define arch_raw_cpu_ptr(ptr)                                                  \
	({                                                                     \
		unsigned long __pcpu_p = (unsigned long)(ptr);                 \
		asm("add %%gs:%1, %0" : "+r"(__pcpu_p) : "m"(this_cpu_off));   \
		(__typeof__(ptr))__pcpu_p;                                     \
	})

#define arch_this_cpu_read(pcp)                                                \
	({                                                                     \
		__pcpu_size_check(pcp);                                        \
		typename __pcpu_unqual<__typeof__(pcp)>::type __pcpu_ret;      \
		asm volatile("mov %%gs:%1, %0" : "=r"(__pcpu_ret) : "m"(pcp)); \
		__pcpu_ret;                                                    \
	})

#define arch_this_cpu_write(pcp, val)                                          \
	do {                                                                   \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) __pcpu_val = (val);                            \
		asm volatile("mov %1, %%gs:%0" : "=m"(pcp) : "r"(__pcpu_val)); \
	} while (0)

#define __arch_this_cpu_rmw(insn, pcp, val)                                    \
	do {                                                                   \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) __pcpu_val = (__typeof__(pcp))(val);           \
		asm volatile(insn " %1, %%gs:%0" : "+m"(pcp) : "r"(__pcpu_val)); \
	} while (0)

#define arch_this_cpu_add(pcp, val) __arch_this_cpu_rmw("add", pcp, val)
#define arch_this_cpu_and(pcp, val) __arch_this_cpu_rmw("and", pcp, val)
#define arch_this_cpu_or(pcp, val) __arch_this_cpu_rmw("or", pcp, val)

/* XADD leaves the old value in the register; the sum is the new one. */
#define arch_this_cpu_add_return(pcp, val)                                     \
	({                                                                     \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) __pcpu_add = (__typeof__(pcp))(val);           \
		__typeof__(pcp) __pcpu_old = __pcpu_add;                       \
		asm volatile("xadd %0, %%gs:%1" : "+r"(__pcpu_old), "+m"(pcp)); \
		(__typeof__(pcp))(__pcpu_old + __pcpu_add);                    \
	})

/*
 * XCHG with memory is always locked, which costs far more than a local
 * compare-and-exchange: only an interrupt on this CPU can change the copy
 * between the read and the exchange, and the loop then retries.
 */
#define arch_this_cpu_xchg(pcp, nval)                                          \
	({                                                                     \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) __pcpu_new = (nval);                           \
		__typeof__(pcp) __pcpu_old;                                    \
		asm volatile("mov %%gs:%1, %0\n"                               \
			     "1:\tcmpxchg %2, %%gs:%1\n\t"                     \
			     "jnz 1b"                                          \
			     : "=&a"(__pcpu_old), "+m"(pcp)                    \
			     : "r"(__pcpu_new));                               \
		__pcpu_old;                                                    \
	})

/* Returns the value found; the store happened if it equals oval. */
#define arch_this_cpu_cmpxchg(pcp, oval, nval)                                 \
	({                                                                     \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) __pcpu_old = (oval);                           \
		__typeof__(pcp) __pcpu_new = (nval);                           \
		asm volatile("cmpxchg %2, %%gs:%1"                             \
			     : "+a"(__pcpu_old), "+m"(pcp)                     \
			     : "r"(__pcpu_new));                               \
		__pcpu_old;                                                    \
	})

/* On failure *ovalp receives the value found. */
#define arch_this_cpu_try_cmpxchg(pcp, ovalp, nval)                            \
	({                                                                     \
		__pcpu_size_check(pcp);                                        \
		__typeof__(pcp) *__pcpu_ovp = (ovalp);                         \
		__typeof__(pcp) __pcpu_old = *__pcpu_ovp;                      \
		__typeof__(pcp) __pcpu_new = (nval);                           \
		bool __pcpu_ok;                                                \
		asm volatile("cmpxchg %3, %%gs:%1"                             \
			     : "+a"(__pcpu_old), "+m"(pcp), "=@ccz"(__pcpu_ok) \
			     : "r"(__pcpu_new));                               \
		if (!__pcpu_ok)                                                \
			*__pcpu_ovp = __pcpu_old;                              \
		__pcpu_ok;                                                     \
	})

/*
 * The 16-byte pair: CMPXCHG16B on the running CPU's copy, RDX:RAX the
 * expected value, RCX:RBX the new one. The operand must be 16-byte aligned.
 * The site calls the emulation (which keeps every register but the result
 * pair and the flags) until boot patching finds the instruction on the
 * processor; both are 5 bytes.
 */
#define arch_this_cpu_try_cmpxchg128(pcp, ovalp, nval)                         \
	({                                                                     \
		static_assert(sizeof(pcp) == 16, "a 16-byte per-CPU pair");    \
		unsigned __int128 *__pcpu_ovp = (unsigned __int128 *)(ovalp);  \
		unsigned __int128 __pcpu_new = (unsigned __int128)(nval);      \
		unsigned long __pcpu_lo = (unsigned long)*__pcpu_ovp;          \
		unsigned long __pcpu_hi = (unsigned long)(*__pcpu_ovp >> 64);  \
		bool __pcpu_ok;                                                \
		asm volatile(ALTERNATIVE_SAME_LEN("call this_cpu_cmpxchg16b_emu", \
						  "cmpxchg16b %%gs:(%%rsi)",   \
						  X86_FEATURE_CX16)            \
			     : "+a"(__pcpu_lo), "+d"(__pcpu_hi), "+m"(pcp),    \
			       "=@ccz"(__pcpu_ok)                              \
			     : "b"((unsigned long)__pcpu_new),                 \
			       "c"((unsigned long)(__pcpu_new >> 64)),         \
			       "S"(&(pcp)));                                   \
		if (!__pcpu_ok)                                                \
			*__pcpu_ovp = ((unsigned __int128)__pcpu_hi << 64) | __pcpu_lo; \
		__pcpu_ok;                                                     \
	})

#define arch_this_cpu_cmpxchg128(pcp, oval, nval)                              \
	({                                                                     \
		unsigned __int128 __pcpu_seen = (unsigned __int128)(oval);     \
		arch_this_cpu_try_cmpxchg128(pcp, &__pcpu_seen, nval);         \
		__pcpu_seen;                                                   \
	})
