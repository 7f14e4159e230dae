/*
 * CPU devices: one per present CPU under /sys/devices/system/cpu, whose
 * "online" file brings the CPU up or takes it down through CPU hotplug.
 */
#pragma once

#include <kavro/device.h>

struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern "C" {
extern const struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
struct device *get_cpu_device(unsigned int cpu);
int arch_register_cpu(int cpu);
bool arch_cpu_is_hotpluggable(int cpu);
void cpu_dev_init(void);
// The hotplug core's entries for the device's online file.
int cpu_device_up(struct device *dev);
int cpu_device_down(struct device *dev);
}
