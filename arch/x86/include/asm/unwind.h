/*
 * Walking kernel stacks frame by frame.
 *
 * The kernel is built with frame pointers: every function saves the
 * caller's %rbp below its return address and points %rbp there, so the
 * frames form a chain. Entry code points %rbp at the register frame it
 * saved, with bit 0 set, so the walk recognises where an interrupted
 * context begins and continues from that context's registers.
 */
#pragma once

#include <asm/stacktrace.h>

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask;
	struct task_struct *task;
	bool error;
	bool signal;
	bool full_regs;
	unsigned long sp, bp, ip;
	struct pt_regs *regs, *prev_regs;
	unsigned long *bp_slot;	/* where the current frame's saved %rbp lies */
};

extern "C" {
void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);
unsigned long *unwind_get_return_address_ptr(struct unwind_state *state);
void unwind_init(void);

typedef bool (*stack_trace_consume_fn)(void *cookie, unsigned long addr);
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs);
int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
			     struct task_struct *task);
}

static inline bool unwind_done(struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(struct unwind_state *state)
{
	return state->error;
}

static inline void unwind_start(struct unwind_state *state, struct task_struct *task,
				struct pt_regs *regs, unsigned long *first_frame)
{
	first_frame = first_frame ? first_frame : task_stack_base(task);
	__unwind_start(state, task, regs, first_frame);
}

/* The register frame the walk stands on, and whether it is complete. */
static inline struct pt_regs *unwind_get_entry_regs(struct unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = !state->full_regs;
	return state->regs;
}
