/*
 * The CPU-idle framework: an idle driver describes the CPU's idle states,
 * a governor picks one per idle period, and the core enters it, measures
 * the stay and keeps per-state statistics for the governor.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/percpu-defs.h>
#include <kavro/types.h>

#define CPUIDLE_STATE_MAX 10
#define CPUIDLE_NAME_LEN 16
#define CPUIDLE_DESC_LEN 32

#define CPUIDLE_FLAG_NONE 0
#define CPUIDLE_FLAG_POLLING (1U << 0)
#define CPUIDLE_FLAG_TIMER_STOP (1U << 2)
#define CPUIDLE_FLAG_UNUSABLE (1U << 3)
#define CPUIDLE_FLAG_OFF (1U << 4)
#define CPUIDLE_FLAG_TLB_FLUSHED (1U << 5)
#define CPUIDLE_FLAG_RCU_IDLE (1U << 6)

#define CPUIDLE_STATE_DISABLED_BY_USER (1ULL << 0)
#define CPUIDLE_STATE_DISABLED_BY_DRIVER (1ULL << 1)

struct cpumask;
struct cpuidle_device;
struct cpuidle_driver;

struct cpuidle_state {
	char name[CPUIDLE_NAME_LEN];
	char desc[CPUIDLE_DESC_LEN];
	s64 exit_latency_ns;
	s64 target_residency_ns;
	unsigned int flags;
	unsigned int exit_latency;     // microseconds
	int power_usage;               // mW, -1 when not given
	unsigned int target_residency; // microseconds
	int (*enter)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
	int (*enter_dead)(struct cpuidle_device *dev, int index);
	int (*enter_s2idle)(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
};

struct cpuidle_state_usage {
	unsigned long long disable;
	unsigned long long usage;
	u64 time_ns;
	unsigned long long above;
	unsigned long long below;
	unsigned long long rejected;
	unsigned long long s2idle_usage;
	unsigned long long s2idle_time; // microseconds
};

struct cpuidle_device {
	unsigned int registered : 1;
	unsigned int enabled : 1;
	unsigned int poll_time_limit : 1;
	unsigned int cpu;
	s64 next_hrtimer;
	int last_state_idx;
	u64 last_residency_ns;
	u64 poll_limit_ns;
	u64 forced_idle_latency_limit_ns;
	struct cpuidle_state_usage states_usage[CPUIDLE_STATE_MAX];
	struct list_head device_list;
};

struct cpuidle_driver {
	const char *name;
	void *owner;
	unsigned int bctimer : 1;
	struct cpuidle_state states[CPUIDLE_STATE_MAX];
	int state_count;
	int safe_state_index;
	struct cpumask *cpumask;
	const char *governor;
};

struct cpuidle_governor {
	char name[CPUIDLE_NAME_LEN];
	struct list_head governor_list;
	unsigned int rating;
	int (*enable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	void (*disable)(struct cpuidle_driver *drv, struct cpuidle_device *dev);
	int (*select)(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
	void (*reflect)(struct cpuidle_device *dev, int index);
};

extern "C" {
DECLARE_PER_CPU(struct cpuidle_device *, cpuidle_devices);
extern struct cpuidle_governor *cpuidle_curr_governor;

/* The idle loop's side, with interrupts off on the idle CPU. */
bool cpuidle_not_available(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_select(struct cpuidle_driver *drv, struct cpuidle_device *dev, bool *stop_tick);
int cpuidle_enter(struct cpuidle_driver *drv, struct cpuidle_device *dev, int index);
int cpuidle_enter_state(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);
void cpuidle_reflect(struct cpuidle_device *dev, int index);
int cpuidle_find_deepest_state(struct cpuidle_driver *drv, struct cpuidle_device *dev, u64 latency_limit_ns);
int cpuidle_enter_s2idle(struct cpuidle_driver *drv, struct cpuidle_device *dev);
void cpuidle_use_deepest_state(u64 latency_limit_ns);
u64 cpuidle_poll_time(struct cpuidle_driver *drv, struct cpuidle_device *dev);
int cpuidle_play_dead(void);

/* Drivers and devices. */
int cpuidle_register_driver(struct cpuidle_driver *drv);
void cpuidle_unregister_driver(struct cpuidle_driver *drv);
struct cpuidle_driver *cpuidle_get_driver(void);
struct cpuidle_driver *cpuidle_get_cpu_driver(struct cpuidle_device *dev);
void cpuidle_driver_state_disabled(struct cpuidle_driver *drv, int idx, bool disable);
int cpuidle_register_device(struct cpuidle_device *dev);
void cpuidle_unregister_device(struct cpuidle_device *dev);
int cpuidle_enable_device(struct cpuidle_device *dev);
void cpuidle_disable_device(struct cpuidle_device *dev);
int cpuidle_register(struct cpuidle_driver *drv, const struct cpumask *coupled_cpus);
void cpuidle_unregister(struct cpuidle_driver *drv);
void cpuidle_poll_state_init(struct cpuidle_driver *drv);
int poll_idle(struct cpuidle_device *dev, struct cpuidle_driver *drv, int index);

/* Governors. */
int cpuidle_register_governor(struct cpuidle_governor *gov);
struct cpuidle_governor *cpuidle_find_governor(const char *name);
int cpuidle_switch_governor(struct cpuidle_governor *gov);
s64 cpuidle_governor_latency_req(unsigned int cpu);

/* System transitions. */
void cpuidle_pause(void);
void cpuidle_resume(void);
void cpuidle_pause_and_lock(void);
void cpuidle_resume_and_unlock(void);
void cpuidle_install_idle_handler(void);
void cpuidle_uninstall_idle_handler(void);
void disable_cpuidle(void);
bool cpuidle_disabled(void);

/* The scheduler's record of the state its CPU is in. */
void sched_idle_set_state(struct cpuidle_state *idle_state);
}
