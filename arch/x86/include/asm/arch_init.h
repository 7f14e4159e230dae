/* The steps of setup_arch that belong to other parts of the kernel. */
#pragma once

#include <kavro/types.h>

struct screen_info;

extern "C" {
extern int disable_apic;
extern unsigned long max_pfn_mapped;
extern unsigned long mmu_cr4_features;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;

void idt_setup_early_traps(void);
void load_ucode_bsp(void);
void early_cpu_init(void);
void jump_label_init(void);
void static_call_init(void);
void early_ioremap_init(void);
void reserve_bios_regions(void);
void copy_edd(void);
void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk);
void parse_efi_setup(u64 phys_addr, u32 data_len);
void add_bootloader_randomness(const void *buf, size_t len);
void efi_memblock_x86_reserve_range(void);
void apic_setup_apic_calls(void);
int acpi_mps_check(void);
void efi_init(void);
void efi_set_secure_boot(u8 secure_boot);
void reserve_ibft_region(void);
void init_hypervisor_platform(void);
void tsc_early_init(void);
void early_gart_iommu_check(void);
void cache_bp_init(void);
int mtrr_trim_uncached_memory(unsigned long end_pfn);
void kernel_randomize_memory(void);
void check_x2apic(void);
void early_alloc_pgt_buf(void);
void cleanup_highmap(void);
void mem_encrypt_setup_arch(void);
void cc_random_init(void);
void efi_find_mirror(void);
void efi_esrt_init(void);
void efi_mokvar_table_init(void);
void efi_reserve_boot_services(void);
void e820__memblock_alloc_reserved_mpc_new(void);
void init_mem_mapping(void);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void cpu_init_replace_early_idt(void);
void setup_log_buf(int early);
void acpi_table_upgrade(void);
void acpi_boot_table_init(void);
void vsmp_init(void);
void io_delay_init(void);
void early_platform_quirks(void);
int early_acpi_boot_init(void);
void initmem_init(void);
void arch_reserve_crashkernel(void);
void tboot_probe(void);
void map_vsyscall(void);
void early_quirks(void);
void topology_apply_cmdline_limits_early(void);
int acpi_boot_init(void);
void init_apic_mappings(void);
void topology_init_possible_cpus(void);
void init_cpu_to_node(void);
void init_gi_nodes(void);
void io_apic_init_mappings(void);
void e820__register_nosave_regions(unsigned long limit_pfn);
bool efi_mem_is_conventional(u64 phys_addr);
void vgacon_register_screen(struct screen_info *si);
void therm_lvt_init(void);
void mcheck_init(void);
int register_refined_jiffies(long clock_tick_rate);
void efi_apply_memmap_quirks(void);
void unwind_init(void);
}
