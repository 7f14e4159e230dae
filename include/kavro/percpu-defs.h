/*
 * Defining per-CPU variables. Each lives once in the image's per-CPU load
 * area; CPU n's copy is at the variable's per-CPU address plus
 * __per_cpu_offset[n]. Dynamic per-CPU pointers (alloc_percpu) follow the
 * same rule. A per-CPU variable is never dereferenced directly: only
 * per_cpu, per_cpu_ptr and the this_cpu operations reach a copy.
 *
 * The architecture header <asm/percpu.h> names the section and provides the
 * operations on the running CPU's copy (arch_raw_cpu_ptr and the
 * arch_this_cpu_* family), each safe against interrupts and migration on
 * its own.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/smp.h>
#include <asm/percpu.h>

#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(PER_CPU_SECTION(sec)) __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name

#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)                                \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
/* Written by one CPU, read by others: a cache line of its own. */
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name)                              \
	DEFINE_PER_CPU_SECTION(type, name, "..shared_aligned") __aligned(64)
#define DEFINE_PER_CPU_ALIGNED(type, name) DEFINE_PER_CPU_SHARED_ALIGNED(type, name)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")
#define DECLARE_PER_CPU_READ_MOSTLY(type, name) DECLARE_PER_CPU(type, name)
#define DECLARE_PER_CPU_SHARED_ALIGNED(type, name) DECLARE_PER_CPU(type, name)
#define DECLARE_PER_CPU_ALIGNED(type, name) DECLARE_PER_CPU(type, name)

extern "C" unsigned long __per_cpu_offset[];

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
/*
 * The sum is hidden from the compiler: it must not reason about the result
 * as a pointer into the object `ptr` names (the load copy, or a small
 * offset), which it is not.
 */
#define __pcpu_reloc_hide(ptr, off)                                            \
	({                                                                     \
		unsigned long __pcpu_addr;                                     \
		__asm__("" : "=r"(__pcpu_addr) : "0"(ptr));                    \
		(__typeof__(ptr))(__pcpu_addr + (off));                        \
	})
#define per_cpu_ptr(ptr, cpu) __pcpu_reloc_hide(ptr, per_cpu_offset(cpu))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))

/*
 * The running CPU's copy. The caller makes sure it cannot migrate while it
 * uses the pointer (preemption or interrupts off); this_cpu_ptr is the same
 * address, the name documents that the caller has made sure of it.
 */
#define raw_cpu_ptr(ptr) arch_raw_cpu_ptr(ptr)
#define this_cpu_ptr(ptr) raw_cpu_ptr(ptr)

/*
 * Operations on the running CPU's copy. The architecture does each as one
 * instruction relative to the CPU's per-CPU base, which an interrupt cannot
 * split and a migration cannot tear: the raw_, __this_cpu_ and this_cpu_
 * forms are the same operation. The names still say what the caller
 * promises (raw_ and __this_cpu_: the caller has excluded migration).
 */
#define this_cpu_read(pcp) arch_this_cpu_read(pcp)
#define this_cpu_write(pcp, val) arch_this_cpu_write(pcp, val)
#define this_cpu_add(pcp, val) arch_this_cpu_add(pcp, val)
#define this_cpu_sub(pcp, val) arch_this_cpu_add(pcp, -(__typeof__(pcp))(val))
#define this_cpu_inc(pcp) this_cpu_add(pcp, 1)
#define this_cpu_dec(pcp) this_cpu_sub(pcp, 1)
#define this_cpu_and(pcp, val) arch_this_cpu_and(pcp, val)
#define this_cpu_or(pcp, val) arch_this_cpu_or(pcp, val)
#define this_cpu_add_return(pcp, val) arch_this_cpu_add_return(pcp, val)
#define this_cpu_sub_return(pcp, val) this_cpu_add_return(pcp, -(__typeof__(pcp))(val))
#define this_cpu_inc_return(pcp) this_cpu_add_return(pcp, 1)
#define this_cpu_dec_return(pcp) this_cpu_sub_return(pcp, 1)
#define this_cpu_xchg(pcp, nval) arch_this_cpu_xchg(pcp, nval)
#define this_cpu_cmpxchg(pcp, oval, nval) arch_this_cpu_cmpxchg(pcp, oval, nval)
#define this_cpu_try_cmpxchg(pcp, ovalp, nval) arch_this_cpu_try_cmpxchg(pcp, ovalp, nval)
/* 16 bytes, aligned to 16: the pair changes only if both halves match. */
#define this_cpu_cmpxchg128(pcp, oval, nval) arch_this_cpu_cmpxchg128(pcp, oval, nval)
#define this_cpu_try_cmpxchg128(pcp, ovalp, nval) arch_this_cpu_try_cmpxchg128(pcp, ovalp, nval)

#define raw_cpu_read(pcp) this_cpu_read(pcp)
#define raw_cpu_write(pcp, val) this_cpu_write(pcp, val)
#define raw_cpu_add(pcp, val) this_cpu_add(pcp, val)
#define raw_cpu_sub(pcp, val) this_cpu_sub(pcp, val)
#define raw_cpu_inc(pcp) this_cpu_inc(pcp)
#define raw_cpu_dec(pcp) this_cpu_dec(pcp)
#define raw_cpu_and(pcp, val) this_cpu_and(pcp, val)
#define raw_cpu_or(pcp, val) this_cpu_or(pcp, val)
#define raw_cpu_add_return(pcp, val) this_cpu_add_return(pcp, val)
#define raw_cpu_xchg(pcp, nval) this_cpu_xchg(pcp, nval)
#define raw_cpu_cmpxchg(pcp, oval, nval) this_cpu_cmpxchg(pcp, oval, nval)
#define raw_cpu_try_cmpxchg(pcp, ovalp, nval) this_cpu_try_cmpxchg(pcp, ovalp, nval)

#define __this_cpu_read(pcp) this_cpu_read(pcp)
#define __this_cpu_write(pcp, val) this_cpu_write(pcp, val)
#define __this_cpu_add(pcp, val) this_cpu_add(pcp, val)
#define __this_cpu_sub(pcp, val) this_cpu_sub(pcp, val)
#define __this_cpu_inc(pcp) this_cpu_inc(pcp)
#define __this_cpu_dec(pcp) this_cpu_dec(pcp)
#define __this_cpu_and(pcp, val) this_cpu_and(pcp, val)
#define __this_cpu_or(pcp, val) this_cpu_or(pcp, val)
#define __this_cpu_add_return(pcp, val) this_cpu_add_return(pcp, val)
#define __this_cpu_xchg(pcp, nval) this_cpu_xchg(pcp, nval)
#define __this_cpu_cmpxchg(pcp, oval, nval) this_cpu_cmpxchg(pcp, oval, nval)
#define __this_cpu_try_cmpxchg(pcp, ovalp, nval) this_cpu_try_cmpxchg(pcp, ovalp, nval)
