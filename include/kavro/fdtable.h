/* Descriptor tables: the open files of a process by number. */
#pragma once

#include <kavro/types.h>
#include <kavro/spinlock.h>
#include <kavro/atomic.h>

struct file;
struct task_struct;

/* The largest table size (and so the first number never handed out). */
#define NR_OPEN_MAX 1048576U
/* Descriptors a table starts with room for. */
#define NR_OPEN_DEFAULT 64U

struct files_struct {
	atomic_t count;
	spinlock_t file_lock;
	unsigned int max_fds;   /* slots in fd and the bitmaps */
	unsigned int next_fd;   /* no free descriptor below this */
	unsigned int nofile;    /* the descriptor limit: numbers stay below it */
	struct file **fd;
	unsigned long *open_fds;
	unsigned long *close_on_exec;
};

extern "C" {
struct files_struct *current_files(void);
extern struct files_struct init_files;

int get_unused_fd_flags(unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
/* The file at fd with a reference, or null. */
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
/* The file at fd in task's table with a reference, or null. */
struct file *fget_task(struct task_struct *task, unsigned int fd);
int close_fd(unsigned int fd);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
bool get_close_on_exec(unsigned int fd);
void set_close_on_exec(unsigned int fd, int flag);
}
