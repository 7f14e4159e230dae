/* Which stack an address is on, and walking the frames on those stacks. */
#pragma once

#include <kavro/types.h>
#include <kavro/sched.h>
#include <asm/ptrace.h>

struct task_struct;

enum stack_type {
	STACK_TYPE_UNKNOWN,
	STACK_TYPE_TASK,
	STACK_TYPE_IRQ,
	STACK_TYPE_SOFTIRQ,
	STACK_TYPE_ENTRY,
	STACK_TYPE_EXCEPTION,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 5,
};

struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};

/* The exception stacks of one CPU, each above a guard page, in this order. */
enum exception_stack_ordering {
	ESTACK_DF,
	ESTACK_NMI,
	ESTACK_DB,
	ESTACK_MCE,
	ESTACK_VC,
	ESTACK_VC2,
	N_EXCEPTION_STACKS
};

#define EXCEPTION_STKSZ 8192
#define ESTACK_GUARD 4096
/* Guard, stack, guard, stack, ... guard: 19 pages. */
#define ESTACKS_SIZE (ESTACK_GUARD + N_EXCEPTION_STACKS * (EXCEPTION_STKSZ + ESTACK_GUARD))

/* IST slots in the TSS: slot n is IST n + 1 in a gate. */
#define IST_INDEX_DF 0
#define IST_INDEX_NMI 1
#define IST_INDEX_DB 2
#define IST_INDEX_MCE 3
#define IST_INDEX_VC 4

enum show_regs_mode {
	SHOW_REGS_SHORT,
	SHOW_REGS_USER,
	SHOW_REGS_ALL,
};

extern "C" {
bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
bool in_entry_stack(unsigned long *stack, struct stack_info *info);
bool get_stack_info_noinstr(unsigned long *stack, struct task_struct *task,
			    struct stack_info *info);
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
const char *stack_type_name(enum stack_type type);

/* Top of this CPU's exception stack `n` (ESTACK_*), for the TSS. */
unsigned long cpu_exception_stack_top(int cpu, int n);

void show_iret_regs(struct pt_regs *regs, const char *log_lvl);
void show_ip(struct pt_regs *regs, const char *loglvl);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void __show_regs(struct pt_regs *regs, enum show_regs_mode mode, const char *log_lvl);
void show_stack_regs(struct pt_regs *regs);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);

unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);
int __die(const char *str, struct pt_regs *regs, long err);
void die(const char *str, struct pt_regs *regs, long err);
void die_addr(const char *str, struct pt_regs *regs, long err, long gp_addr);
[[noreturn]] void rewind_stack_and_make_dead(int signr);
}

extern "C" char init_thread_union[];

/* The lowest address of the task's kernel stack (the boot task's is the image's). */
static inline unsigned long *task_stack_base(struct task_struct *task)
{
	void *stack = task ? task->stack : nullptr;

	return reinterpret_cast<unsigned long *>(stack ? stack : init_thread_union);
}
