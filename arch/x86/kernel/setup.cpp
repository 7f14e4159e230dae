// The architecture's part of the start routine: from the zero page to a
// described machine (command line, memory map, reservations, firmware
// tables, page tables), in a fixed order that the rest of the kernel
// relies on.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/string.h>
#include <asm/arch_init.h>
#include <kavro/ioport.h>
#include <asm/e820/api.h>
#include <asm/early_ioremap.h>
#include <asm/cpuinfo.h>
#include <asm/pci-direct.h>
#include <asm/processor-flags.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/special_insns.h>

#define KERNEL_RES(nm) \
	{.start = 0, .end = 0, .name = nm, .flags = IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, \
	 .desc = IORES_DESC_NONE, .parent = nullptr, .sibling = nullptr, .child = nullptr}
static struct resource code_resource = KERNEL_RES("Kernel code");
static struct resource rodata_resource = KERNEL_RES("Kernel rodata");
static struct resource data_resource = KERNEL_RES("Kernel data");
static struct resource bss_resource = KERNEL_RES("Kernel bss");

// The port ranges of the PC's fixed chips, so that no driver claims them.
#define LEGACY_PORTS(nm, first, last) DEFINE_RES_NAMED(first, (last) - (first) + 1, nm, IORESOURCE_BUSY | IORESOURCE_IO)
static struct resource standard_io_resources[] = {
	LEGACY_PORTS("dma1", 0x00, 0x1f),
	LEGACY_PORTS("pic1", 0x20, 0x21),
	LEGACY_PORTS("timer0", 0x40, 0x43),
	LEGACY_PORTS("timer1", 0x50, 0x53),
	LEGACY_PORTS("keyboard", 0x60, 0x60),
	LEGACY_PORTS("keyboard", 0x64, 0x64),
	LEGACY_PORTS("dma page reg", 0x80, 0x8f),
	LEGACY_PORTS("pic2", 0xa0, 0xa1),
	LEGACY_PORTS("dma2", 0xc0, 0xdf),
	LEGACY_PORTS("fpu", 0xf0, 0xff),
};

extern "C" void __init reserve_standard_io_resources(void)
{
	for (auto &res : standard_io_resources)
		if (request_resource(&ioport_resource, &res))
			pr_warn("setup: cannot reserve legacy ports %pR\n", &res);
}

extern "C" {
void *high_memory;
dev_t ROOT_DEV;
struct screen_info screen_info;
struct edid_info edid_info;
unsigned short saved_video_mode;
int bootloader_type;
int bootloader_version;
unsigned long root_mountflags = 1; /* read-only */
unsigned long initrd_start, initrd_end;
u64 ima_kexec_buffer_phys;
u64 ima_kexec_buffer_size;
bool efi_boot;
bool efi_64bit;
extern u64 __supported_pte_mask;
}

static char command_line[COMMAND_LINE_SIZE] __initdata;

// The brk area: early allocations before memblock, locked at step 27.
extern "C" {
unsigned long _brk_start = (unsigned long)__brk_base;
unsigned long _brk_end = (unsigned long)__brk_base;
}

extern "C" void *__init extend_brk(size_t size, size_t align)
{
	size_t mask = align - 1;

	if (!_brk_start || (align & mask))
		panic("extend_brk: brk area locked or bad alignment");
	_brk_end = (_brk_end + mask) & ~mask;
	if ((char *)(_brk_end + size) > __brk_limit)
		panic("extend_brk: brk area overflow");

	void *ret = (void *)_brk_end;
	_brk_end += size;
	memset(ret, 0, size);
	return ret;
}

static void check_image_fits_ram(void);

static void __init reserve_brk(void)
{
	// The page-table buffer came from the brk area since the memory map
	// was checked; it is used as soon as the direct map is built.
	check_image_fits_ram();
	if (_brk_end > _brk_start)
		memblock_reserve(__pa_symbol((void *)_brk_start), _brk_end - _brk_start);
	_brk_start = 0;
}

static bool cpu_has_nx(void)
{
	u32 eax = 0x80000000, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	if (eax < 0x80000001)
		return false;
	eax = 0x80000001;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return edx & (1u << 20);
}

