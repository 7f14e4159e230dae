// Initialisers and set-up steps of subsystems that are not built yet.
//
// Each is empty and weak: the start routine already calls it at its place
// in the order, and the subsystem's real definition replaces it without
// any change here. Delete an entry when its subsystem lands.

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/ioport.h>
#include <kavro/sysctl.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>
#include "boot_stages.h"
#include "initcall.h"

extern "C" {

// Objects owned by subsystems not built yet.
__weak int initrd_below_start_ok;
__weak void (*late_time_init)(void);
__weak int disable_apic;
__weak phys_addr_t phys_initrd_start;
__weak unsigned long phys_initrd_size;
// Past this many pages a full TLB flush is cheaper than page by page.
__weak unsigned long tlb_single_page_flush_ceiling = 33;

__weak int insert_resource(struct resource *parent, struct resource *new_res) { return 0; }
__weak void reserve_real_mode(void) {}
__weak void init_real_mode(void) {}
__weak void load_ucode_bsp(void) {}

// No exception tables are searched until they exist: nothing is fixed up.
__weak int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			   unsigned long fault_addr) { return 0; }

// No clock before the timekeeping subsystem: log time stamps read 0.
__weak u64 local_clock(void) { return 0; }

// Stack dumps need the unwinder; until then a report carries no trace.
__weak bool sysctl_is_alias(char *param) { return false; }
__weak void add_device_randomness(const void *buf, size_t len) {}

