/* Process descriptors: files that hold a pid. */
#pragma once

#include <uapi/kavro/pidfd.h>

struct file;
struct pid;
struct task_struct;

extern "C" {
/* The pid a process descriptor holds, or -EBADF for any other file. */
struct pid *pidfd_pid(const struct file *file);
/* A new process descriptor for pid (flags: open flags and PIDFD_THREAD), or an error pointer. */
struct file *pidfs_alloc_file(struct pid *pid, unsigned int flags);
/* Reserves a close-on-exec descriptor and makes the file for it; the caller installs it. */
int pidfd_prepare(struct pid *pid, unsigned int flags, struct file **ret);
/* The pid behind descriptor fd with a reference, its file flags in *flags; or an error pointer. */
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
/* Wakes the pollers of task's descriptors: it has exited. */
void do_notify_pidfd(struct task_struct *task);
}
