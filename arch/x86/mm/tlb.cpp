// Translation caches of user address spaces: which address space each CPU
// has loaded and under which PCID, switching between address spaces, and
// flushing user translations on every CPU that may hold them.
//
// An address space counts its flush requests in context.tlb_gen; each CPU
// records, per PCID slot, the generation it has caught up to. A switch
// back to a slot that is current keeps its translations (CR3 bit 63).

#include <asm/ldt.h>
#include <kavro/atomic.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/percpu-defs.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <asm/cpufeature.h>
#include <asm/processor-flags.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

#define TLB_NR_DYN_ASIDS 6
#define CR3_NOFLUSH (1UL << 63)
#define LOADED_MM_SWITCHING ((struct mm_struct *)1UL)

struct tlb_context {
	u64 ctx_id;
	u64 tlb_gen;
};

struct tlb_state {
	struct mm_struct *loaded_mm;
	union {
		struct mm_struct *last_user_mm;
		unsigned long last_user_mm_spec;
	};
	u16 loaded_mm_asid;
	u16 next_asid;
	bool invalidate_other;
	u16 user_pcid_flush_mask;
	unsigned long cr4;
	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};

struct tlb_state_shared {
	bool is_lazy;
};

DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate);
DEFINE_PER_CPU(struct tlb_state_shared, cpu_tlbstate_shared);

extern "C" {
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// Past this many pages a full flush is cheaper than page by page.
unsigned long tlb_single_page_flush_ceiling = 33;
}

namespace {

atomic64_t last_mm_ctx_id = ATOMIC_INIT(1);

struct flush_tlb_info {
	struct mm_struct *mm;
	unsigned long start;
	unsigned long end;
	u64 new_tlb_gen;
	unsigned int stride_shift;
	bool freed_tables;
};

bool pcid_enabled()
{
	return native_read_cr4() & X86_CR4_PCIDE;
}

unsigned long build_cr3(pgd_t *pgd, u16 asid)
{
	unsigned long cr3 = __pa(pgd) | sme_me_mask;
	if (pcid_enabled())
		cr3 |= (unsigned long)asid + 1;
	return cr3;
}

struct tlb_state *tlbstate()
{
	return this_cpu_ptr(&cpu_tlbstate);
}

/* Picks the PCID slot for next; *need_flush when its translations may be stale. */
void choose_new_asid(struct mm_struct *next, u64 next_tlb_gen, u16 *new_asid, bool *need_flush)
{
	struct tlb_state *ts = tlbstate();
	if (!pcid_enabled()) {
		*new_asid = 0;
		*need_flush = true;
		return;
	}
	if (ts->invalidate_other) {
		for (u16 a = 0; a < TLB_NR_DYN_ASIDS; a++)
			if (a != ts->loaded_mm_asid)
				ts->ctxs[a].ctx_id = 0;
		ts->invalidate_other = false;
	}
	for (u16 a = 0; a < TLB_NR_DYN_ASIDS; a++) {
		if (ts->ctxs[a].ctx_id != next->context.ctx_id)
			continue;
		*new_asid = a;
		*need_flush = ts->ctxs[a].tlb_gen < next_tlb_gen;
		return;
	}
	*new_asid = ts->next_asid++;
	if (*new_asid >= TLB_NR_DYN_ASIDS) {
		*new_asid = 0;
		ts->next_asid = 1;
	}
	*need_flush = true;
}

void load_new_mm_cr3(pgd_t *pgdir, u16 new_asid, bool need_flush)
{
	unsigned long cr3 = build_cr3(pgdir, new_asid);
	if (!need_flush && pcid_enabled())
		cr3 |= CR3_NOFLUSH;
	native_write_cr3(cr3);
}

/* Flushes this CPU's translations of the loaded mm up to the requested generation. */
void flush_tlb_func(void *arg)
{
	const struct flush_tlb_info *f = (const struct flush_tlb_info *)arg;
	struct tlb_state *ts = tlbstate();
	struct mm_struct *loaded = ts->loaded_mm;
	u16 asid = ts->loaded_mm_asid;

	if (loaded == &init_mm || (f->mm && f->mm != loaded))
		return;
	if (this_cpu_read(cpu_tlbstate_shared.is_lazy) && !f->freed_tables) {
		/* The switch back will catch up through the generation check. */
		return;
	}
	if (this_cpu_read(cpu_tlbstate_shared.is_lazy)) {
		/* Freed tables may not stay reachable: leave the mm altogether. */
		switch_mm_irqs_off(nullptr, &init_mm, nullptr);
		return;
	}
	u64 mm_gen = (u64)atomic64_read(&loaded->context.tlb_gen);
	u64 local_gen = ts->ctxs[asid].tlb_gen;
	if (local_gen >= mm_gen)
		return;

	bool partial = f->end != TLB_FLUSH_ALL && f->new_tlb_gen == local_gen + 1 &&
		       ((f->end - f->start) >> f->stride_shift) <= tlb_single_page_flush_ceiling;
	if (partial) {
		for (unsigned long a = f->start; a < f->end; a += 1UL << f->stride_shift)
			__asm__ __volatile__("invlpg (%0)" ::"r"(a) : "memory");
	} else {
		/* Rewriting CR3 without the keep bit drops this PCID's translations. */
		native_write_cr3(build_cr3(loaded->pgd, asid));
	}
	ts->ctxs[asid].tlb_gen = mm_gen;
}

} // namespace

