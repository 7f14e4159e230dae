// The CPU-idle core: one idle driver describes the states, the governor
// picks one per idle period, the core enters it, measures the stay and
// counts it per state (how often a stay fell short of the state's target
// residency, or would have fitted a deeper one) for the governor.

#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/cpuidle.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/mutex.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <asm/processor.h>

extern "C" {

DEFINE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
DEFINE_PER_CPU(struct cpuidle_device, cpuidle_dev);
struct cpuidle_governor *cpuidle_curr_governor;

static struct cpuidle_driver *cpuidle_curr_driver;
static DEFINE_SPINLOCK(cpuidle_driver_lock);
static LIST_HEAD(cpuidle_governors);
static struct cpuidle_governor *cpuidle_prev_governor;
static LIST_HEAD(cpuidle_detected_devices);
static DEFINE_MUTEX(cpuidle_lock);
static int enabled_devices;
static int initialized;
static int off;
static char param_governor[CPUIDLE_NAME_LEN];

void disable_cpuidle(void)
{
	off = 1;
}

bool cpuidle_disabled(void)
{
	return off;
}

bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	return off || !initialized || !drv || !dev || !dev->enabled;
}

/* ---- Drivers ---- */

struct cpuidle_driver *cpuidle_get_driver(void)
{
	return READ_ONCE(cpuidle_curr_driver);
}

struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev)
{
	return dev ? cpuidle_get_driver() : nullptr;
}

// Either unit may be given; the other is derived from it.
static void normalise_state(struct cpuidle_state *s)
{
	if (s->target_residency)
		s->target_residency_ns = (s64)s->target_residency * NSEC_PER_USEC;
	else if (s->target_residency_ns < 0)
		s->target_residency_ns = 0;
	else
		s->target_residency = (unsigned int)(s->target_residency_ns / NSEC_PER_USEC);
	if (s->exit_latency)
		s->exit_latency_ns = (s64)s->exit_latency * NSEC_PER_USEC;
	else if (s->exit_latency_ns < 0)
		s->exit_latency_ns = 0;
	else
		s->exit_latency = (unsigned int)(s->exit_latency_ns / NSEC_PER_USEC);
}

int cpuidle_register_driver(struct cpuidle_driver *drv)
{
	if (!drv || !drv->state_count)
		return -EINVAL;
	if (off)
		return -ENODEV;
	if (!drv->cpumask)
		drv->cpumask = (struct cpumask *)cpu_possible_mask;
	for (int i = 0; i < drv->state_count; i++) {
		struct cpuidle_state *s = &drv->states[i];

		// No broadcast timer exists to take over a stopped local
		// timer: entering such a state falls back (see enter_state).
		if (s->flags & CPUIDLE_FLAG_TIMER_STOP)
			drv->bctimer = 1;
		normalise_state(s);
	}
	spin_lock(&cpuidle_driver_lock);
	if (cpuidle_curr_driver) {
		spin_unlock(&cpuidle_driver_lock);
		return -EBUSY;
	}
	cpuidle_curr_driver = drv;
	spin_unlock(&cpuidle_driver_lock);

	if (!param_governor[0] && drv->governor && cpuidle_curr_driver == drv) {
		MutexGuard g(&cpuidle_lock);
		struct cpuidle_governor *gov = cpuidle_find_governor(drv->governor);

		if (gov) {
			cpuidle_prev_governor = cpuidle_curr_governor;
			if (cpuidle_switch_governor(gov) < 0)
				cpuidle_prev_governor = nullptr;
		}
	}
	return 0;
}

void cpuidle_unregister_driver(struct cpuidle_driver *drv)
{
	bool was_current;

	spin_lock(&cpuidle_driver_lock);
	drv->bctimer = 0;
	was_current = cpuidle_curr_driver == drv;
	if (was_current)
		cpuidle_curr_driver = nullptr;
	spin_unlock(&cpuidle_driver_lock);

	if (was_current && cpuidle_prev_governor) {
		MutexGuard g(&cpuidle_lock);
		if (!cpuidle_switch_governor(cpuidle_prev_governor))
			cpuidle_prev_governor = nullptr;
	}
}

void cpuidle_driver_state_disabled(struct cpuidle_driver *drv, int idx, bool disable)
{
	unsigned int cpu;

	spin_lock(&cpuidle_driver_lock);
	if (!drv->cpumask) {
		drv->states[idx].flags |= CPUIDLE_FLAG_UNUSABLE;
		spin_unlock(&cpuidle_driver_lock);
		return;
	}
	for_each_cpu(cpu, drv->cpumask) {
		struct cpuidle_device *dev = per_cpu(cpuidle_devices, cpu);

		if (!dev)
			continue;
		if (disable)
			dev->states_usage[idx].disable |= CPUIDLE_STATE_DISABLED_BY_DRIVER;
		else
			dev->states_usage[idx].disable &= ~CPUIDLE_STATE_DISABLED_BY_DRIVER;
	}
	spin_unlock(&cpuidle_driver_lock);
}

