/* Hosted layer: the task of the calling host thread. */
#pragma once

struct task_struct;

extern "C" struct task_struct *get_current(void);