__weak void set_task_stack_end_magic(struct task_struct *tsk) {}
__weak void smp_setup_processor_id(void) {}
__weak void cgroup_init_early(void) {}
__weak void jump_label_init(void) {}
__weak void static_call_init(void) {}
__weak void early_security_init(void) {}
__weak void smp_prepare_boot_cpu(void) {}
__weak void early_numa_node_init(void) {}
__weak void boot_cpu_hotplug_init(void) {}
__weak void random_init_early(const char *command_line) {}
__weak void vfs_caches_init_early(void) {}
__weak void trap_init(void) {}
__weak void poking_init(void) {}
__weak void ftrace_init(void) {}
__weak void early_trace_init(void) {}
__weak void sched_init(void) {}
__weak void radix_tree_init(void) {}
__weak void housekeeping_init(void) {}
__weak void workqueue_init_early(void) {}
__weak void trace_init(void) {}
__weak void early_irq_init(void) {}
__weak void init_IRQ(void) {}
__weak void tick_init(void) {}
__weak void rcu_init_nohz(void) {}
__weak void init_timers(void) {}
__weak void srcu_init(void) {}
__weak void hrtimers_init(void) {}
__weak void softirq_init(void) {}
__weak void timekeeping_init(void) {}
__weak void time_init(void) {}
__weak void random_init(void) {}
__weak void kfence_init(void) {}
__weak void boot_init_stack_canary(void) {}
__weak void perf_event_init(void) {}
__weak void profile_init(void) {}
__weak void call_function_init(void) {}
__weak void numa_policy_init(void) {}
__weak void acpi_early_init(void) {}
__weak void sched_clock_init(void) {}
__weak void calibrate_delay(void) {}
__weak void arch_cpu_finalize_init(void) {}
__weak void pid_idr_init(void) {}
__weak void anon_vma_init(void) {}
__weak bool efi_runtime_enabled(void) { return false; }
__weak void efi_enter_virtual_mode(void) {}
__weak void thread_stack_cache_init(void) {}
__weak void cred_init(void) {}
__weak void fork_init(void) {}
__weak void proc_caches_init(void) {}
__weak void uts_ns_init(void) {}
__weak void key_init(void) {}
__weak void security_init(void) {}
__weak void net_ns_init(void) {}
__weak void vfs_caches_init(void) {}
__weak void pagecache_init(void) {}
__weak void signals_init(void) {}
__weak void seq_file_init(void) {}
__weak void proc_root_init(void) {}
__weak void nsfs_init(void) {}
__weak void pidfs_init(void) {}
__weak void cpuset_init(void) {}
__weak void cgroup_init(void) {}
__weak void taskstats_init_early(void) {}
__weak void delayacct_init(void) {}
__weak void acpi_subsystem_init(void) {}
__weak void arch_post_acpi_subsys_init(void) {}
__weak void idt_setup_early_traps(void) {}
__weak void early_cpu_init(void) {}
__weak void copy_edd(void) {}
__weak void setup_initial_init_mm(void *start_code, void *end_code, void *end_data, void *brk) {}
__weak void parse_efi_setup(u64 phys_addr, u32 data_len) {}
__weak void add_bootloader_randomness(const void *buf, size_t len) {}
__weak void efi_memblock_x86_reserve_range(void) {}
__weak void apic_setup_apic_calls(void) {}
__weak int acpi_mps_check(void) { return 0; }
__weak void efi_init(void) {}
__weak void efi_set_secure_boot(u8 secure_boot) {}
__weak void reserve_ibft_region(void) {}
__weak void init_hypervisor_platform(void) {}
__weak void tsc_early_init(void) {}
__weak void early_gart_iommu_check(void) {}
__weak void cache_bp_init(void) {}
__weak int mtrr_trim_uncached_memory(unsigned long end_pfn) { return 0; }
__weak void kernel_randomize_memory(void) {}
__weak void check_x2apic(void) {}
__weak void mem_encrypt_setup_arch(void) {}
__weak void cc_random_init(void) {}
__weak void efi_find_mirror(void) {}
__weak void efi_esrt_init(void) {}
__weak void efi_mokvar_table_init(void) {}
__weak void efi_reserve_boot_services(void) {}
__weak void e820__memblock_alloc_reserved_mpc_new(void) {}
__weak void cpu_init_replace_early_idt(void) {}
__weak void acpi_table_upgrade(void) {}
__weak void acpi_boot_table_init(void) {}
__weak void vsmp_init(void) {}
__weak void io_delay_init(void) {}
__weak void early_platform_quirks(void) {}
__weak int early_acpi_boot_init(void) { return 0; }
__weak void arch_reserve_crashkernel(void) {}
__weak void tboot_probe(void) {}
__weak void map_vsyscall(void) {}
__weak void early_quirks(void) {}
__weak void topology_apply_cmdline_limits_early(void) {}
__weak int acpi_boot_init(void) { return 0; }
__weak void init_apic_mappings(void) {}
__weak void topology_init_possible_cpus(void) {}
__weak void init_cpu_to_node(void) {}
__weak void io_apic_init_mappings(void) {}
__weak void e820__reserve_resources(void) {}
__weak void e820__register_nosave_regions(unsigned long limit_pfn) {}
__weak bool efi_mem_is_conventional(u64 phys_addr) { return false; }
__weak void vgacon_register_screen(struct screen_info *si) {}
__weak void therm_lvt_init(void) {}
__weak void mcheck_init(void) {}
__weak int register_refined_jiffies(long clock_tick_rate) { return 0; }
__weak void efi_apply_memmap_quirks(void) {}
__weak void unwind_init(void) {}
__weak void probe_roms(void) {}
__weak void reserve_standard_io_resources(void) {}
__weak void dmi_setup(void) {}
__weak void mpparse_find_mptable(void) {}
__weak void mpparse_parse_early_smp_config(void) {}
__weak void mpparse_parse_smp_config(void) {}
__weak void init_ISA_irqs(void) {}
__weak void native_init_IRQ(void) {}
__weak void apic_intr_mode_select(void) {}
__weak void apic_intr_mode_init(void) {}
__weak void *native_create_pci_msi_domain(void) { return nullptr; }
__weak void setup_boot_APIC_clock(void) {}
__weak void hpet_time_init(void) {}
__weak int pci_acpi_init(void) { return 0; }
__weak void pcibios_irq_init(void) {}
__weak void pcibios_fixup_irqs(void) {}
__weak void acpi_generic_reduced_hw_init(void) {}
// Page-table isolation, the randomised memory layout and the boot memory test.
__weak void pti_check_boottime_disable(void) {}
__weak void init_trampoline_kaslr(void) {}
__weak void early_memtest(phys_addr_t start, phys_addr_t end) {}
// No variable-range MTRRs are read yet: every range counts as one type.
__weak u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 1;
	return 0xff;
}
__weak void e820__reallocate_tables(void) {}
// Until the resource tree answers, every range counts as RAM and as
// claimed: the most restrictive answers for whoever asks.
__weak int region_intersects(resource_size_t start, size_t size, unsigned long flags,
			     unsigned long desc) { return REGION_INTERSECTS; }
__weak bool iomem_is_exclusive(u64 addr) { return true; }
__weak void mem_encrypt_free_decrypted_mem(void) {}
__weak void set_ftrace_ops_ro(void) {}
}