/* ---- The idle handler ---- */

void cpuidle_install_idle_handler(void)
{
	if (enabled_devices) {
		smp_wmb();
		initialized = 1;
	}
}

// Every idle CPU leaves its state and no CPU uses the old states once
// this returns.
void cpuidle_uninstall_idle_handler(void)
{
	if (enabled_devices) {
		initialized = 0;
		wake_up_all_idle_cpus();
	}
	synchronize_rcu();
}

void cpuidle_pause_and_lock(void)
{
	mutex_lock(&cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}

void cpuidle_resume_and_unlock(void)
{
	cpuidle_install_idle_handler();
	mutex_unlock(&cpuidle_lock);
}

void cpuidle_pause(void)
{
	MutexGuard g(&cpuidle_lock);
	cpuidle_uninstall_idle_handler();
}

void cpuidle_resume(void)
{
	MutexGuard g(&cpuidle_lock);
	cpuidle_install_idle_handler();
}

/* ---- Devices ---- */

int cpuidle_enable_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv;

	if (!dev)
		return -EINVAL;
	if (dev->enabled)
		return 0;
	drv = cpuidle_get_cpu_driver(dev);
	if (!drv || !cpuidle_curr_governor)
		return -EIO;
	if (!dev->registered)
		return -EINVAL;
	if (cpuidle_curr_governor->enable) {
		int ret = cpuidle_curr_governor->enable(drv, dev);
		if (ret)
			return ret;
	}
	smp_wmb();
	dev->enabled = 1;
	enabled_devices++;
	return 0;
}

void cpuidle_disable_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (!dev || !dev->enabled || !drv || !cpuidle_curr_governor)
		return;
	dev->enabled = 0;
	if (cpuidle_curr_governor->disable)
		cpuidle_curr_governor->disable(drv, dev);
	enabled_devices--;
}

static void __cpuidle_unregister_device(struct cpuidle_device *dev)
{
	list_del(&dev->device_list);
	per_cpu(cpuidle_devices, dev->cpu) = nullptr;
	dev->registered = 0;
}

int cpuidle_register_device(struct cpuidle_device *dev)
{
	struct cpuidle_driver *drv;

	if (!dev)
		return -EINVAL;
	MutexGuard g(&cpuidle_lock);
	if (dev->registered)
		return -EBUSY;
	memset(dev->states_usage, 0, sizeof(dev->states_usage));
	dev->last_residency_ns = 0;
	dev->next_hrtimer = 0;
	drv = cpuidle_get_cpu_driver(dev);
	if (!drv)
		return -EINVAL;
	for (int i = 0; i < drv->state_count; i++) {
		if (drv->states[i].flags & CPUIDLE_FLAG_UNUSABLE)
			dev->states_usage[i].disable |= CPUIDLE_STATE_DISABLED_BY_DRIVER;
		if (drv->states[i].flags & CPUIDLE_FLAG_OFF)
			dev->states_usage[i].disable |= CPUIDLE_STATE_DISABLED_BY_USER;
	}
	per_cpu(cpuidle_devices, dev->cpu) = dev;
	list_add(&dev->device_list, &cpuidle_detected_devices);
	dev->registered = 1;
	int ret = cpuidle_enable_device(dev);
	if (ret) {
		__cpuidle_unregister_device(dev);
		return ret;
	}
	cpuidle_install_idle_handler();
	return 0;
}

void cpuidle_unregister_device(struct cpuidle_device *dev)
{
	if (!dev || !dev->registered)
		return;
	cpuidle_pause_and_lock();
	cpuidle_disable_device(dev);
	__cpuidle_unregister_device(dev);
	cpuidle_resume_and_unlock();
}

int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus)
{
	unsigned int cpu;
	int ret = cpuidle_register_driver(drv);

	if (ret) {
		pr_err("failed to register cpuidle driver\n");
		return ret;
	}
	for_each_cpu(cpu, drv->cpumask) {
		struct cpuidle_device *dev = &per_cpu(cpuidle_dev, cpu);

		dev->cpu = cpu;
		ret = cpuidle_register_device(dev);
		if (ret) {
			pr_err("Failed to register cpuidle device for cpu%d\n", cpu);
			cpuidle_unregister(drv);
			return ret;
		}
	}
	return 0;
}

