// Non-maskable interrupts.
//
// The entry stub guarantees that exc_nmi never runs nested on one CPU's
// NMI stack; nmi_state adds a C-level guard for an NMI that arrives after
// an exception inside the handler has already done its IRET (which
// re-enables NMIs). Handlers are registered per NMI type: CPU-local sources
// first, then the platform's reason port, then the handlers of unknown
// NMIs. NMIs are edge-triggered and only one can be latched, so when a
// local handler reports more than one event the next back-to-back NMI may
// have been handled already and is swallowed.

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rcupdate.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/io.h>
#include <asm/nmi.h>
#include <asm/special_insns.h>
#include <asm/stacktrace.h>

extern "C" u64 local_clock(void);

namespace {

void native_write_cr2(unsigned long val)
{
	asm volatile("mov %0, %%cr2" : : "r"(val) : "memory");
}

struct nmi_desc {
	raw_spinlock_t lock;
	nmi_handler_t emerg_handler;
	struct list_head head;
};

struct nmi_desc nmi_desc[NMI_MAX] = {
	{__RAW_SPIN_LOCK_UNLOCKED(nmi_desc[0].lock), nullptr, LIST_HEAD_INIT(nmi_desc[0].head)},
	{__RAW_SPIN_LOCK_UNLOCKED(nmi_desc[1].lock), nullptr, LIST_HEAD_INIT(nmi_desc[1].head)},
	{__RAW_SPIN_LOCK_UNLOCKED(nmi_desc[2].lock), nullptr, LIST_HEAD_INIT(nmi_desc[2].head)},
	{__RAW_SPIN_LOCK_UNLOCKED(nmi_desc[3].lock), nullptr, LIST_HEAD_INIT(nmi_desc[3].head)},
};

raw_spinlock_t nmi_reason_lock = __RAW_SPIN_LOCK_UNLOCKED(nmi_reason_lock);

enum nmi_states {
	NMI_NOT_RUNNING = 0,
	NMI_EXECUTING,
	NMI_LATCHED,
};

struct nmi_cpu_state {
	enum nmi_states state;
	unsigned long cr2;
	unsigned long dr7;
	unsigned long last_rip;
	bool swallow;
	unsigned int count;
};

DEFINE_PER_CPU(struct nmi_cpu_state, nmi_cpu);

int ignore_nmis;

// The platform's NMI reason: system error (bit 7) and I/O check (bit 6)
// in the byte of port 0x61.
constexpr u8 NMI_REASON_SERR = 0x80;
constexpr u8 NMI_REASON_IOCHK = 0x40;
constexpr u8 NMI_REASON_MASK = NMI_REASON_SERR | NMI_REASON_IOCHK;
constexpr u8 NMI_REASON_CLEAR_SERR = 0x04;
constexpr u8 NMI_REASON_CLEAR_IOCHK = 0x08;
constexpr u16 NMI_REASON_PORT = 0x61;

u8 get_nmi_reason(void)
{
	return inb(NMI_REASON_PORT);
}

// Handler lists are walked from NMI context without the lock: entries are
// published with release stores and read with acquire loads.
void list_add_rcu_head(struct list_head *n, struct list_head *head)
{
	struct list_head *next = head->next;

	n->next = next;
	n->prev = head;
	rcu_assign_pointer(head->next, n);
	next->prev = n;
}

void list_add_rcu_tail(struct list_head *n, struct list_head *head)
{
	struct list_head *prev = head->prev;

	n->next = head;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	head->prev = n;
}

void list_del_rcu_entry(struct list_head *e)
{
	e->next->prev = e->prev;
	WRITE_ONCE(e->prev->next, e->next);
}

void nmi_check_duration(struct nmiaction *a, u64 duration)
{
	static DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	int remainder_ns, decimal_msecs;

	if (duration < nmi_longest_ns || duration < a->max_duration)
		return;
	a->max_duration = duration;
	remainder_ns = (int)(duration % 1000000);
	decimal_msecs = remainder_ns / 1000;
	if (__ratelimit(&rs))
		pr_info("INFO: NMI handler (%ps) took too long to run: %lld.%03d msecs\n",
			(void *)a->handler, (long long)(duration / 1000000), decimal_msecs);
}

void pci_serr_error(u8 reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_SERR, regs))
		return;
	pr_emerg("NMI: PCI system error (SERR) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	if (panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	pr_emerg("Dazed and confused, but trying to continue\n");
	// Clear and disable the PCI SERR error line.
	outb((reason & 0xf) | NMI_REASON_CLEAR_SERR, NMI_REASON_PORT);
}

