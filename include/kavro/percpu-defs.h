/*
 * Defining per-CPU variables. Each lives once in the image's per-CPU load
 * area; CPU n's copy is at the variable's address plus __per_cpu_offset[n].
 * Dynamic per-CPU pointers (alloc_percpu) follow the same rule.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/smp.h>

#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(".data..percpu" sec) __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name

#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)                                \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU(type, name)

extern "C" unsigned long __per_cpu_offset[];

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((char *)(ptr) + per_cpu_offset(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

/*
 * The running CPU's copy. raw_ forms assume the caller cannot migrate
 * (preemption or interrupts off); this_cpu_ptr is the same address, the
 * name documents that the caller has made sure of it.
 */
#define raw_cpu_ptr(ptr) per_cpu_ptr(ptr, raw_smp_processor_id())
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

/* Operations on the running CPU's copy without protection of their own. */
#define raw_cpu_read(pcp) (*raw_cpu_ptr(&(pcp)))
#define raw_cpu_write(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) = (val)))
#define raw_cpu_add(pcp, val) ((void)(*raw_cpu_ptr(&(pcp)) += (val)))
#define raw_cpu_sub(pcp, val) raw_cpu_add(pcp, -(val))
#define raw_cpu_inc(pcp) raw_cpu_add(pcp, 1)
#define raw_cpu_dec(pcp) raw_cpu_sub(pcp, 1)
#define raw_cpu_add_return(pcp, val) (*raw_cpu_ptr(&(pcp)) += (val))
#define raw_cpu_xchg(pcp, nval)                                                \
	({                                                                     \
		__typeof__(pcp) *__p = raw_cpu_ptr(&(pcp));                    \
		__typeof__(pcp) __old = *__p;                                  \
		*__p = (nval);                                                 \
		__old;                                                         \
	})
#define raw_cpu_cmpxchg(pcp, oval, nval)                                       \
	({                                                                     \
		__typeof__(pcp) *__p = raw_cpu_ptr(&(pcp));                    \
		__typeof__(pcp) __old = *__p;                                  \
		if (__old == (oval))                                           \
			*__p = (nval);                                         \
		__old;                                                         \
	})

/* Callers of the __this_cpu forms already run with preemption off. */
#define __this_cpu_read(pcp) raw_cpu_read(pcp)
#define __this_cpu_write(pcp, val) raw_cpu_write(pcp, val)
#define __this_cpu_add(pcp, val) raw_cpu_add(pcp, val)
#define __this_cpu_sub(pcp, val) raw_cpu_sub(pcp, val)
#define __this_cpu_inc(pcp) raw_cpu_inc(pcp)
#define __this_cpu_dec(pcp) raw_cpu_dec(pcp)
#define __this_cpu_add_return(pcp, val) raw_cpu_add_return(pcp, val)

/*
 * The this_cpu forms are safe in any context: the read-modify-write on the
 * running CPU's copy cannot be split by an interrupt or a migration.
 */
#define __this_cpu_protected(expr)                                             \
	({                                                                     \
		unsigned long __pcpu_flags;                                    \
		local_irq_save(__pcpu_flags);                                  \
		auto __pcpu_ret = (expr);                                      \
		local_irq_restore(__pcpu_flags);                               \
		__pcpu_ret;                                                    \
	})
#define __this_cpu_protected_void(stmt)                                        \
	do {                                                                   \
		unsigned long __pcpu_flags;                                    \
		local_irq_save(__pcpu_flags);                                  \
		stmt;                                                          \
		local_irq_restore(__pcpu_flags);                               \
	} while (0)

#define this_cpu_read(pcp) __this_cpu_protected(raw_cpu_read(pcp))
#define this_cpu_write(pcp, val) __this_cpu_protected_void(raw_cpu_write(pcp, val))
#define this_cpu_add(pcp, val) __this_cpu_protected_void(raw_cpu_add(pcp, val))
#define this_cpu_sub(pcp, val) __this_cpu_protected_void(raw_cpu_sub(pcp, val))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_add_return(pcp, val) __this_cpu_protected(raw_cpu_add_return(pcp, val))
#define this_cpu_sub_return(pcp, val) this_cpu_add_return(pcp, -(val))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_dec_return(pcp) this_cpu_add_return(pcp, -1)
#define this_cpu_xchg(pcp, nval) __this_cpu_protected(raw_cpu_xchg(pcp, nval))
#define this_cpu_cmpxchg(pcp, oval, nval) __this_cpu_protected(raw_cpu_cmpxchg(pcp, oval, nval))
#define this_cpu_try_cmpxchg(pcp, ovalp, nval)                                 \
	({                                                                     \
		__typeof__(pcp) *__ov = (ovalp);                               \
		__typeof__(pcp) __seen = this_cpu_cmpxchg(pcp, *__ov, nval);   \
		bool __ok = __seen == *__ov;                                   \
		if (!__ok)                                                     \
			*__ov = __seen;                                        \
		__ok;                                                          \
	})
