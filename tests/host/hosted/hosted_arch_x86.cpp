// Hosted layer: the architecture state that the shared x86 sources expect
// from code built only into the kernel (the start-up path, the platform
// tables), and early mappings that are plain host pointers.
#include <cstdint>

struct x86_init_resources {
	void (*probe_roms)(void);
	void (*reserve_resources)(void);
	const char *(*memory_setup)(void);
	void (*dmi_setup)(void);
};

extern "C" {
const char *e820__memory_setup_default(void);

// Only the memory-setup slot is used by the shared sources; the rest of
// the table is zero, as the layout of the real one is not needed here.
struct {
	struct x86_init_resources resources;
	char rest[1024];
} x86_init = {{nullptr, nullptr, e820__memory_setup_default, nullptr}, {}};

// A "physical address" in host tests is a host pointer. Weak: the test of
// the early-mapping windows links the real ones.
__attribute__((weak)) void *early_memremap(uint64_t phys_addr, unsigned long size)
{
	return reinterpret_cast<void *>(phys_addr);
}

__attribute__((weak)) void early_memunmap(void *addr, unsigned long size) {}
}

// No sysctl aliases exist in the host tests.
extern "C" bool sysctl_is_alias(char *param)
{
	return false;
}

// State of kernel-only code that the CPU, firmware-table and resource
// sources read: no code patching ran, the APIC is not disabled, any number
// of CPUs may start, and /dev/mem may map every page.
extern "C" {
__attribute__((weak)) int alternatives_patched;
__attribute__((weak)) int disable_apic;
__attribute__((weak)) unsigned int setup_max_cpus = 512;
__attribute__((weak)) bool hpet_force_user;
__attribute__((weak)) int nr_irqs = 16;
__attribute__((weak)) int devmem_is_allowed(unsigned long pagenr)
{
	return 1;
}
__attribute__((weak)) int pci_acpi_init(void)
{
	return 0;
}
__attribute__((weak)) void acpi_penalize_sci_irq(int irq, int trigger, int polarity) {}
__attribute__((weak)) int acpi_parse_mp_wake(void *header, const unsigned long end)
{
	return 0;
}
__attribute__((weak)) int mp_map_gsi_to_irq(unsigned int gsi, unsigned int flags, void *info)
{
	return -38;
}
}
