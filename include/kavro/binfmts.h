/*
 * Program execution: the exec request record, the executable-format
 * handlers, and the services they share.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

struct cred;
struct file;
struct filename;
struct mm_struct;
struct module;
struct vm_area_struct;
struct coredump_params;
struct pt_regs;

#define BINPRM_BUF_SIZE 256
/* The longest argument or environment string, its NUL included. */
#define MAX_ARG_STRLEN (32 * 4096)
#define MAX_ARG_STRINGS 0x7fffffff
/* The top of a 64-bit program's stack before placement. */
#define EXEC_STACK_TOP 0x7ffffffff000UL

/* interp_flags */
#define BINPRM_FLAGS_ENFORCE_NONDUMP 0x1
#define BINPRM_FLAGS_PATH_INACCESSIBLE 0x4
#define BINPRM_FLAGS_PRESERVE_ARGV0 0x8

/* Executable-stack requests from the program headers. */
#define EXEC_STACK_DEFAULT 0
#define EXEC_STACK_OFF 1
#define EXEC_STACK_ON 2

struct rlimit_pair {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct kavro_binprm {
	struct vm_area_struct *vma;
	unsigned long vma_pages;
	unsigned long argmin;
	struct mm_struct *mm;
	unsigned long p;
	unsigned int have_execfd : 1;
	unsigned int execfd_creds : 1;
	unsigned int secureexec : 1;
	unsigned int point_of_no_return : 1;
	unsigned int comm_from_dentry : 1;
	struct file *executable;
	struct file *interpreter;
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	int argc, envc;
	const char *filename;
	const char *interp;
	const char *fdpath;
	unsigned int interp_flags;
	int execfd;
	unsigned long loader, exec;
	struct rlimit_pair rlim_stack;
	char buf[BINPRM_BUF_SIZE];
};

struct kavro_binfmt {
	struct list_head lh;
	struct module *module;
	int (*load_binary)(struct kavro_binprm *);
	int (*load_shlib)(struct file *);
	int (*core_dump)(struct coredump_params *cprm);
	unsigned long min_coredump;
};

extern "C" {
void __register_binfmt(struct kavro_binfmt *fmt, int insert);
void unregister_binfmt(struct kavro_binfmt *fmt);

struct file *open_exec(const char *name);
[[nodiscard]] int begin_new_exec(struct kavro_binprm *bprm);
void setup_new_exec(struct kavro_binprm *bprm);
void finalize_exec(struct kavro_binprm *bprm);
[[nodiscard]] int setup_arg_pages(struct kavro_binprm *bprm, unsigned long stack_top,
				  int executable_stack);
void would_dump(struct kavro_binprm *bprm, struct file *file);
void set_binfmt(struct kavro_binfmt *fmt);
[[nodiscard]] int remove_arg_zero(struct kavro_binprm *bprm);
[[nodiscard]] int copy_string_kernel(const char *arg, struct kavro_binprm *bprm);
[[nodiscard]] int bprm_change_interp(const char *interp, struct kavro_binprm *bprm);
/* The first user program: 0 once loaded, the caller then returns to it. */
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp);

void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp);
}

static inline void register_binfmt(struct kavro_binfmt *fmt)
{
	__register_binfmt(fmt, 0);
}
