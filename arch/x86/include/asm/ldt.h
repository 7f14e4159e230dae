/* Local descriptor tables: the user descriptor format and a process's table. */
#pragma once

#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <asm/desc_defs.h>
#include <uapi/asm/ldt.h>

struct mm_struct;

/* A process's table: replaced whole on every change, never shared. */
struct ldt_struct {
	struct desc_struct *entries;
	unsigned int nr_entries;
	int slot; /* alias slot under page-table isolation; -1 when unmapped */
};

/* Low seven flag bits of a user_desc. */
static inline u32 user_desc_flags(const struct user_desc *info)
{
	return info->seg_32bit | info->contents << 1 | info->read_exec_only << 3 |
	       info->limit_in_pages << 4 | info->seg_not_present << 5 | info->useable << 6;
}

/* "No segment" as old callers say it: only read-exec-only and not-present set. */
static inline bool LDT_empty(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && user_desc_flags(info) == 0x28;
}

static inline bool LDT_zero(const struct user_desc *info)
{
	return info->base_addr == 0 && info->limit == 0 && user_desc_flags(info) == 0;
}

/*
 * The hardware form of a user descriptor: always a user-privilege
 * application segment, accessed (so the table may be mapped read-only),
 * never a 64-bit code segment.
 */
static inline void fill_ldt(struct desc_struct *desc, const struct user_desc *info)
{
	*desc = {};
	desc->limit0 = (u16)info->limit;
	desc->base0 = (u16)info->base_addr;
	desc->base1 = (info->base_addr >> 16) & 0xff;
	desc->type = ((info->read_exec_only ^ 1) << 1) | (info->contents << 2) | 1;
	desc->s = 1;
	desc->dpl = 3;
	desc->p = info->seg_not_present ^ 1;
	desc->limit1 = (info->limit >> 16) & 0xf;
	desc->avl = info->useable;
	desc->l = 0;
	desc->d = info->seg_32bit;
	desc->g = info->limit_in_pages;
	desc->base2 = (info->base_addr >> 24) & 0xff;
}

extern "C" {

void load_mm_ldt(struct mm_struct *mm);
void switch_ldt(struct mm_struct *prev, struct mm_struct *next);
int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm);
void destroy_context_ldt(struct mm_struct *mm);

} // extern "C"

/* The user record of a hardware descriptor (idx is its entry number). */
static inline void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	*info = {};
	info->entry_number = (unsigned int)idx;
	info->base_addr = desc->base0 | (u32)desc->base1 << 16 | (u32)desc->base2 << 24;
	info->limit = desc->limit0 | (u32)desc->limit1 << 16;
	info->seg_32bit = desc->d;
	info->contents = desc->type >> 2;
	info->read_exec_only = !(desc->type & 2);
	info->limit_in_pages = desc->g;
	info->seg_not_present = !desc->p;
	info->useable = desc->avl;
	info->lm = desc->l;
}

struct task_struct;
struct thread_struct;
struct user_regset;
struct membuf;

extern "C" {

/* Copies the thread's three TLS descriptors into the CPU's GDT. */
void load_TLS(struct thread_struct *t, int cpu);
int do_set_thread_area(struct task_struct *p, int idx, UserPtr<struct user_desc> u_info, int can_allocate);
int do_get_thread_area(struct task_struct *p, int idx, UserPtr<struct user_desc> u_info);
int regset_tls_active(struct task_struct *target, const struct user_regset *regset);
int regset_tls_get(struct task_struct *target, const struct user_regset *regset, struct membuf to);
int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, UserPtr<const void> ubuf);

} // extern "C"