void io_check_error(u8 reason, struct pt_regs *regs)
{
	if (nmi_handle(NMI_IO_CHECK, regs))
		return;
	pr_emerg("NMI: IOCK error (debug interrupt?) for reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	show_regs(regs);
	if (panic_on_io_nmi)
		nmi_panic(regs, "NMI IOCK error: Not continuing");

	// Re-enable the IOCK line after about two seconds.
	outb((reason & 0xf) | NMI_REASON_CLEAR_IOCHK, NMI_REASON_PORT);
	for (int i = 0; i < 19999; i++)
		udelay(100);
	outb(reason & 0x7, NMI_REASON_PORT);
}

void unknown_nmi_error(u8 reason, struct pt_regs *regs)
{
	static DEFINE_RATELIMIT_STATE(rs_unknown, 1250, 10);
	static DEFINE_RATELIMIT_STATE(rs_dazed, 1250, 10);

	if (nmi_handle(NMI_UNKNOWN, regs))
		return;
	if (__ratelimit(&rs_unknown))
		pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
			 smp_processor_id());
	if (unknown_nmi_panic || panic_on_unrecovered_nmi)
		nmi_panic(regs, "NMI: Not continuing");
	if (__ratelimit(&rs_dazed))
		pr_emerg("Dazed and confused, but trying to continue\n");
}

void default_do_nmi(struct pt_regs *regs)
{
	struct nmi_cpu_state *s = this_cpu_ptr(&nmi_cpu);
	bool b2b = false;
	int handled;
	u8 reason = 0;

	// Two NMIs in a row at the same address with nothing run in between.
	if (regs->ip == s->last_rip)
		b2b = true;
	else
		s->swallow = false;
	s->last_rip = regs->ip;

	handled = nmi_handle(NMI_LOCAL, regs);
	if (handled) {
		// One of the events may belong to an NMI still latched.
		if (handled > 1)
			s->swallow = true;
		return;
	}

	// The holder of the lock may be a CPU that is crashing and waits for
	// this one: spin without blocking it.
	while (!raw_spin_trylock(&nmi_reason_lock))
		cpu_relax();

	reason = get_nmi_reason();
	if (reason & NMI_REASON_MASK) {
		if (reason & NMI_REASON_SERR)
			pci_serr_error(reason, regs);
		else
			io_check_error(reason, regs);
		raw_spin_unlock(&nmi_reason_lock);
		return;
	}
	raw_spin_unlock(&nmi_reason_lock);

	if (b2b && s->swallow)
		return;
	unknown_nmi_error(reason, regs);
}

unsigned long local_db_save(void)
{
	unsigned long dr7;

	asm volatile("mov %%db7, %0" : "=r"(dr7));
	dr7 &= ~0x400UL;
	if (dr7)
		asm volatile("mov %0, %%db7" : : "r"(0x400UL));
	return dr7;
}

void local_db_restore(unsigned long dr7)
{
	if (dr7)
		asm volatile("mov %0, %%db7" : : "r"(dr7));
}

} // namespace

