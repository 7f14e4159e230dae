// Stack walking over the frame-pointer chain.
//
// Each frame is two words: the caller's frame pointer, then the return
// address. Entry code leaves %rbp = register frame | 1, so a saved frame
// pointer with bit 0 set means "an interrupted context starts here": the
// walk continues from the registers it saved. Every read is checked first
// against the stacks get_stack_info knows, so a corrupt chain ends the walk
// instead of faulting.

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <asm/page_types.h>
#include <kavro/sched.h>
#include <asm/sections.h>
#include <asm/unwind.h>

extern "C" bool __kernel_text_address(unsigned long addr);

namespace {

// Makes sure [addr, addr + len) lies on the walk's current stack, moving
// the walk to the stack that holds it when it lies on another one (each
// stack is entered at most once).
bool stack_access_ok(struct unwind_state *state, unsigned long addr, size_t len)
{
	struct stack_info *info = &state->stack_info;
	auto on = [&](const struct stack_info *i) {
		return addr >= (unsigned long)i->begin && addr + len <= (unsigned long)i->end;
	};

	if (on(info))
		return true;
	if (get_stack_info(reinterpret_cast<unsigned long *>(addr), state->task, info,
			   &state->stack_mask))
		return false;
	return on(info);
}

bool read_word(struct unwind_state *state, unsigned long addr, unsigned long *val)
{
	if (!stack_access_ok(state, addr, sizeof(long)))
		return false;
	*val = READ_ONCE(*reinterpret_cast<unsigned long *>(addr));
	return true;
}

void unwind_stop(struct unwind_state *state, bool error)
{
	state->error |= error;
	state->stack_info.type = STACK_TYPE_UNKNOWN;
}

// Stands the walk on a register frame saved by entry code.
bool enter_regs(struct unwind_state *state, struct pt_regs *regs)
{
	if (!stack_access_ok(state, (unsigned long)regs, sizeof(*regs))) {
		unwind_stop(state, true);
		return false;
	}
	state->prev_regs = state->regs;
	state->regs = regs;
	state->full_regs = true;
	state->signal = true;
	state->ip = regs->ip;
	state->sp = regs->sp;
	state->bp = regs->bp;
	state->bp_slot = nullptr;
	return true;
}

} // namespace

extern "C" {

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

unsigned long *unwind_get_return_address_ptr(struct unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	if (state->regs)
		return &state->regs->ip;
	if (!state->sp)
		return nullptr;
	return reinterpret_cast<unsigned long *>(state->sp) - 1;
}

bool unwind_next_frame(struct unwind_state *state)
{
	unsigned long fp, next_fp, ret;
	unsigned long prev_sp = state->sp;
	enum stack_type prev_type = state->stack_info.type;

	if (unwind_done(state))
		return false;

	// The bottom of a user task's kernel stack: nothing above it is ours.
	if (state->regs && user_mode(state->regs)) {
		unwind_stop(state, false);
		return false;
	}

	fp = state->bp;
	// The first frame of the boot stack has no caller.
	if (!fp) {
		unwind_stop(state, false);
		return false;
	}
	if (!read_word(state, fp, &next_fp) || !read_word(state, fp + 8, &ret)) {
		unwind_stop(state, true);
		return false;
	}

	if (next_fp & 1) {
		// This frame was called by entry code: the caller is the context
		// the entry interrupted.
		if (!enter_regs(state, reinterpret_cast<struct pt_regs *>(next_fp & ~1UL)))
			return false;
	} else {
		state->prev_regs = state->regs;
		state->regs = nullptr;
		state->full_regs = false;
		state->signal = false;
		state->ip = ret;
		state->sp = fp + 16;
		state->bp = next_fp;
		state->bp_slot = reinterpret_cast<unsigned long *>(fp);
		if (!ret) {
			unwind_stop(state, false);
			return false;
		}
	}

	// Frames only move up a stack; a jump to another stack is fine.
	if (state->stack_info.type == prev_type && !state->regs && state->sp <= prev_sp) {
		unwind_stop(state, true);
		return false;
	}
	return true;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	*state = {};
	state->task = task;

	if (regs) {
		if (user_mode(regs)) {
			state->stack_info.type = STACK_TYPE_UNKNOWN;
			return;
		}
		state->regs = regs;
		state->full_regs = true;
		state->signal = true;
		state->ip = regs->ip;
		state->sp = regs->sp;
		state->bp = regs->bp;
	} else if (task == current) {
		auto *fp = static_cast<unsigned long *>(__builtin_frame_address(0));
		state->ip = fp[1];
		state->sp = (unsigned long)(fp + 2);
		state->bp = fp[0];
		state->bp_slot = fp;
	} else {
		// A task off the CPU: its walk starts at the frame the switch
		// left on its stack. The caller keeps it from running meanwhile.
		auto *frame = reinterpret_cast<struct inactive_task_frame *>(task->thread.sp);
		state->sp = (unsigned long)(frame + 1);
		state->bp = READ_ONCE(frame->bp);
		state->ip = READ_ONCE(frame->ret_addr);
		state->bp_slot = &frame->bp;
	}

	if (get_stack_info(reinterpret_cast<unsigned long *>(state->sp), state->task,
			   &state->stack_info, &state->stack_mask)) {
		// A stack pointer that ran into a guard page: try the stack above.
		state->error = true;
		if (get_stack_info(reinterpret_cast<unsigned long *>(
					   (state->sp + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1)),
				   state->task, &state->stack_info, &state->stack_mask))
			return;
	}

	if (regs) {
		unwind_next_frame(state);
		return;
	}
	// Skip the frames below the one the caller asked to start at.
	while (!unwind_done(state) &&
	       (!(first_frame >= state->stack_info.begin && first_frame < state->stack_info.end) ||
		state->sp <= (unsigned long)first_frame))
		unwind_next_frame(state);
}

noinline void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs)
{
	struct unwind_state state;
	unsigned long addr;

	unsigned long *first_frame = nullptr;

	if (!task)
		task = current;
	if (regs && !consume_entry(cookie, regs->ip))
		return;
	if (regs)
		first_frame = (unsigned long *)regs->sp;
	else if (task == current)
		// The walk starts with our caller: this function is not reported.
		first_frame = static_cast<unsigned long *>(__builtin_frame_address(0));
	for (unwind_start(&state, task, regs, first_frame);
	     !unwind_done(&state); unwind_next_frame(&state)) {
		addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr))
			break;
	}
}

int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
			     struct task_struct *task)
{
	struct unwind_state state;
	struct pt_regs *regs;
	unsigned long addr;

	for (unwind_start(&state, task, nullptr, nullptr); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		regs = unwind_get_entry_regs(&state, nullptr);
		if (regs) {
			// The user frame at the bottom of a task's stack ends it well.
			if (user_mode(regs))
				return 0;
			// An interrupted kernel context cannot be vouched for.
			return -EINVAL;
		}
		addr = unwind_get_return_address(&state);
		if (!addr)
			return -EINVAL;
		if (!consume_entry(cookie, addr))
			return -EINVAL;
	}
	if (unwind_error(&state))
		return -EINVAL;
	return 0;
}

// The frame-pointer chain needs no tables.
void unwind_init(void)
{
}

} // extern "C"
