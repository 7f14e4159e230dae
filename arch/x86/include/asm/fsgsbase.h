/* The FS and GS bases of a task, live or as saved by the context switch. */
#pragma once

struct task_struct;

extern "C" {
unsigned long x86_fsbase_read_task(struct task_struct *task);
unsigned long x86_gsbase_read_task(struct task_struct *task);
/* The base of the LDT entry or TLS slot a selector names, 0 for any other. */
unsigned long x86_fsgsbase_read_task(struct task_struct *task, unsigned short selector);
}