extern "C" void __init x86_configure_nx(void)
{
	if (cpu_has_nx())
		__supported_pte_mask |= _PAGE_NX;
	else
		__supported_pte_mask &= ~_PAGE_NX;
}

static void __init x86_report_nx(void)
{
	if (cpu_has_nx())
		pr_info("NX (Execute Disable) protection: active\n");
	else
		pr_notice("Notice: NX (Execute Disable) protection missing in CPU!\n");
}

static u64 __init get_ramdisk_image(void)
{
	u64 ramdisk_image = boot_params.hdr.ramdisk_image;
	ramdisk_image |= (u64)boot_params.ext_ramdisk_image << 32;
	if (ramdisk_image == 0)
		ramdisk_image = phys_initrd_start;
	return ramdisk_image;
}

static u64 __init get_ramdisk_size(void)
{
	u64 ramdisk_size = boot_params.hdr.ramdisk_size;
	ramdisk_size |= (u64)boot_params.ext_ramdisk_size << 32;
	if (ramdisk_size == 0)
		ramdisk_size = phys_initrd_size;
	return ramdisk_size;
}

static bool __init have_ramdisk(void)
{
	return boot_params.hdr.type_of_loader && get_ramdisk_image() && get_ramdisk_size();
}

static void __init early_reserve_initrd(void)
{
	if (!have_ramdisk())
		return;
	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_end = ALIGN(ramdisk_image + get_ramdisk_size(), PAGE_SIZE);
	memblock_reserve(ramdisk_image, ramdisk_end - ramdisk_image);
}

static void __init reserve_initrd(void)
{
	initrd_start = 0;
	if (!have_ramdisk())
		return;

	u64 ramdisk_image = get_ramdisk_image();
	u64 ramdisk_size = get_ramdisk_size();
	u64 ramdisk_end = ALIGN(ramdisk_image + ramdisk_size, PAGE_SIZE);

	pr_info("RAMDISK: [mem %#010llx-%#010llx]\n", ramdisk_image, ramdisk_end - 1);

	if (pfn_range_is_mapped(PFN_DOWN(ramdisk_image), PFN_DOWN(ramdisk_end))) {
		initrd_start = (unsigned long)__va(ramdisk_image);
		initrd_end = initrd_start + ramdisk_size;
		return;
	}

	u64 relocated = memblock_phys_alloc_range(ALIGN(ramdisk_size, PAGE_SIZE), PAGE_SIZE, 0,
						  PFN_PHYS(max_pfn_mapped));
	if (!relocated)
		panic("Cannot find place for new RAMDISK of size %lld\n",
		      (long long)ramdisk_size);
	pr_info("Allocated new RAMDISK: [mem %#010llx-%#010llx]\n", relocated,
		relocated + ramdisk_size - 1);
	copy_from_early_mem(__va(relocated), ramdisk_image, ramdisk_size);
	pr_info("Move RAMDISK from [mem %#010llx-%#010llx] to [mem %#010llx-%#010llx]\n",
		ramdisk_image, ramdisk_image + ramdisk_size - 1, relocated,
		relocated + ramdisk_size - 1);
	initrd_start = (unsigned long)__va(relocated);
	initrd_end = initrd_start + ramdisk_size;
	memblock_phys_free(ramdisk_image, ramdisk_end - ramdisk_image);
}

// Every setup_data record, header and payload, stays where the loader put it.
static void __init memblock_x86_reserve_range_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		auto *data = static_cast<struct setup_data *>(early_memremap(pa_data, sizeof(struct setup_data)));
		if (!data) {
			pr_warn("setup: failed to memremap setup_data entry\n");
			return;
		}
		u32 len = sizeof(*data);
		u64 pa_next = data->next;
		memblock_reserve(pa_data, sizeof(*data) + data->len);

		// The indirect descriptor lies past the header: map the payload too.
		if (data->type == SETUP_INDIRECT) {
			len += data->len;
			early_memunmap(data, sizeof(*data));
			data = static_cast<struct setup_data *>(early_memremap(pa_data, len));
			if (!data) {
				pr_warn("setup: failed to memremap indirect setup_data\n");
				return;
			}
			auto *indirect = reinterpret_cast<struct setup_indirect *>(data->data);
			if (indirect->type != SETUP_INDIRECT)
				memblock_reserve(indirect->addr, indirect->len);
		}
		early_memunmap(data, len);
		pa_data = pa_next;
	}
}

