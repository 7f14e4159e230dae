// Turning the PVH start record into a zero page, so that the rest of the
// start path sees what a boot loader would have handed over.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <asm/e820/types.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/x86_init.h>
#include <asm/xen/hvm_start_info.h>

extern "C" {
// Written by the 32-bit entry before the BSS is cleared: not in the BSS.
struct hvm_start_info pvh_start_info __initdata;
struct boot_params pvh_bootparams __initdata __aligned(16);
bool xen_pvh __section(".data");
}

static u64 __init pvh_get_root_pointer(void)
{
	return pvh_start_info.rsdp_paddr;
}

// The hypervisor's CPUID leaves start at a 0x100-aligned base carrying
// the signature "XenVMMXenVMM".
static u32 __init xen_cpuid_base(void)
{
	for (u32 base = 0x40000000; base < 0x40010000; base += 0x100) {
		u32 eax = base, ebx, ecx = 0, edx;
		native_cpuid(&eax, &ebx, &ecx, &edx);
		if (ebx == 0x566e6558 && ecx == 0x65584d4d && edx == 0x4d4d566e &&
		    eax - base >= 2)
			return base;
	}
	return 0;
}

// No console exists yet: a broken start record can only stop the machine.
[[noreturn]] static void __init pvh_stop(void)
{
	for (;;)
		native_halt();
}

extern "C" void __init xen_prepare_pvh(void)
{
	bool xen_guest = xen_cpuid_base() != 0;

	if (pvh_start_info.magic != XEN_HVM_START_MAGIC_VALUE) {
		early_printk("Error: Unexpected magic value (0x%08x)\n", pvh_start_info.magic);
		pvh_stop();
	}

	memset(&pvh_bootparams, 0, sizeof(pvh_bootparams));
	if (xen_guest) {
		// Event channels, hypercalls and the rest of the Xen guest
		// support are not part of this kernel: run as a plain PVH guest.
		xen_pvh = true;
	}

	if (pvh_start_info.version > 0 && pvh_start_info.memmap_entries) {
		// This runs on the entry's own page tables, which map the first
		// GiB one to one but not the direct map.
		auto *ep = reinterpret_cast<const struct hvm_memmap_table_entry *>(
			(uintptr_t)pvh_start_info.memmap_paddr);
		u32 n = min(pvh_start_info.memmap_entries, (u32)E820_MAX_ENTRIES_ZEROPAGE);
		for (u32 i = 0; i < n; i++) {
			pvh_bootparams.e820_table[i].addr = ep[i].addr;
			pvh_bootparams.e820_table[i].size = ep[i].size;
			pvh_bootparams.e820_table[i].type = ep[i].type;
		}
		pvh_bootparams.e820_entries = n;
	} else {
		early_printk("Error: no memory map in the PVH start record\n");
		pvh_stop();
	}

	if (pvh_bootparams.e820_entries < E820_MAX_ENTRIES_ZEROPAGE - 1) {
		pvh_bootparams.e820_table[pvh_bootparams.e820_entries].addr = 0xa0000;
		pvh_bootparams.e820_table[pvh_bootparams.e820_entries].size = 0x60000;
		pvh_bootparams.e820_table[pvh_bootparams.e820_entries].type = E820_TYPE_RESERVED;
		pvh_bootparams.e820_entries++;
	} else {
		early_printk("Warning: Can fit ISA range into e820\n");
	}

	pvh_bootparams.hdr.cmd_line_ptr = pvh_start_info.cmdline_paddr;
	pvh_bootparams.ext_cmd_line_ptr = pvh_start_info.cmdline_paddr >> 32;

	if (pvh_start_info.nr_modules) {
		auto *modaddr = reinterpret_cast<const struct hvm_modlist_entry *>(
			(uintptr_t)pvh_start_info.modlist_paddr);
		pvh_bootparams.hdr.ramdisk_image = modaddr->paddr;
		pvh_bootparams.ext_ramdisk_image = modaddr->paddr >> 32;
		pvh_bootparams.hdr.ramdisk_size = modaddr->size;
		pvh_bootparams.ext_ramdisk_size = modaddr->size >> 32;
	}

	pvh_bootparams.hdr.version = 0x020c;
	pvh_bootparams.hdr.type_of_loader = xen_guest ? 0x90 : 0xb0;

	x86_init.acpi.get_root_pointer = pvh_get_root_pointer;
}
