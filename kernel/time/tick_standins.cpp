// Stand-ins for the tick's neighbours that are not built yet. Idle states
// and the tickless idle loop are missing, so no CPU stops its tick and no
// CPU needs a broadcast device: a device that is no CPU's tick device
// stays registered and unused. Without profiling nothing records
// the tick.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/errno.h>

struct clock_event_device;
struct task_struct;

extern "C" {

__weak void tick_install_broadcast_device(struct clock_event_device *dev, int cpu) {}
__weak int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu) { return 0; }
__weak void tick_broadcast_switch_to_oneshot(void) {}
__weak int tick_broadcast_oneshot_available(void) { return 0; }
__weak int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq) { return -ENODEV; }
__weak void tick_suspend_broadcast(void) {}
__weak void tick_resume_broadcast(void) {}
__weak bool tick_resume_check_broadcast(void) { return false; }

__weak void tick_irq_enter(void) {}
__weak void tick_nohz_irq_exit(void) {}
__weak bool tick_nohz_tick_stopped(void) { return false; }
__weak void tick_nohz_idle_enter(void) {}
__weak void tick_nohz_idle_exit(void) {}

__weak void profile_tick(int type) {}

} // extern "C"