static void __init trim_snb_memory(void)
{
	static const unsigned long bad_pages[] __initconst = {
		0x20050000, 0x20110000, 0x20130000, 0x20138000, 0x40004000,
	};

	if (!early_pci_allowed())
		return;
	if (read_pci_config_16(0, 0, 0, 0x00) != 0x8086)
		return;
	u16 id = read_pci_config_16(0, 0, 0, 0x02);
	if (id != 0x0102 && id != 0x0112 && id != 0x0122 && id != 0x0106 && id != 0x0116 &&
	    id != 0x0126 && id != 0x010a)
		return;

	pr_debug("reserving inaccessible SNB gfx pages\n");
	for (unsigned long page : bad_pages)
		if (memblock_reserve(page, PAGE_SIZE))
			pr_warn("failed to reserve 0x%08lx\n", page);
}

static void __init early_reserve_memory(void)
{
	// The image up to the start of the brk area, and page 0 with the
	// rest of the first 64 KiB that firmware may use.
	memblock_reserve(__pa_symbol(_text), (unsigned long)__brk_base - (unsigned long)_text);
	memblock_reserve(0, SZ_64K);

	early_reserve_initrd();
	memblock_x86_reserve_range_setup_data();
	reserve_bios_regions();
	trim_snb_memory();
}

static void __init parse_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	while (pa_data) {
		auto *data = static_cast<struct setup_data *>(early_memremap(pa_data, sizeof(struct setup_data)));
		if (!data) {
			pr_warn("setup: failed to memremap setup_data entry\n");
			return;
		}
		u32 data_len = data->len + sizeof(struct setup_data);
		u32 data_type = data->type;
		u64 pa_next = data->next;
		early_memunmap(data, sizeof(*data));

		switch (data_type) {
		case SETUP_E820_EXT:
			e820__memory_setup_extended(pa_data, data_len);
			break;
		case SETUP_EFI:
			parse_efi_setup(pa_data, data_len);
			break;
		case SETUP_IMA: {
			auto *ima = static_cast<u64 *>(early_memremap(pa_data + sizeof(*data), 16));
			if (!ima) {
				pr_warn("setup: failed to memremap ima_setup_data entry\n");
				break;
			}
			if (ima[1]) {
				memblock_reserve(ima[0], ima[1]);
				ima_kexec_buffer_phys = ima[0];
				ima_kexec_buffer_size = ima[1];
			}
			early_memunmap(ima, 16);
			break;
		}
		case SETUP_RNG_SEED: {
			auto *rng = static_cast<struct setup_data *>(early_memremap(pa_data, data_len));
			if (!rng) {
				pr_warn("setup: failed to memremap rng_seed setup_data entry\n");
				break;
			}
			add_bootloader_randomness(rng->data, rng->len);
			// Never hand the same seed to a later kernel.
			memset(rng->data, 0, rng->len);
			rng->len = 0;
			early_memunmap(rng, data_len);
			break;
		}
		default:
			break;
		}
		pa_data = pa_next;
	}
}

// End of the highest RAM range, once the memory map is final.
static u64 e820_ram_end __initdata;

// A machine whose RAM ends inside the part of the image in use (the BSS
// and the brk pages taken so far) has lost writes there already: nothing
// after this could be trusted.
static void __init check_image_fits_ram(void)
{
	u64 start = __pa_symbol(_text);
	u64 used_end = kmax<u64>(__pa_symbol(__bss_stop), __pa_symbol((void *)_brk_end));

	if (e820_ram_end > start && e820_ram_end < used_end)
		panic("Kernel image [mem %#010llx-%#010llx] does not fit in RAM ending at %#010llx",
		      start, used_end - 1, e820_ram_end - 1);
}

