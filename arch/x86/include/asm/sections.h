/* Boundaries of the kernel image's sections. */
#pragma once

#include <kavro/init.h>

extern "C" {
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern char _sinittext[], _einittext[];
extern char __start_ro_after_init[], __end_ro_after_init[];
extern char init_thread_union[], __end_init_stack[];
}
