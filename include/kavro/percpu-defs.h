/*
 * Defining per-CPU variables. Each lives once in the image's per-CPU load
 * area; CPU n's copy is at the variable's address plus __per_cpu_offset[n].
 */
#pragma once

#include <kavro/compiler.h>

#define DEFINE_PER_CPU_SECTION(type, name, sec) __section(".data..percpu" sec) __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name

#define DEFINE_PER_CPU(type, name) DEFINE_PER_CPU_SECTION(type, name, "")
#define DEFINE_PER_CPU_FIRST(type, name) DEFINE_PER_CPU_SECTION(type, name, "..first")
#define DEFINE_PER_CPU_PAGE_ALIGNED(type, name)                                \
	DEFINE_PER_CPU_SECTION(type, name, "..page_aligned") __aligned(4096)
#define DEFINE_PER_CPU_READ_MOSTLY(type, name) DEFINE_PER_CPU_SECTION(type, name, "..read_mostly")

extern "C" unsigned long __per_cpu_offset[];

#define per_cpu_offset(cpu) (__per_cpu_offset[(cpu)])
#define per_cpu_ptr(ptr, cpu) ((__typeof__(ptr))((char *)(ptr) + per_cpu_offset(cpu)))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
