// Kernel threads on the booted machine: a thread borrowing a task's user
// address space reads and writes that task's memory through it (faulting
// pages in), and the references and the loaded page tables follow the
// borrow: the space is the thread's own while used, and stays loaded
// lazily, with a lazy reference in place of the borrow's, after.

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/err.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>

using ktest::uptr;
using ktest::UserSpace;

namespace {

const char kOwnerText[] = "written by the owning task";
const char kThreadText[] = "written by the borrowing thread";

struct Borrow {
	struct ktest_result *kt;
	struct mm_struct *mm;
	unsigned long written; // holds kOwnerText
	unsigned long fresh;   // mapped, never touched by the owner
	struct task_struct *owner;
	int owner_waiting;
	struct completion done;
};

// The page tables in CR3, without the address-space id and flush bits.
bool tables_loaded(struct mm_struct *mm)
{
	return (__native_read_cr3() & PAGE_MASK & ~(1UL << 63)) == __pa(mm->pgd);
}

void borrow_and_check(Borrow *b)
{
	struct ktest_result *__ktest = b->kt;
	struct mm_struct *mm = b->mm;

	KEXPECT_TRUE(current->flags & PF_KTHREAD);
	KEXPECT_EQ(current->mm, (struct mm_struct *)nullptr, "a new kernel thread has a space of its own");

	// The counts are compared with preemption off: a switch away from a
	// task that owns the space would take a lazy reference meanwhile. The
	// owner sleeps until this thread is done, so no other switch does.
	preempt_disable();
	struct mm_struct *lazy_before = current->active_mm;
	int count0 = atomic_read(&mm->mm_count);
	kthread_use_mm(mm);
	int count1 = atomic_read(&mm->mm_count);
	KEXPECT_EQ(current->mm, mm);
	KEXPECT_EQ(current->active_mm, mm);
	KEXPECT_TRUE(tables_loaded(mm), "the borrowed page tables are not loaded");
	KEXPECT_TRUE(nmi_uaccess_okay(), "the loaded space is not the thread's own");
	KEXPECT_TRUE(cpumask_test_cpu(smp_processor_id(), mm_cpumask(mm)),
		     "this CPU is missing from the space's CPU mask (no flush would reach it)");
	// One reference for the borrow; if this CPU already ran on the space
	// lazily, that lazy reference is given up in exchange.
	KEXPECT_EQ(count1, count0 + (lazy_before == mm ? 0 : 1), "lazy before: %s",
		   lazy_before == mm ? "the borrowed space" : "another space");
	preempt_enable();

	// The owner's memory, and a page of it that only this thread touches
	// (the fault is served against the borrowed space).
	char buf[sizeof(kOwnerText)] = {};
	KEXPECT_EQ(copy_from_user(buf, uptr(b->written), sizeof(kOwnerText)), 0ul);
	KEXPECT_EQ(memcmp(buf, kOwnerText, sizeof(kOwnerText)), 0, "read: \"%s\"", buf);
	KEXPECT_EQ(copy_to_user(uptr(b->fresh + 123), kThreadText, sizeof(kThreadText)), 0ul);

	preempt_disable();
	int count2 = atomic_read(&mm->mm_count);
	kthread_unuse_mm(mm);
	int count3 = atomic_read(&mm->mm_count);
	KEXPECT_EQ(current->mm, (struct mm_struct *)nullptr);
	KEXPECT_EQ(current->active_mm, mm, "the space stays the active one until the next switch");
	KEXPECT_TRUE(tables_loaded(mm), "giving the space back reloaded the page tables");
	KEXPECT_FALSE(nmi_uaccess_okay(), "a lazily loaded space counts as the thread's own");
	KEXPECT_EQ(count3, count2, "the lazy reference replaces the borrow's");

	// Borrowing again while lazy on the same space: the lazy reference
	// turns into the borrow's, nothing is reloaded.
	kthread_use_mm(mm);
	KEXPECT_EQ(atomic_read(&mm->mm_count), count3);
	KEXPECT_EQ(current->mm, mm);
	KEXPECT_TRUE(nmi_uaccess_okay());
	kthread_unuse_mm(mm);
	KEXPECT_EQ(atomic_read(&mm->mm_count), count3);
	KEXPECT_EQ(current->active_mm, mm);
	preempt_enable();
}

int borrow_thread(void *arg)
{
	Borrow *b = (Borrow *)arg;

	// Wait until the owner sleeps for good (see borrow_and_check).
	while (!READ_ONCE(b->owner_waiting) || !wait_task_inactive(b->owner, TASK_UNINTERRUPTIBLE))
		schedule_timeout_uninterruptible(1);
	borrow_and_check(b);
	complete(&b->done);
	return 0;
}

} // namespace

KTEST_LATE(kthread, borrowed_address_space_reaches_the_owners_memory)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = ktest::map_anon(2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	KASSERT_EQ(copy_to_user(uptr(a + 64), kOwnerText, sizeof(kOwnerText)), 0ul);

	Borrow b = {};
	b.kt = __ktest;
	b.mm = us.mm();
	b.written = a + 64;
	b.fresh = a + PAGE_SIZE;
	b.owner = current;
	init_completion(&b.done);
	struct task_struct *t = kthread_run(borrow_thread, &b, "ktest-use-mm");
	KASSERT_FALSE(IS_ERR(t));
	WRITE_ONCE(b.owner_waiting, 1);
	wait_for_completion(&b.done);

	// The thread's write landed in this task's memory.
	char buf[sizeof(kThreadText)] = {};
	KEXPECT_EQ(copy_from_user(buf, uptr(a + PAGE_SIZE + 123), sizeof(kThreadText)), 0ul);
	KEXPECT_EQ(memcmp(buf, kThreadText, sizeof(kThreadText)), 0, "read back: \"%s\"", buf);
}