void cpuidle_unregister(struct cpuidle_driver *drv)
{
	unsigned int cpu;

	for_each_cpu(cpu, drv->cpumask)
		cpuidle_unregister_device(&per_cpu(cpuidle_dev, cpu));
	cpuidle_unregister_driver(drv);
}

/* ---- Governors ---- */

struct cpuidle_governor *cpuidle_find_governor(const char *name)
{
	struct cpuidle_governor *gov;

	list_for_each_entry(gov, &cpuidle_governors, governor_list)
		if (!strncasecmp(name, gov->name, CPUIDLE_NAME_LEN))
			return gov;
	return nullptr;
}

int cpuidle_switch_governor(struct cpuidle_governor *gov)
{
	struct cpuidle_device *dev;

	if (!gov)
		return -EINVAL;
	if (gov == cpuidle_curr_governor)
		return 0;
	cpuidle_uninstall_idle_handler();
	if (cpuidle_curr_governor)
		list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
			cpuidle_disable_device(dev);
	cpuidle_curr_governor = gov;
	list_for_each_entry(dev, &cpuidle_detected_devices, device_list)
		cpuidle_enable_device(dev);
	cpuidle_install_idle_handler();
	pr_info("cpuidle: using governor %s\n", gov->name);
	return 0;
}

int cpuidle_register_governor(struct cpuidle_governor *gov)
{
	if (!gov || !gov->select)
		return -EINVAL;
	if (off)
		return -ENODEV;
	MutexGuard g(&cpuidle_lock);
	if (cpuidle_find_governor(gov->name))
		return -EEXIST;
	list_add_tail(&gov->governor_list, &cpuidle_governors);
	struct cpuidle_governor *curr = cpuidle_curr_governor;
	bool named = param_governor[0] && !strncasecmp(param_governor, gov->name, CPUIDLE_NAME_LEN);
	bool curr_named = curr && param_governor[0] &&
			  !strncasecmp(param_governor, curr->name, CPUIDLE_NAME_LEN);
	if (!curr || named || (gov->rating > curr->rating && !curr_named))
		cpuidle_switch_governor(gov);
	return 0;
}

// No device or global latency constraint is kept here: none applies.
s64 cpuidle_governor_latency_req(unsigned int cpu)
{
	return (s64)0x7FFFFFFF * NSEC_PER_USEC;
}

/* ---- Entering states ---- */

static int find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 max_latency_ns,
			      unsigned int forbidden_flags, bool s2idle)
{
	u64 latency_req = 0;
	int ret = 0;

	for (int i = 1; i < drv->state_count; i++) {
		struct cpuidle_state *s = &drv->states[i];

		if (dev->states_usage[i].disable || (u64)s->exit_latency_ns <= latency_req ||
		    (u64)s->exit_latency_ns > max_latency_ns || (s->flags & forbidden_flags) ||
		    (s2idle && !s->enter_s2idle))
			continue;
		latency_req = (u64)s->exit_latency_ns;
		ret = i;
	}
	return ret;
}

int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns)
{
	return find_deepest_state(drv, dev, latency_limit_ns, 0, false);
}

int cpuidle_enter_s2idle(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	int index = find_deepest_state(drv, dev, U64_MAX, 0, true);

	if (index > 0) {
		struct cpuidle_state *s = &drv->states[index];
		u64 start = local_clock();

		if (!(s->flags & CPUIDLE_FLAG_RCU_IDLE))
			ct_idle_enter();
		s->enter_s2idle(dev, drv, index);
		if (WARN_ON_ONCE(!irqs_disabled()))
			local_irq_disable();
		if (!(s->flags & CPUIDLE_FLAG_RCU_IDLE))
			ct_idle_exit();
		dev->states_usage[index].s2idle_time += (local_clock() - start) / NSEC_PER_USEC;
		dev->states_usage[index].s2idle_usage++;
		local_irq_enable();
	}
	return index;
}

void cpuidle_use_deepest_state(u64 latency_limit_ns)
{
	preempt_disable();
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	if (dev)
		dev->forced_idle_latency_limit_ns = latency_limit_ns;
	preempt_enable();
}

