// x86 time set-up: the late hook that picks the global tick device (HPET
// channel 0 or the PIT), the IRQ 0 handler that drives it, and the
// architecture hooks of the generic time code.

#include <kavro/clockchips.h>
#include "../../../kernel/time/tick-internal.h"
#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/errno.h>
#include <asm/tsc_time.h>
#include <asm/x86_init.h>
#include <asm/hw_irq.h>
#include <asm/ptrace.h>
#include <asm/time_cpu.h>
#include <kavro/delay.h>
#include <kavro/interrupt.h>

extern "C" {

// Whether the tick interrupted user mode: the tick charges its time as
// user or system time by it.
int tick_user_mode(void)
{
	struct pt_regs *regs = get_irq_regs();
	return regs && user_mode(regs);
}

extern struct clock_event_device *global_clock_event;
extern void (*late_time_init)(void);

static irqreturn_t timer_interrupt(int irq, void *dev_id)
{
	global_clock_event->event_handler(global_clock_event);
	return IRQ_HANDLED;
}

static constexpr unsigned long TIMER_IRQ_FLAGS = IRQ_REQ_TIMER | IRQ_REQ_IRQPOLL | IRQ_REQ_NOBALANCING;

void hpet_time_init(void)
{
	if (!hpet_enable()) {
		if (!pit_timer_init())
			return;
	}
	if (request_irq(0, timer_interrupt, TIMER_IRQ_FLAGS, "timer", nullptr)) {
		pr_info("Failed to register legacy timer interrupt\n");
		// Nothing would handle its interrupts: keep the device quiet
		// rather than let it raise them unhandled.
		if (global_clock_event)
			clockevents_shutdown(global_clock_event);
	}
}

static void __init x86_late_time_init(void)
{
	// The interrupt delivery mode decides whether the PIT is needed.
	x86_init.irqs.intr_mode_select();
	x86_init.timers.timer_init();
	x86_init.irqs.intr_mode_init();
	tsc_init();
	if (time_cpu_has_waitpkg())
		use_tpause_delay();
}

// Nothing to do on this architecture once the delay loop is calibrated.
void calibration_delay_done(void)
{
}

void __init time_init(void)
{
	late_time_init = x86_late_time_init;
}

unsigned long profile_pc(struct pt_regs *regs)
{
	return regs->ip;
}

void clocksource_arch_init(struct clocksource *cs)
{
	if (cs->vdso_clock_mode == VDSO_CLOCKMODE_NONE)
		return;
	if (cs->mask != CLOCKSOURCE_MASK(64)) {
		pr_warn("clocksource %s registered with invalid mask %016llx for VDSO. Disabling VDSO support.\n",
			cs->name, cs->mask);
		cs->vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	}
}

} // extern "C"