extern "C" {

u64 nmi_longest_ns = 1000000;
int unknown_nmi_panic;
int panic_on_unrecovered_nmi;
int panic_on_io_nmi;

int nmi_handle(unsigned int type, struct pt_regs *regs)
{
	struct nmi_desc *desc = &nmi_desc[type];
	nmi_handler_t ehandler;
	int handled = 0;

	ehandler = READ_ONCE(desc->emerg_handler);
	if (ehandler)
		return ehandler(type, regs);

	rcu_read_lock();
	for (struct list_head *p = rcu_dereference(desc->head.next); p != &desc->head;
	     p = rcu_dereference(p->next)) {
		struct nmiaction *a = container_of(p, struct nmiaction, list);
		u64 delta = local_clock();
		int thishandled = a->handler(type, regs);

		handled += thishandled;
		delta = local_clock() - delta;
		nmi_check_duration(a, delta);
	}
	rcu_read_unlock();
	return handled;
}

int __register_nmi_handler(unsigned int type, struct nmiaction *action)
{
	struct nmi_desc *desc = &nmi_desc[type];
	unsigned long flags;

	if (WARN_ON_ONCE(!action->handler || !list_empty(&action->list)))
		return -EINVAL;

	flags = _raw_spin_lock_irqsave(&desc->lock);
	// Only one handler is expected for the platform's two reasons.
	WARN_ON_ONCE(type == NMI_SERR && !list_empty(&desc->head));
	WARN_ON_ONCE(type == NMI_IO_CHECK && !list_empty(&desc->head));
	if (action->flags & NMI_FLAG_FIRST)
		list_add_rcu_head(&action->list, &desc->head);
	else
		list_add_rcu_tail(&action->list, &desc->head);
	_raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

void unregister_nmi_handler(unsigned int type, const char *name)
{
	struct nmi_desc *desc = &nmi_desc[type];
	struct nmiaction *found = nullptr;
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&desc->lock);
	for (struct list_head *p = desc->head.next; p != &desc->head; p = p->next) {
		struct nmiaction *n = container_of(p, struct nmiaction, list);
		if (!strcmp(n->name, name)) {
			WARN(preempt_count() & NMI_MASK, "Trying to free NMI (%s) from NMI context!\n", n->name);
			list_del_rcu_entry(&n->list);
			found = n;
			break;
		}
	}
	_raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (found) {
		synchronize_rcu();
		INIT_LIST_HEAD(&found->list);
	}
}

void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler)
{
	struct nmi_desc *desc = &nmi_desc[type];

	if (WARN_ON_ONCE(desc->emerg_handler == handler))
		return;
	__atomic_store_n(&desc->emerg_handler, handler, __ATOMIC_RELEASE);
}

void stop_nmi(void)
{
	ignore_nmis++;
}

void restart_nmi(void)
{
	ignore_nmis--;
}

// Idle entry: the next NMI is never the second half of a pair.
void local_touch_nmi(void)
{
	this_cpu_ptr(&nmi_cpu)->last_rip = 0;
}

void exc_nmi(struct pt_regs *regs)
{
	struct nmi_cpu_state *s = this_cpu_ptr(&nmi_cpu);

	if (!cpu_online(smp_processor_id()))
		return;

	// An exception inside the handler re-enabled NMIs with its IRET: let
	// the running handler go round again instead of nesting.
	if (s->state != NMI_NOT_RUNNING) {
		s->state = NMI_LATCHED;
		return;
	}
	s->state = NMI_EXECUTING;
	s->cr2 = native_read_cr2();

	do {
		s->dr7 = local_db_save();
		preempt_count_set(preempt_count() + NMI_OFFSET + HARDIRQ_OFFSET);
		s->count++;

		if (!ignore_nmis)
			default_do_nmi(regs);

		preempt_count_set(preempt_count() - NMI_OFFSET - HARDIRQ_OFFSET);
		local_db_restore(s->dr7);

		// A page fault in a handler must not change what an interrupted
		// page-fault handler reads.
		if (unlikely(s->cr2 != native_read_cr2()))
			native_write_cr2(s->cr2);
	} while (--*reinterpret_cast<int *>(&s->state) != NMI_NOT_RUNNING);
}

void exc_nmi_kvm_vmx(struct pt_regs *regs)
{
	exc_nmi(regs);
}

unsigned int nmi_count(int cpu)
{
	return per_cpu_ptr(&nmi_cpu, cpu)->count;
}

} // extern "C"

static int __init setup_unknown_nmi_panic(char *str)
{
	unknown_nmi_panic = 1;
	return 1;
}
__setup("unknown_nmi_panic", setup_unknown_nmi_panic);
