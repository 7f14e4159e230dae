// In-kernel tests of the interrupt core on the booted machine: a line
// made up for the test goes through request, delivery, sharing and free;
// the interrupt controllers as the boot set them up deliver the tick and
// the self-interrupt of irq_work.
#include <kavro/clockchips.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irq_work.h>
#include <kavro/hardirq.h>
#include <asm/hardirq.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/stacktrace.h>
#include <kavro/string.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>

#include "irq_ktest.h"

namespace {

using irqtest::deliver;
using irqtest::software_line;

int calls_a, calls_b;
irqreturn_t handler_a(int irq, void *dev)
{
	calls_a++;
	return IRQ_HANDLED;
}
irqreturn_t handler_b(int irq, void *dev)
{
	calls_b++;
	return IRQ_NONE;
}

volatile int work_runs;
void count_work(struct irq_work *)
{
	work_runs = work_runs + 1;
}

// Where an interrupt's handler ran, and the trace it saw from there.
volatile unsigned long handler_sp;
unsigned long handler_trace[32];
volatile unsigned int handler_trace_len;
void record_stack(struct irq_work *)
{
	unsigned long here;
	handler_sp = (unsigned long)&here;
	handler_trace_len = stack_trace_save(handler_trace, 32, 0);
}

noinline void wait_for_record_stack(void)
{
	// Long enough for the tick that runs it where no self-interrupt can,
	// on a loaded host too.
	for (int i = 0; i < 100000 && !handler_sp; i++)
		udelay(10);
	barrier();
}

} // namespace

KTEST(irq, requested_handler_runs_and_free_returns_its_name)
{
	int irq = software_line();
	KASSERT_GE(irq, 1, "no descriptor: %d", irq);
	int cookie;
	calls_a = 0;
	KASSERT_EQ(request_irq(irq, handler_a, 0, "ktest-a", &cookie), 0);
	KEXPECT_EQ(deliver(irq), 0);
	KEXPECT_EQ(calls_a, 1);
	KEXPECT_EQ(kstat_irqs_usr(irq), 1u, "the event is counted");
	KEXPECT_EQ(request_irq(irq, handler_b, 0, "ktest-b", &calls_b), -EBUSY,
		   "an unshared line takes one handler");
	const char *name = static_cast<const char *>(free_irq(irq, &cookie));
	KEXPECT_TRUE(name && !strcmp(name, "ktest-a"), "free_irq returned %s", name ? name : "none");
	KEXPECT_FALSE(irq_has_action(irq));
	irq_free_descs(irq, 1);
}

KTEST(irq, shared_line_runs_every_handler_in_order)
{
	int irq = software_line();
	KASSERT_GE(irq, 1, "no descriptor: %d", irq);
	calls_a = calls_b = 0;
	KASSERT_EQ(request_irq(irq, handler_a, IRQ_REQ_SHARED, "ktest-a", &calls_a), 0);
	KASSERT_EQ(request_irq(irq, handler_b, IRQ_REQ_SHARED, "ktest-b", &calls_b), 0);
	KEXPECT_EQ(deliver(irq), 0);
	KEXPECT_EQ(calls_a, 1);
	KEXPECT_EQ(calls_b, 1);
	free_irq(irq, &calls_a);
	KEXPECT_EQ(deliver(irq), 0);
	KEXPECT_EQ(calls_a, 1, "a freed handler ran");
	KEXPECT_EQ(calls_b, 2);
	free_irq(irq, &calls_b);
	irq_free_descs(irq, 1);
}

KTEST(irq, disabled_line_keeps_the_event_pending)
{
	int irq = software_line();
	KASSERT_GE(irq, 1, "no descriptor: %d", irq);
	int cookie;
	calls_a = 0;
	KASSERT_EQ(request_irq(irq, handler_a, 0, "ktest-a", &cookie), 0);
	disable_irq(irq);
	KEXPECT_EQ(deliver(irq), 0);
	KEXPECT_EQ(calls_a, 0, "a disabled line ran its handler");
	struct irq_desc *desc = irq_to_desc(irq);
	KEXPECT_TRUE(desc->core_internal_state__do_not_mess_with_it & IRQS_PENDING);
	enable_irq(irq);
	free_irq(irq, &cookie);
	irq_free_descs(irq, 1);
}

KTEST(irq, the_local_apic_timer_is_the_tick_device)
{
	if (apic_is_disabled || apic_intr_mode == APIC_PIC)
		return;
	struct tick_device *td = tick_get_device(0);
	KASSERT_TRUE(td && td->evtdev, "no tick device");
	KEXPECT_TRUE(!strncmp(td->evtdev->name, "lapic", 5), "the tick device is %s",
		     td->evtdev->name);
	KEXPECT_GT(this_cpu_read(irq_stat.apic_timer_irqs), 0u, "no local timer interrupt counted");
}

KTEST(irq, timer_line_is_routed_through_the_io_apic)
{
	// Only when the IO-APICs were taken into use at boot.
	if (!ioapic_initialized)
		return;
	struct irq_data *d = irq_get_irq_data(0);
	KASSERT_TRUE(d && d->chip, "IRQ 0 has no chip");
	KEXPECT_TRUE(!strcmp(d->chip->name, "IO-APIC"), "IRQ 0 is on %s", d->chip->name);
	struct irq_cfg *cfg = irqd_cfg(d);
	KASSERT_TRUE(cfg);
	KEXPECT_EQ(cfg->vector, (unsigned int)ISA_IRQ_VECTOR(0), "the timer keeps its legacy vector");
	KEXPECT_GT(kstat_irqs_usr(0), 4u, "the timer check saw the tick through this route");
}

KTEST(irq, irq_work_runs_from_its_self_interrupt)
{
	struct irq_work w;
	init_irq_work(&w, count_work);
	work_runs = 0;
	KASSERT_FALSE(irqs_disabled());
	KEXPECT_TRUE(irq_work_queue(&w));
	for (int i = 0; i < 1000 && !work_runs; i++)
		udelay(10);
	KEXPECT_EQ(work_runs, 1, "the work ran %d times", work_runs);
}

KTEST(irq, handlers_run_on_the_interrupt_stack_and_trace_back_out)
{
	unsigned long *tos = this_cpu_read(hardirq_stack_ptr);
	KASSERT_TRUE(tos, "no interrupt stack is mapped");
	// Not on this stack: if the interrupt comes late, after the case gave
	// up, the queued item must still be there to run.
	static struct irq_work w;
	init_irq_work(&w, record_stack);
	handler_sp = 0;
	KEXPECT_TRUE(irq_work_queue(&w));
	wait_for_record_stack();
	KASSERT_NE(handler_sp, 0ul, "the handler did not run");
	unsigned long top = (unsigned long)tos + 8, bottom = top - IRQ_STACK_SIZE;
	KEXPECT_TRUE(handler_sp >= bottom && handler_sp < top,
		     "the handler ran at %#lx, outside the interrupt stack [%#lx, %#lx)",
		     handler_sp, bottom, top);
	KEXPECT_FALSE(this_cpu_read(hardirq_stack_inuse), "the stack is still marked in use");
	// The walk leaves the interrupt stack through its top word and finds
	// the code the interrupt came into.
	bool found = false;
	unsigned long start = (unsigned long)wait_for_record_stack;
	for (unsigned int i = 0; i < handler_trace_len; i++)
		if (handler_trace[i] >= start && handler_trace[i] < start + 0x100)
			found = true;
	KEXPECT_TRUE(found, "the trace of %u entries does not reach the interrupted function",
		     handler_trace_len);
}