// The image must be RAM in the map; firmware maps that disagree are fixed.
// Only up to the end of RAM, though: on a machine whose RAM ends inside
// the image, the tail (the unused part of the brk area) is no memory at
// all, and an allocation placed there would be lost. A map whose RAM all
// lies below the image (memmap=exactmap with low ranges only) still gets
// the whole image: the kernel runs there, so that memory exists.
static void __init e820_add_kernel_range(void)
{
	u64 start = __pa_symbol(_text);
	u64 end = __pa_symbol(_end);
	u64 ram_end = 0;

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		if (e->type == E820_TYPE_RAM)
			ram_end = kmax<u64>(ram_end, e->addr + e->size);
	}
	e820_ram_end = ram_end;
	check_image_fits_ram();

	if (ram_end > start)
		end = kmin(end, ram_end);
	if (e820__mapped_all(start, end, E820_TYPE_RAM))
		return;

	pr_warn(".text .data .bss are not marked as E820_TYPE_RAM!\n");
	e820__range_remove(start, end - start, E820_TYPE_RAM, false);
	e820__range_add(start, end - start, E820_TYPE_RAM);
}

// The processor's physical-address width, read the way CPU identification
// reads it (leaf 0x80000008; 36 bits without that leaf) until that code
// runs from early_cpu_init.
static u8 __init cpuid_phys_bits(void)
{
	u32 eax = 0x80000000, ebx, ecx = 0, edx;

	native_cpuid(&eax, &ebx, &ecx, &edx);
	if (eax < 0x80000008)
		return 36;
	eax = 0x80000008;
	ecx = 0;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return eax & 0xff;
}

static void __init trim_bios_range(void)
{
	// Page 0 belongs to the firmware; 640 KiB to 1 MiB is not RAM.
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	e820__range_remove(0xa0000, SZ_1M - 0xa0000, E820_TYPE_RAM, true);
	e820__update_table(e820_table);
}

