// What tests can ask of the hosted scheduler.
#pragma once

struct task_struct;

// Marks a signal (or a fatal one) pending for the task and wakes it if its
// sleep can be interrupted.
void hosted_send_signal(struct task_struct *p, bool fatal);
void hosted_clear_signals(struct task_struct *p);
