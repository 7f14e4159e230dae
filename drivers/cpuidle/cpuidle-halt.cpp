// The idle driver of this machine: polling, and halting until the next
// interrupt. No deeper states are known (no firmware table or hardware
// driver describes any), so every idle period goes through the idle core
// and its governor to one of these two.

#include <kavro/cpuidle.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/string.h>

extern "C" {

// Halts with interrupts enabled for the halt only (the instruction after
// sti runs before any interrupt); returns with them disabled, as the core
// expects of every state.
static int halt_enter(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index)
{
	__asm__ __volatile__("sti; hlt; cli" ::: "memory");
	return index;
}

static struct cpuidle_driver halt_idle_driver;

static int __init halt_idle_init(void)
{
	struct cpuidle_driver *drv = &halt_idle_driver;
	struct cpuidle_state *hlt = &drv->states[1];

	drv->name = "halt_idle";
	cpuidle_poll_state_init(drv);
	strscpy(hlt->name, "HLT", sizeof(hlt->name));
	strscpy(hlt->desc, "HALT", sizeof(hlt->desc));
	hlt->exit_latency_ns = 1000;
	hlt->target_residency_ns = 2000;
	hlt->power_usage = -1;
	hlt->enter = halt_enter;
	drv->state_count = 2;
	int ret = cpuidle_register(drv, nullptr);
	if (ret)
		pr_err("cpuidle: halt driver not registered: %d\n", ret);
	return 0;
}
device_initcall(halt_idle_init);

} // extern "C"