extern "C" void __init setup_arch(char **cmdline_p)
{
	pr_info("Command line: %s\n", boot_command_line);
	boot_cpu_data.x86_phys_bits = cpuid_phys_bits();
	// Early mappings take their bits from __supported_pte_mask: without NX
	// support, an entry with NX set is a reserved-bit fault.
	x86_configure_nx();

	strscpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;

	idt_setup_early_traps();
	early_cpu_init();
	jump_label_init();
	static_call_init();
	early_ioremap_init();

	ROOT_DEV = ((boot_params.hdr.root_dev >> 8) << 20) | (boot_params.hdr.root_dev & 0xff);
	screen_info = boot_params.screen_info;
	edid_info = boot_params.edid_info;
	saved_video_mode = boot_params.hdr.vid_mode;
	bootloader_type = boot_params.hdr.type_of_loader;
	if ((bootloader_type >> 4) == 0xe) {
		bootloader_type &= 0xf;
		bootloader_type |= (boot_params.hdr.ext_loader_type + 0x10) << 4;
	}
	bootloader_version = bootloader_type & 0xf;
	bootloader_version |= boot_params.hdr.ext_loader_ver << 4;

	u32 sig = boot_params.efi_info.efi_loader_signature;
	if (!memcmp(&sig, "EL32", 4)) {
		efi_boot = true;
	} else if (!memcmp(&sig, "EL64", 4)) {
		efi_boot = true;
		efi_64bit = true;
	}

	x86_init.oem.arch_setup();

	early_reserve_memory();
	iomem_resource.end = (1ULL << boot_cpu_data.x86_phys_bits) - 1;
	e820__memory_setup();
	parse_setup_data();
	copy_edd();

	if (!boot_params.hdr.root_flags)
		root_mountflags &= ~1UL;

	setup_initial_init_mm(_text, _etext, _edata, (void *)_brk_end);
	code_resource.start = __pa_symbol(_text);
	code_resource.end = __pa_symbol(_etext) - 1;
	rodata_resource.start = __pa_symbol(__start_rodata);
	rodata_resource.end = __pa_symbol(__end_rodata) - 1;
	data_resource.start = __pa_symbol(_sdata);
	data_resource.end = __pa_symbol(_edata) - 1;
	bss_resource.start = __pa_symbol(__bss_start);
	bss_resource.end = __pa_symbol(__bss_stop) - 1;

	x86_configure_nx();
	parse_early_param();

	if (efi_boot)
		efi_memblock_x86_reserve_range();
	// Keep early allocations low, away from memory that may be hot-removed;
	// NUMA set-up turns the direction back once the nodes are known.
	if (movable_node_enabled)
		memblock_set_bottom_up(true);

	x86_report_nx();

	apic_setup_apic_calls();
	if (acpi_mps_check())
		disable_apic = 1;

	e820__reserve_setup_data();
	e820__finish_early_params();

	if (efi_boot)
		efi_init();
	efi_set_secure_boot(boot_params.secure_boot);
	reserve_ibft_region();
	x86_init.resources.dmi_setup();

	init_hypervisor_platform();
	tsc_early_init();
	x86_init.resources.probe_roms();

	insert_resource(&iomem_resource, &code_resource);
	insert_resource(&iomem_resource, &rodata_resource);
	insert_resource(&iomem_resource, &data_resource);
	insert_resource(&iomem_resource, &bss_resource);

	e820_add_kernel_range();
	trim_bios_range();

	early_gart_iommu_check();
	max_pfn = e820__end_of_ram_pfn();
	cache_bp_init();
	if (mtrr_trim_uncached_memory(max_pfn))
		max_pfn = e820__end_of_ram_pfn();
	max_possible_pfn = max_pfn;

	kernel_randomize_memory();
	check_x2apic();

	if (max_pfn > (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn = e820__end_of_low_ram_pfn();
	else
		max_low_pfn = max_pfn;
	high_memory = __va(max_pfn << PAGE_SHIFT);

	x86_init.mpparse.find_mptable();

	early_alloc_pgt_buf();
	reserve_brk();

	cleanup_highmap();
	memblock_set_current_limit(SZ_1M);
	e820__memblock_setup();
	mem_encrypt_setup_arch();
	cc_random_init();
	efi_find_mirror();
	efi_esrt_init();
	efi_mokvar_table_init();
	efi_reserve_boot_services();
	e820__memblock_alloc_reserved_mpc_new();
	x86_platform.realmode_reserve();

	init_mem_mapping();
	cpu_init_replace_early_idt();
	mmu_cr4_features = native_read_cr4() & ~X86_CR4_PCIDE;
	memblock_set_current_limit(PFN_PHYS(max_pfn_mapped));

	setup_log_buf(1);

	reserve_initrd();

	acpi_table_upgrade();
	acpi_boot_table_init();
	vsmp_init();
	io_delay_init();
	early_platform_quirks();
	early_acpi_boot_init();
	x86_init.mpparse.early_parse_smp_cfg();

	initmem_init();

	arch_reserve_crashkernel();

	x86_init.paging.pagetable_init();
	// Final page tables: temporary windows now go through set_pte_vaddr().
	early_ioremap_reset();
	tboot_probe();
	map_vsyscall();
	early_quirks();
	topology_apply_cmdline_limits_early();

	acpi_boot_init();
	x86_init.mpparse.parse_smp_cfg();
	init_apic_mappings();
	topology_init_possible_cpus();
	init_cpu_to_node();
	init_gi_nodes();
	io_apic_init_mappings();
	x86_init.hyper.guest_late_init();

	e820__reserve_resources();
	e820__register_nosave_regions(max_pfn);
	x86_init.resources.reserve_resources();
	e820__setup_pci_gap();

	if (!efi_boot || !efi_mem_is_conventional(0xa0000))
		vgacon_register_screen(&screen_info);

	x86_init.oem.banner();
	x86_init.timers.wallclock_init();
	therm_lvt_init();
	mcheck_init();
	register_refined_jiffies(1193182);

	if (efi_boot)
		efi_apply_memmap_quirks();

	unwind_init();
}
