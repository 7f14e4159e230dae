// The 8253/8254 programmable interval timer as clock event device "pit":
// the global tick when neither the HPET nor the local APIC timer serves.

#include <kavro/clockchips.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/jiffies.h>
#include <asm/io.h>
#include <asm/tsc_time.h>
#include <asm/time_cpu.h>

extern "C" {

DEFINE_RAW_SPINLOCK(i8253_lock);
struct clock_event_device *global_clock_event;

static constexpr u32 PIT_LATCH = (PIT_TICK_RATE + HZ / 2) / HZ;
static_assert(PIT_LATCH == 0x12A5);

// Old PITs need a pause after each port write.
static inline void pit_outb(u8 v, u16 port)
{
	outb(v, port);
	outb(0, 0x80);
}

void clockevent_i8253_disable(void)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&i8253_lock, flags);
	// Writing the mode stops the counter on real hardware; virtual PITs
	// only stop their interrupt once a count was loaded.
	pit_outb(0x30, 0x43);
	pit_outb(0, 0x40);
	pit_outb(0, 0x40);
	pit_outb(0x30, 0x43);
	raw_spin_unlock_irqrestore(&i8253_lock, flags);
}

static int pit_shutdown(struct clock_event_device *evt)
{
	if (!clockevent_state_oneshot(evt) && !clockevent_state_periodic(evt))
		return 0;
	clockevent_i8253_disable();
	return 0;
}

static int pit_set_oneshot(struct clock_event_device *evt)
{
	raw_spin_lock(&i8253_lock);
	pit_outb(0x38, 0x43);
	raw_spin_unlock(&i8253_lock);
	return 0;
}

static int pit_set_periodic(struct clock_event_device *evt)
{
	raw_spin_lock(&i8253_lock);
	pit_outb(0x34, 0x43);
	pit_outb(PIT_LATCH & 0xff, 0x40);
	pit_outb(PIT_LATCH >> 8, 0x40);
	raw_spin_unlock(&i8253_lock);
	return 0;
}

static int pit_next_event(unsigned long delta, struct clock_event_device *evt)
{
	raw_spin_lock(&i8253_lock);
	pit_outb(delta & 0xff, 0x40);
	pit_outb((delta >> 8) & 0xff, 0x40);
	raw_spin_unlock(&i8253_lock);
	return 0;
}

struct clock_event_device i8253_clockevent = [] {
	struct clock_event_device d = {};
	d.name = "pit";
	d.features = CLOCK_EVT_FEAT_PERIODIC;
	d.set_state_shutdown = pit_shutdown;
	d.set_state_periodic = pit_set_periodic;
	d.set_next_event = pit_next_event;
	d.rating = 0;
	d.irq = 0;
	return d;
}();

void clockevent_i8253_init(bool oneshot)
{
	if (oneshot) {
		i8253_clockevent.features |= CLOCK_EVT_FEAT_ONESHOT;
		i8253_clockevent.set_state_oneshot = pit_set_oneshot;
	}
	i8253_clockevent.cpumask = cpumask_of(smp_processor_id());
	clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}

bool pit_timer_init(void)
{
	if (time_cpu_read().tsc && !apic_needs_pit()) {
		unsigned long flags;
		local_irq_save(flags);
		clockevent_i8253_disable();
		local_irq_restore(flags);
		return false;
	}
	clockevent_i8253_init(true);
	global_clock_event = &i8253_clockevent;
	return true;
}

} // extern "C"
