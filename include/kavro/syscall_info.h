/* Which system call a task is blocked in, for /proc/<pid>/syscall and debugging. */
#pragma once

#include <kavro/types.h>

struct task_struct;

/* The layout user space sees in a seccomp filter. */
struct seccomp_data {
	int nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct seccomp_data) == 64);

struct syscall_info {
	u64 sp;
	struct seccomp_data data;
};

extern "C" {
/* The snapshot itself, without waiting: 0, or -EAGAIN when no register record is found. */
int collect_syscall(struct task_struct *target, struct syscall_info *info);
/* 0 with info filled, or -EAGAIN when the target ran or changed state meanwhile. */
int task_current_syscall(struct task_struct *target, struct syscall_info *info);
}