extern "C" {

void init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	mm->context.ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.pkey_allocation_map = 1;
	mm->context.execute_only_pkey = -1;
	// A fork's copy of the parent's context must not share its table or locks.
	mm->context.ldt = nullptr;
	init_rwsem(&mm->context.ldt_usr_sem);
	mutex_init(&mm->context.lock);
}

void destroy_context(struct mm_struct *mm)
{
	destroy_context_ldt(mm);
}

void initialize_tlbstate_and_flush(void)
{
	struct tlb_state *ts = tlbstate();
	struct mm_struct *mm = &init_mm;
	ts->loaded_mm = mm;
	native_write_cr3(build_cr3(mm->pgd, 0));
	ts->last_user_mm_spec = 1;
	ts->loaded_mm_asid = 0;
	ts->next_asid = 1;
	ts->ctxs[0].ctx_id = mm->context.ctx_id;
	ts->ctxs[0].tlb_gen = (u64)atomic64_read(&mm->context.tlb_gen);
	for (int i = 1; i < TLB_NR_DYN_ASIDS; i++)
		ts->ctxs[i].ctx_id = 0;
}

void switch_mm_irqs_off(struct mm_struct *unused, struct mm_struct *next,
			struct task_struct *tsk)
{
	struct tlb_state *ts = tlbstate();
	struct mm_struct *prev = ts->loaded_mm;
	u16 prev_asid = ts->loaded_mm_asid;
	bool was_lazy = this_cpu_read(cpu_tlbstate_shared.is_lazy);
	unsigned int cpu = (unsigned int)smp_processor_id();
	u16 new_asid;
	bool need_flush;
	u64 next_tlb_gen;

	if (!prev) {
		/* The first switch on this CPU: its state starts from the kernel's tables. */
		initialize_tlbstate_and_flush();
		prev = ts->loaded_mm;
		prev_asid = 0;
	}
	if (was_lazy)
		this_cpu_write(cpu_tlbstate_shared.is_lazy, false);

