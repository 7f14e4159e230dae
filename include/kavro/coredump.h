/*
 * Core dumps: the parameters of one dump, the snapshot of the dumping
 * process's mappings, the rendezvous of its threads, and the output
 * primitives the format writers use.
 */
#pragma once

#include <kavro/completion.h>
#include <kavro/types.h>

struct file;
struct kernel_siginfo;
struct pid;
struct task_struct;
struct ctl_table;

/* One mapped area as the dump sees it. */
struct core_vma_metadata {
	unsigned long start, end;
	unsigned long flags;
	/* Bytes of the area written, from its start; 1 until the ELF magic is checked. */
	unsigned long dump_size;
	unsigned long pgoff;
	struct file *file;
};

struct coredump_params {
	const struct kernel_siginfo *siginfo;
	struct file *file;
	unsigned long limit;
	unsigned long mm_flags;
	int cpu;
	loff_t written;
	loff_t pos;
	loff_t to_skip;
	int vma_count;
	size_t vma_data_size;
	struct core_vma_metadata *vma_meta;
	struct pid *pid;
};

/* A thread parked in its exit until the dump is written. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};

struct core_state {
	atomic_t nr_threads;
	/* The dumper first; the threads killed by the dump behind it, newest first. */
	struct core_thread dumper;
	struct completion startup;
};

/* Filter bits of mm->flags (above the two dumpability bits). */
#define MMF_DUMP_ANON_PRIVATE 2
#define MMF_DUMP_ANON_SHARED 3
#define MMF_DUMP_MAPPED_PRIVATE 4
#define MMF_DUMP_MAPPED_SHARED 5
#define MMF_DUMP_ELF_HEADERS 6
#define MMF_DUMP_HUGETLB_PRIVATE 7
#define MMF_DUMP_HUGETLB_SHARED 8
#define MMF_DUMP_DAX_PRIVATE 9
#define MMF_DUMP_DAX_SHARED 10
#define MMF_DUMP_FILTER_MASK 0x7fcUL
/* Anonymous private and shared memory, ELF headers, private huge pages. */
#define MMF_DUMP_FILTER_DEFAULT 0xccUL
/* The bits of mm->flags a new address space takes over from its creator. */
#define MMF_INIT_MASK (3UL | MMF_DUMP_FILTER_MASK | (1UL << 24) | (1UL << 28) | (1UL << 30) | (1UL << 31))

extern "C" {

extern unsigned long default_dump_filter;
extern unsigned int core_file_note_size_limit;
extern unsigned int core_sort_vma;

void do_coredump(const struct kernel_siginfo *siginfo);
/* The exit side of the rendezvous: parks a thread while its process dumps. */
void coredump_task_exit(struct task_struct *tsk);

int dump_emit(struct coredump_params *cprm, const void *addr, int nr);
void dump_skip(struct coredump_params *cprm, size_t nr);
void dump_skip_to(struct coredump_params *cprm, unsigned long pos);
int dump_align(struct coredump_params *cprm, int align);
int dump_user_range(struct coredump_params *cprm, unsigned long start, unsigned long len);
bool dump_interrupted(void);
bool dump_vma_snapshot(struct coredump_params *cprm);
int cmp_vma_size(const void *vma_meta_lhs_ptr, const void *vma_meta_rhs_ptr);

void validate_coredump_safety(void);
int proc_dostring_coredump(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

/* The ELF writer (64-bit processes). */
int elf_core_dump(struct coredump_params *cprm);

/* The architecture's part: FPU images and the extra notes after all threads. */
unsigned int fpu_core_xstate_size(void);
void fpu_core_image(struct task_struct *t, void *buf, unsigned int size);
unsigned int elf_coredump_extra_notes_size(void);
int elf_coredump_extra_notes_write(struct coredump_params *cprm);

} // extern "C"
