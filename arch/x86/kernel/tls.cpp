// Per-thread TLS descriptors: three user segments a thread keeps in GDT
// entries 12-14 while it runs (set_thread_area, get_thread_area, the TLS
// register set, and CLONE_SETTLS from a 32-bit call). The descriptors
// live in the task and are copied into the CPU's GDT at every switch.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/percpu-defs.h>
#include <kavro/preempt.h>
#include <kavro/regset.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <asm/desc_defs.h>
#include <asm/ldt.h>
#include <asm/segment.h>

extern "C" {
extern struct gdt_page gdt_page;
void asm_load_gs_index(unsigned int selector);
}

#define GDT_ENTRY_TLS_ENTRIES (GDT_ENTRY_TLS_MAX - GDT_ENTRY_TLS_MIN + 1)

namespace {

// Empty and zero records mean "no segment"; anything else must be a
// present 32-bit data segment.
bool tls_desc_okay(const struct user_desc *info)
{
	if (LDT_empty(info) || LDT_zero(info))
		return true;
	if (!info->seg_32bit)
		return false;
	if (info->contents > 1)
		return false;
	if (info->seg_not_present)
		return false;
	return true;
}

struct desc_struct *tls_slot(struct task_struct *p, int idx)
{
	return reinterpret_cast<struct desc_struct *>(&p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
}

void set_tls_desc(struct task_struct *p, int idx, const struct user_desc *info, int n)
{
	preempt_disable();
	for (int i = 0; i < n; i++) {
		struct desc_struct *desc = tls_slot(p, idx + i);
		if (LDT_empty(&info[i]) || LDT_zero(&info[i]))
			*desc = {};
		else
			fill_ldt(desc, &info[i]);
	}
	if (p == current)
		load_TLS(&p->thread, smp_processor_id());
	preempt_enable();
}

// Segment registers holding the changed selector were loaded from the
// old descriptor: the running task reloads them, a stopped one gets the
// new base in its saved state.
void refresh_tls_users(struct task_struct *p, int idx, const struct user_desc *info)
{
	unsigned short sel = (unsigned short)(idx << 3 | 3), cur;

	if (p == current) {
		savesegment(ds, cur);
		if (cur == sel)
			loadsegment(ds, sel);
		savesegment(es, cur);
		if (cur == sel)
			loadsegment(es, sel);
		savesegment(fs, cur);
		if (cur == sel)
			loadsegment(fs, sel);
		savesegment(gs, cur);
		if (cur == sel)
			asm_load_gs_index(sel);
		return;
	}
	if (p->thread.fsindex == sel)
		p->thread.fsbase = info->base_addr;
	if (p->thread.gsindex == sel)
		p->thread.gsbase = info->base_addr;
}

// The index is below size, or 0 if the processor ran past the check.
inline unsigned int clamp_index(unsigned int index, unsigned int size)
{
	unsigned long mask;

	asm("cmp %2, %1\n\tsbb %0, %0" : "=r"(mask) : "r"((unsigned long)index), "r"((unsigned long)size) : "cc");
	return index & (unsigned int)mask;
}

} // namespace

extern "C" {

void load_TLS(struct thread_struct *t, int cpu)
{
	struct desc_struct *gdt = per_cpu(gdt_page, cpu).gdt;

	memcpy(&gdt[GDT_ENTRY_TLS_MIN], t->tls_array, sizeof(t->tls_array));
}

int do_set_thread_area(struct task_struct *p, int idx, UserPtr<struct user_desc> u_info, int can_allocate)
{
	struct user_desc info;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;
	if (idx == -1)
		idx = (int)info.entry_number;
	// The first free slot of the calling thread, told back to the caller.
	if (idx == -1 && can_allocate) {
		for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES && idx == -1; i++)
			if (current->thread.tls_array[i].raw == 0)
				idx = GDT_ENTRY_TLS_MIN + i;
		if (idx == -1)
			return -ESRCH;
		if (put_user((unsigned int)idx, user_ptr_cast<unsigned int>(u_info)))
			return -EFAULT;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	set_tls_desc(p, idx, &info, 1);
	refresh_tls_users(p, idx, &info);
	return 0;
}

int do_get_thread_area(struct task_struct *p, int idx, UserPtr<struct user_desc> u_info)
{
	struct user_desc info;

	if (idx == -1 && get_user(idx, user_ptr_cast<int>(u_info)))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	unsigned int slot = clamp_index((unsigned int)(idx - GDT_ENTRY_TLS_MIN), GDT_ENTRY_TLS_ENTRIES);
	fill_user_desc(&info, idx, reinterpret_cast<const struct desc_struct *>(&p->thread.tls_array[slot]));
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

int regset_tls_active(struct task_struct *target, const struct user_regset *regset)
{
	int n = GDT_ENTRY_TLS_ENTRIES;

	while (n > 0 && target->thread.tls_array[n - 1].raw == 0)
		n--;
	return n;
}

int regset_tls_get(struct task_struct *target, const struct user_regset *regset, struct membuf to)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES && to.left; i++) {
		struct user_desc info;
		fill_user_desc(&info, GDT_ENTRY_TLS_MIN + i,
			       reinterpret_cast<const struct desc_struct *>(&target->thread.tls_array[i]));
		membuf_write(&to, &info, sizeof(info));
	}
	return 0;
}

int regset_tls_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf, UserPtr<const void> ubuf)
{
	struct user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	const struct user_desc *info;

	if (pos >= GDT_ENTRY_TLS_ENTRIES * sizeof(struct user_desc) || pos % sizeof(struct user_desc) != 0 ||
	    count % sizeof(struct user_desc) != 0)
		return -EINVAL;
	// The register-set core bounds pos + count by the set's size.
	if (count > sizeof(infobuf) - pos)
		return -EINVAL;
	if (kbuf) {
		info = static_cast<const struct user_desc *>(kbuf);
	} else {
		if (copy_from_user(infobuf, ubuf, count))
			return -EFAULT;
		info = infobuf;
	}
	for (unsigned int i = 0; i < count / sizeof(struct user_desc); i++)
		if (!tls_desc_okay(&info[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + (int)(pos / sizeof(struct user_desc)), info,
		     (int)(count / sizeof(struct user_desc)));
	return 0;
}

} // extern "C"

SYSCALL_DEFINE1(set_thread_area, UserPtr<struct user_desc>, u_info)
{
	return do_set_thread_area(current, -1, u_info, 1);
}

SYSCALL_DEFINE1(get_thread_area, UserPtr<struct user_desc>, u_info)
{
	return do_get_thread_area(current, -1, u_info);
}
