/*
 * The running task: one %gs-relative load from the CPU's hot line, which
 * the context switch rewrites.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <asm/percpu.h>

struct task_struct;

/* The per-CPU fields the switch and the entry code touch most: one cache line. */
struct pcpu_hot {
	union {
		struct {
			struct task_struct *current_task;
			u64 call_depth;
			unsigned long top_of_stack;
			void *hardirq_stack_ptr;
			u16 softirq_pending;
			bool hardirq_stack_inuse;
		};
		u8 pad[64];
	};
};
static_assert(sizeof(struct pcpu_hot) == 64, "pcpu_hot is one cache line");
// The AP start-up code in head_64.S reads top_of_stack at this offset.
static_assert(__builtin_offsetof(struct pcpu_hot, top_of_stack) == 16, "pcpu_hot.top_of_stack moved");

extern "C" struct pcpu_hot pcpu_hot;

static __always_inline struct task_struct *get_current(void)
{
	return arch_this_cpu_read(pcpu_hot.current_task);
}
