/*
 * Atomic integers. The compiler's __atomic builtins generate the same
 * locked instructions a hand-written x86 version would, and run unchanged
 * in the hosted build.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/barrier.h>

#define ATOMIC_INIT(i) {(i)}

#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#define smp_mb__before_atomic() barrier()
#define smp_mb__after_atomic() barrier()

/* Full-barrier exchange forms, on plain objects. */
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)
#define cmpxchg(ptr, old, new_)                                                \
	({                                                                     \
		__typeof__(*(ptr)) __old = (old);                              \
		__atomic_compare_exchange_n((ptr), &__old, (new_), false,      \
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		__old;                                                         \
	})
#define try_cmpxchg(ptr, oldp, new_)                                           \
	__atomic_compare_exchange_n((ptr), (oldp), (new_), false,              \
				    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)

#define __KAVRO_ATOMIC_OPS(prefix, atype, itype)                               \
	static __always_inline itype prefix##_read(const atype *v)             \
	{                                                                      \
		return __atomic_load_n(&v->counter, __ATOMIC_RELAXED);         \
	}                                                                      \
	static __always_inline itype prefix##_read_acquire(const atype *v)     \
	{                                                                      \
		return __atomic_load_n(&v->counter, __ATOMIC_ACQUIRE);         \
	}                                                                      \
	static __always_inline void prefix##_set(atype *v, itype i)            \
	{                                                                      \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);            \
	}                                                                      \
	static __always_inline void prefix##_set_release(atype *v, itype i)    \
	{                                                                      \
		__atomic_store_n(&v->counter, i, __ATOMIC_RELEASE);            \
	}                                                                      \
	static __always_inline void prefix##_add(itype i, atype *v)            \
	{                                                                      \
		__atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED);          \
	}                                                                      \
	static __always_inline void prefix##_sub(itype i, atype *v)            \
	{                                                                      \
		__atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED);          \
	}                                                                      \
	static __always_inline void prefix##_inc(atype *v) { prefix##_add(1, v); } \
	static __always_inline void prefix##_dec(atype *v) { prefix##_sub(1, v); } \
	static __always_inline itype prefix##_add_return(itype i, atype *v)    \
	{                                                                      \
		return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static __always_inline itype prefix##_sub_return(itype i, atype *v)    \
	{                                                                      \
		return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static __always_inline itype prefix##_fetch_add(itype i, atype *v)     \
	{                                                                      \
		return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static __always_inline itype prefix##_fetch_sub(itype i, atype *v)     \
	{                                                                      \
		return __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static __always_inline itype prefix##_fetch_or(itype i, atype *v)      \
	{                                                                      \
		return __atomic_fetch_or(&v->counter, i, __ATOMIC_SEQ_CST);    \
	}                                                                      \
	static __always_inline itype prefix##_fetch_and(itype i, atype *v)     \
	{                                                                      \
		return __atomic_fetch_and(&v->counter, i, __ATOMIC_SEQ_CST);   \
	}                                                                      \
	static __always_inline itype prefix##_inc_return(atype *v)             \
	{                                                                      \
		return prefix##_add_return(1, v);                              \
	}                                                                      \
	static __always_inline itype prefix##_dec_return(atype *v)             \
	{                                                                      \
		return prefix##_sub_return(1, v);                              \
	}                                                                      \
	static __always_inline bool prefix##_dec_and_test(atype *v)            \
	{                                                                      \
		return prefix##_sub_return(1, v) == 0;                         \
	}                                                                      \
	static __always_inline bool prefix##_inc_and_test(atype *v)            \
	{                                                                      \
		return prefix##_add_return(1, v) == 0;                         \
	}                                                                      \
	static __always_inline itype prefix##_xchg(atype *v, itype i)          \
	{                                                                      \
		return __atomic_exchange_n(&v->counter, i, __ATOMIC_SEQ_CST);  \
	}                                                                      \
	static __always_inline itype prefix##_cmpxchg(atype *v, itype o, itype n) \
	{                                                                      \
		__atomic_compare_exchange_n(&v->counter, &o, n, false,         \
					    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		return o;                                                      \
	}                                                                      \
	static __always_inline bool prefix##_try_cmpxchg(atype *v, itype *o, itype n) \
	{                                                                      \
		return __atomic_compare_exchange_n(&v->counter, o, n, false,   \
						   __ATOMIC_SEQ_CST,           \
						   __ATOMIC_SEQ_CST);          \
	}                                                                      \
	static __always_inline bool prefix##_try_cmpxchg_acquire(atype *v, itype *o, itype n) \
	{                                                                      \
		return __atomic_compare_exchange_n(&v->counter, o, n, false,   \
						   __ATOMIC_ACQUIRE,           \
						   __ATOMIC_ACQUIRE);          \
	}                                                                      \
	static __always_inline bool prefix##_try_cmpxchg_release(atype *v, itype *o, itype n) \
	{                                                                      \
		return __atomic_compare_exchange_n(&v->counter, o, n, false,   \
						   __ATOMIC_RELEASE,           \
						   __ATOMIC_RELAXED);          \
	}                                                                      \
	static __always_inline bool prefix##_add_unless(atype *v, itype a, itype u) \
	{                                                                      \
		itype c = prefix##_read(v);                                    \
		do {                                                           \
			if (c == u)                                            \
				return false;                                  \
		} while (!prefix##_try_cmpxchg(v, &c, c + a));                 \
		return true;                                                   \
	}                                                                      \
	static __always_inline bool prefix##_inc_not_zero(atype *v)            \
	{                                                                      \
		return prefix##_add_unless(v, 1, 0);                           \
	}

__KAVRO_ATOMIC_OPS(atomic, atomic_t, int)
__KAVRO_ATOMIC_OPS(atomic64, atomic64_t, s64)

/* atomic_long_t is atomic64_t on this 64-bit kernel. */
#define atomic_long_read atomic64_read
#define atomic_long_read_acquire atomic64_read_acquire
#define atomic_long_set atomic64_set
#define atomic_long_set_release atomic64_set_release
#define atomic_long_add atomic64_add
#define atomic_long_sub atomic64_sub
#define atomic_long_inc atomic64_inc
#define atomic_long_dec atomic64_dec
#define atomic_long_add_return atomic64_add_return
#define atomic_long_sub_return atomic64_sub_return
#define atomic_long_fetch_add atomic64_fetch_add
#define atomic_long_fetch_sub atomic64_fetch_sub
#define atomic_long_fetch_or atomic64_fetch_or
#define atomic_long_fetch_and atomic64_fetch_and
#define atomic_long_inc_return atomic64_inc_return
#define atomic_long_dec_return atomic64_dec_return
#define atomic_long_dec_and_test atomic64_dec_and_test
#define atomic_long_xchg atomic64_xchg
#define atomic_long_cmpxchg atomic64_cmpxchg
#define atomic_long_try_cmpxchg(v, o, n) atomic64_try_cmpxchg(v, (s64 *)(o), n)
#define atomic_long_try_cmpxchg_acquire(v, o, n) atomic64_try_cmpxchg_acquire(v, (s64 *)(o), n)
#define atomic_long_try_cmpxchg_release(v, o, n) atomic64_try_cmpxchg_release(v, (s64 *)(o), n)
#define atomic_long_add_unless atomic64_add_unless
#define atomic_long_inc_not_zero atomic64_inc_not_zero
#define ATOMIC_LONG_INIT(i) ATOMIC_INIT(i)
