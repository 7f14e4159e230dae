// The CPU bus: /sys/devices/system/cpu with one device per present CPU.
// Writing 0 or 1 to a hotpluggable CPU's "online" file takes it down or
// brings it up through the CPU hotplug state machine.

#include <kavro/compiler.h>
#include <kavro/cpu.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/panic.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/topology.h>

static DEFINE_PER_CPU(struct device *, cpu_sys_devices);
static DEFINE_PER_CPU(struct cpu, cpu_devices);

// Hotplug may be held off for a moment (a suspend in progress): a few
// tries with growing pauses, about 620 ms in all.
static int cpu_subsys_online(struct device *dev)
{
	int ret;

	for (int retries = 0;; retries++) {
		ret = cpu_device_up(dev);
		if (ret != -EBUSY || retries == 5)
			break;
		schedule_timeout_uninterruptible(msecs_to_jiffies(10U << (retries + 1)));
	}
	return ret;
}

static int cpu_subsys_offline(struct device *dev)
{
	return cpu_device_down(dev);
}

extern "C" {

const struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

// The devices live for the whole run: nothing to free.
static void cpu_device_release(struct device *dev) {}

int register_cpu(struct cpu *cpu, int num)
{
	int error;

	cpu->node_id = cpu_to_node(num);
	memset(&cpu->dev, 0, sizeof(cpu->dev));
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online((unsigned int)num);
	error = device_register(&cpu->dev);
	if (error) {
		put_device(&cpu->dev);
		return error;
	}
	per_cpu(cpu_sys_devices, num) = &cpu->dev;
	return 0;
}

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return per_cpu(cpu_sys_devices, cpu);
	return nullptr;
}

// The boot CPU keeps the machine's timekeeping and stays.
__weak bool arch_cpu_is_hotpluggable(int cpu)
{
	return cpu != 0;
}

__weak int arch_register_cpu(int cpu)
{
	struct cpu *c = &per_cpu(cpu_devices, cpu);

	c->hotpluggable = arch_cpu_is_hotpluggable(cpu);
	return register_cpu(c, cpu);
}

void __init cpu_dev_init(void)
{
	unsigned int cpu;

	if (subsys_system_register(&cpu_subsys, nullptr))
		panic("Failed to register CPU subsystem");
	for_each_present_cpu(cpu) {
		int ret = arch_register_cpu((int)cpu);

		if (ret && ret != -EPROBE_DEFER)
			pr_warn("register_cpu %u failed (%d)\n", cpu, ret);
	}
}

} // extern "C"