int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	struct cpuidle_state *target = &drv->states[index];
	int entered;

	// No broadcast device can wake a CPU whose local timer stops: take
	// the deepest state that keeps it and is no slower to leave.
	if (target->flags & CPUIDLE_FLAG_TIMER_STOP) {
		index = find_deepest_state(drv, dev, (u64)target->exit_latency_ns, CPUIDLE_FLAG_TIMER_STOP, false);
		target = &drv->states[index];
	}
	if (target->flags & CPUIDLE_FLAG_TLB_FLUSHED)
		leave_mm();

	sched_idle_set_state(target);
	u64 start = local_clock();
	if (!(target->flags & CPUIDLE_FLAG_RCU_IDLE))
		ct_idle_enter();
	entered = target->enter(dev, drv, index);
	if (WARN_ONCE(!irqs_disabled(), "%ps leaked IRQ state", target->enter))
		local_irq_disable();
	if (!(target->flags & CPUIDLE_FLAG_RCU_IDLE))
		ct_idle_exit();
	u64 end = local_clock();
	sched_idle_set_state(nullptr);
	local_irq_enable();

	if (entered >= 0) {
		s64 diff = (s64)(end - start);

		dev->last_residency_ns = (u64)diff;
		dev->states_usage[entered].time_ns += (u64)diff;
		dev->states_usage[entered].usage++;
		if (diff < drv->states[entered].target_residency_ns) {
			for (int i = entered - 1; i >= 0; i--) {
				if (dev->states_usage[i].disable)
					continue;
				// A shallower state would have done.
				dev->states_usage[entered].above++;
				break;
			}
		} else if (diff > drv->states[entered].exit_latency_ns) {
			for (int i = entered + 1; i < drv->state_count; i++) {
				if (dev->states_usage[i].disable)
					continue;
				// The next deeper enabled state would have paid off.
				if (diff - drv->states[entered].exit_latency_ns >= drv->states[i].target_residency_ns)
					dev->states_usage[entered].below++;
				break;
			}
		}
	} else {
		dev->last_residency_ns = 0;
		dev->states_usage[index].rejected++;
	}
	return entered;
}

int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick)
{
	return cpuidle_curr_governor->select(drv, dev, stop_tick);
}

int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index)
{
	// No next-timer query is kept here: nothing is published.
	WRITE_ONCE(dev->next_hrtimer, 0);
	int ret = cpuidle_enter_state(dev, drv, index);
	WRITE_ONCE(dev->next_hrtimer, 0);
	return ret;
}

void cpuidle_reflect(struct cpuidle_device *dev, int index)
{
	if (cpuidle_curr_governor->reflect && index >= 0)
		cpuidle_curr_governor->reflect(dev, index);
}

u64 cpuidle_poll_time(struct cpuidle_driver *drv, struct cpuidle_device *dev)
{
	u64 limit_ns = 250000;

	if (dev->poll_limit_ns)
		return dev->poll_limit_ns;
	for (int i = 1; i < drv->state_count; i++) {
		if (dev->states_usage[i].disable)
			continue;
		if (drv->states[i].target_residency_ns < 10000)
			continue;
		limit_ns = (u64)drv->states[i].target_residency_ns;
		if (limit_ns > 250000)
			limit_ns = 250000;
		break;
	}
	dev->poll_limit_ns = limit_ns;
	return limit_ns;
}

int cpuidle_play_dead(void)
{
	struct cpuidle_device *dev = __this_cpu_read(cpuidle_devices);
	struct cpuidle_driver *drv = cpuidle_get_cpu_driver(dev);

	if (!drv)
		return -ENODEV;
	for (int i = drv->state_count - 1; i >= 0; i--)
		if (drv->states[i].enter_dead)
			return drv->states[i].enter_dead(dev, i);
	return -ENODEV;
}

/* ---- The polling state ---- */

int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	u64 start = local_clock();

	dev->poll_time_limit = 0;
	local_irq_enable();
	set_bit(TIF_POLLING_NRFLAG, &current->thread_info.flags);
	if (!test_bit(TIF_NEED_RESCHED, &current->thread_info.flags)) {
		u64 limit = cpuidle_poll_time(drv, dev);
		unsigned int loop_count = 0;

		while (!test_bit(TIF_NEED_RESCHED, &current->thread_info.flags)) {
			cpu_relax();
			if (loop_count++ < 200)
				continue;
			loop_count = 0;
			if (local_clock() - start > limit) {
				dev->poll_time_limit = 1;
				break;
			}
		}
	}
	local_irq_disable();
	clear_bit(TIF_POLLING_NRFLAG, &current->thread_info.flags);
	smp_mb();
	// A request that came while polling sent no interrupt to fold it.
	if (test_bit(TIF_NEED_RESCHED, &current->thread_info.flags))
		set_preempt_need_resched();
	return index;
}

void cpuidle_poll_state_init(struct cpuidle_driver *drv)
{
	struct cpuidle_state *s = &drv->states[0];

	strscpy(s->name, "POLL", sizeof(s->name));
	strscpy(s->desc, "CPUIDLE CORE POLL IDLE", sizeof(s->desc));
	s->exit_latency = 0;
	s->exit_latency_ns = 0;
	s->target_residency = 0;
	s->target_residency_ns = 0;
	s->power_usage = -1;
	s->enter = poll_idle;
	s->flags = CPUIDLE_FLAG_POLLING;
}

} // extern "C"