	if (prev == next) {
		if (next != &init_mm && !cpumask_test_cpu(cpu, mm_cpumask(next)))
			cpumask_set_cpu(cpu, mm_cpumask(next));
		if (!was_lazy)
			return;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
		if (ts->ctxs[prev_asid].tlb_gen == next_tlb_gen)
			return;
		new_asid = prev_asid;
		need_flush = true;
	} else {
		if (prev != &init_mm)
			cpumask_clear_cpu(cpu, mm_cpumask(prev));
		if (next != &init_mm)
			cpumask_set_cpu(cpu, mm_cpumask(next));
		/* The mask first: a flusher either sees this CPU or this CPU sees its generation. */
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		next_tlb_gen = (u64)atomic64_read(&next->context.tlb_gen);
		choose_new_asid(next, next_tlb_gen, &new_asid, &need_flush);
		ts->loaded_mm = LOADED_MM_SWITCHING;
		__asm__ __volatile__("" ::: "memory");
	}

	if (need_flush) {
		ts->ctxs[new_asid].ctx_id = next->context.ctx_id;
		ts->ctxs[new_asid].tlb_gen = next_tlb_gen;
	}
	load_new_mm_cr3(next->pgd, new_asid, need_flush);
	__asm__ __volatile__("" ::: "memory");
	ts->loaded_mm = next;
	ts->loaded_mm_asid = new_asid;
	if (prev != next)
		switch_ldt(prev, next);
}

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	unsigned long flags;
	local_irq_save(flags);
	switch_mm_irqs_off(prev, next, tsk);
	local_irq_restore(flags);
}

void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk)
{
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == &init_mm)
		return;
	this_cpu_write(cpu_tlbstate_shared.is_lazy, true);
}

void leave_mm(void)
{
	struct mm_struct *loaded = this_cpu_read(cpu_tlbstate.loaded_mm);
	if (!loaded || loaded == &init_mm)
		return;
	WARN_ON_ONCE(!this_cpu_read(cpu_tlbstate_shared.is_lazy));
	switch_mm(nullptr, &init_mm, nullptr);
}

unsigned long __get_current_cr3_fast(void)
{
	struct mm_struct *mm = this_cpu_read(cpu_tlbstate.loaded_mm);
	if (!mm || mm == LOADED_MM_SWITCHING)
		mm = &init_mm;
	return build_cr3(mm->pgd, this_cpu_read(cpu_tlbstate.loaded_mm_asid));
}

bool nmi_uaccess_okay(void)
{
	struct mm_struct *loaded = this_cpu_read(cpu_tlbstate.loaded_mm);
	return loaded != LOADED_MM_SWITCHING && loaded == current->mm;
}

/*
 * A flush request: a new generation for mm, then every CPU that may hold
 * its translations (this one directly, the others by a cross-CPU call)
 * catches up to it.
 */
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables)
{
	struct flush_tlb_info info;
	info.mm = mm;
	info.start = start;
	info.end = end;
	info.stride_shift = stride_shift;
	info.freed_tables = freed_tables;
	if (end != TLB_FLUSH_ALL &&
	    ((end - start) >> stride_shift) > tlb_single_page_flush_ceiling) {
		info.start = 0;
		info.end = TLB_FLUSH_ALL;
	}
	info.new_tlb_gen = (u64)atomic64_inc_return(&mm->context.tlb_gen);

	// Only preemption is off while the other CPUs are waited for: two CPUs
	// flushing each other with interrupts off would wait for ever.
	preempt_disable();
	int self = smp_processor_id();
	if (this_cpu_read(cpu_tlbstate.loaded_mm) == mm) {
		unsigned long flags;

		local_irq_save(flags);
		flush_tlb_func(&info);
		local_irq_restore(flags);
	}
	unsigned int cpu;
	for_each_cpu(cpu, mm_cpumask(mm)) {
		if ((int)cpu == self)
			continue;
		smp_call_function_single((int)cpu, flush_tlb_func, &info, 1);
	}
	preempt_enable();
}

void flush_tlb_mm(struct mm_struct *mm)
{
	flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, PAGE_SHIFT, false);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long a)
{
	flush_tlb_mm_range(vma->vm_mm, a, a + PAGE_SIZE, PAGE_SHIFT, false);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	flush_tlb_mm_range(vma->vm_mm, start, end, PAGE_SHIFT, false);
}

} // extern "C"
