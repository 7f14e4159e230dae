// NUMA discovery: which memory and which CPUs belong to which node. The
// methods are tried in a fixed order; the last resort is one node that
// covers all memory.
#include <kavro/kernel.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/nodemask.h>
#include <kavro/numa.h>
#include <kavro/numa_memblks.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/special_insns.h>

#define MAX_LOCAL_APIC 32768

extern "C" {

int numa_off;

// Node of each APIC id, NUMA_NO_NODE for none; filled by the discovery
// method that succeeds.
s16 __apicid_to_node[MAX_LOCAL_APIC];

// The ACPI glue: the SRAT parser and its switches. Until it is linked in
// there is no SRAT to read.
int acpi_numa_init(void);
bool srat_disabled(void);
void disable_srat(void);
void disable_hmat(void);
extern int acpi_disabled;

} // extern "C"

#pragma weak acpi_numa_init
#pragma weak srat_disabled
#pragma weak disable_srat
#pragma weak disable_hmat
#pragma weak acpi_disabled
#pragma weak numa_emu_cmdline

static int __init numa_setup(char *opt)
{
	if (!opt)
		return -EINVAL;
	if (!strncmp(opt, "off", 3))
		numa_off = 1;
	if (!strncmp(opt, "fake=", 5)) {
		// Without the emulation layer the request is ignored.
		return numa_emu_cmdline ? numa_emu_cmdline(opt + 5) : 0;
	}
	if (!strncmp(opt, "noacpi", 6) && disable_srat)
		disable_srat();
	if (!strncmp(opt, "nohmat", 6) && disable_hmat)
		disable_hmat();
	return 0;
}
early_param("numa", numa_setup);

/*
 * Nodes are found before the CPUs have per-CPU areas of their own: until
 * then every CPU's per-CPU copy is the load area, so each CPU's node is kept
 * in this early table, which setup_per_cpu_areas copies into the per-CPU
 * copies before it retires the table (x86_cpu_to_node_map_early_ptr NULL).
 */
static int x86_cpu_to_node_map_early[NR_CPUS] __initdata;
int *x86_cpu_to_node_map_early_ptr = x86_cpu_to_node_map_early;

extern "C" int early_cpu_to_node(int cpu)
{
	if (x86_cpu_to_node_map_early_ptr)
		return x86_cpu_to_node_map_early_ptr[cpu];
	return per_cpu(numa_node, cpu);
}

extern "C" void numa_set_node(int cpu, int node)
{
	if (x86_cpu_to_node_map_early_ptr) {
		x86_cpu_to_node_map_early_ptr[cpu] = node;
		return;
	}
	per_cpu(numa_node, cpu) = node;
}

extern "C" void numa_clear_node(int cpu)
{
	numa_set_node(cpu, NUMA_NO_NODE);
}

static bool acpi_is_disabled(void)
{
	// No ACPI glue at all counts as ACPI off.
	return !&acpi_disabled || acpi_disabled;
}

static int __init x86_acpi_numa_init(void)
{
	if (!acpi_numa_init)
		return -EINVAL;
	int ret = acpi_numa_init();
	if (ret < 0)
		return ret;
	return srat_disabled && srat_disabled() ? -EINVAL : 0;
}

// AMD northbridges (K8, family 10h, 11h) route DRAM ranges to nodes in
// their function 1 registers.
static int __init find_northbridge(void)
{
	for (int dev = 0; dev < 32; dev++) {
		u32 id = read_pci_config(0, (u8)dev, 0, 0x00);
		if ((id & 0xffff) != 0x1022)
			continue;
		u32 dev0 = id >> 16;
		if (dev0 != 0x1100 && dev0 != 0x1200 && dev0 != 0x1300)
			continue;
		u32 dev1 = read_pci_config(0, (u8)dev, 1, 0x00) >> 16;
		if (dev1 == 0x1101 || dev1 == 0x1201 || dev1 == 0x1301)
			return dev;
	}
	return -ENOENT;
}

// Span of one package's cores in APIC-id space and the boot CPU's APIC
// id, read from CPUID as the topology enumeration reads them on these
// processors.
static unsigned int __init amd_core_apicid_span(void)
{
	u32 eax = 0x80000008, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	unsigned int bits = (ecx >> 12) & 0xf;
	if (!bits) {
		unsigned int nc = (ecx & 0xff) + 1;
		while ((1u << bits) < nc)
			bits++;
	}
	return 1u << bits;
}

static unsigned int __init boot_cpu_apicid(void)
{
	u32 eax = 1, ebx, ecx = 0, edx;
	native_cpuid(&eax, &ebx, &ecx, &edx);
	return ebx >> 24;
}

static int __init amd_numa_init(void)
{
	const u64 end = PFN_PHYS(max_pfn);
	u64 prevbase = 0;

	if (!early_pci_allowed())
		return -EINVAL;

	int nb = find_northbridge();
	if (nb < 0)
		return nb;

	pr_info("Scanning NUMA topology in Northbridge %d\n", nb);

	int numnodes = (int)((read_pci_config(0, (u8)nb, 0, 0x60) >> 4) & 0xf) + 1;
	if (numnodes == 1)
		return -ENOENT;
	pr_info("Number of physical nodes %d\n", numnodes);

	for (int i = 0; i < 8; i++) {
		u64 base = read_pci_config(0, (u8)nb, 1, (u8)(0x40 + i * 8));
		u64 limit = read_pci_config(0, (u8)nb, 1, (u8)(0x44 + i * 8));
		int nodeid = (int)(limit & 7);

		if ((base & 3) == 0) {
			if (i < numnodes)
				pr_info("Skipping disabled node %d\n", i);
			continue;
		}
		if (nodeid >= numnodes) {
			pr_info("Ignoring excess node %d (%Lx:%Lx)\n", nodeid,
				(unsigned long long)base, (unsigned long long)limit);
			continue;
		}
		if (!limit) {
			pr_info("Skipping node entry %d (base %Lx)\n", i, (unsigned long long)base);
			continue;
		}
		if (((base >> 8) & 3) || ((limit >> 8) & 3)) {
			pr_err("Node %d using interleaving mode %Lx/%Lx\n", nodeid,
			       (unsigned long long)((base >> 8) & 3),
			       (unsigned long long)((limit >> 8) & 3));
			return -EINVAL;
		}
		if (node_isset(nodeid, &numa_nodes_parsed)) {
			pr_info("Node %d already present, skipping\n", nodeid);
			continue;
		}

		limit = ((limit >> 16) + 1) << 24;
		if (limit > end)
			limit = end;
		if (limit <= base)
			continue;

		base = (base >> 16) << 24;
		if (limit == base) {
			pr_err("Empty node %d\n", nodeid);
			continue;
		}
		if (limit < base) {
			pr_err("Node %d bogus settings %Lx-%Lx.\n", nodeid, (unsigned long long)base,
			       (unsigned long long)limit);
			continue;
		}
		if (prevbase > base) {
			pr_err("Node map not sorted %Lx,%Lx\n", (unsigned long long)prevbase,
			       (unsigned long long)base);
			return -EINVAL;
		}

		pr_info("Node %d MemBase %016Lx Limit %016Lx\n", nodeid, (unsigned long long)base,
			(unsigned long long)limit);
		prevbase = base;
		numa_add_memblk(nodeid, base, limit);
		node_set(nodeid, &numa_nodes_parsed);
	}

	if (nodes_empty(&numa_nodes_parsed))
		return -ENOENT;

	// Each node owns the next run of APIC ids from the boot CPU's on;
	// ids past the table get no node.
	unsigned int cores = amd_core_apicid_span();
	unsigned int apicid = boot_cpu_apicid();
	if (apicid)
		pr_info("BSP APIC ID: %02x\n", apicid);

	int nid;
	for_each_node_mask(nid, &numa_nodes_parsed) {
		for (unsigned int j = 0; j < cores; j++, apicid++)
			if (apicid < MAX_LOCAL_APIC)
				__apicid_to_node[apicid] = (s16)nid;
	}
	return 0;
}

// Device-tree NUMA does not exist on this platform.
static int __init of_numa_init(void)
{
	return -ENOSYS;
}

static int __init dummy_numa_init(void)
{
	pr_info("%s\n", numa_off ? "NUMA turned off" : "No NUMA configuration found");
	pr_info("Faking a node at [mem %#018Lx-%#018Lx]\n", 0ULL,
		(unsigned long long)PFN_PHYS(max_pfn) - 1);

	node_set(0, &numa_nodes_parsed);
	numa_add_memblk(0, 0, PFN_PHYS(max_pfn));
	return 0;
}

// Nodes with memory get their descriptor and come online; CPU-only nodes
// come online later, with their CPUs.
static void __init numa_register_nodes(void)
{
	int nid;

	for_each_node_mask(nid, &node_states[N_POSSIBLE]) {
		unsigned long start_pfn, end_pfn;

		get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
		if (start_pfn >= end_pfn)
			continue;
		alloc_node_data(nid);
		node_set_online(nid);
	}
	memblock_dump_all();
}

static int __init numa_init(int (*init_func)(void))
{
	int ret;

	for (s16 &node : __apicid_to_node)
		node = NUMA_NO_NODE;

	ret = numa_memblks_init(init_func, true);
	if (ret < 0)
		return ret;

	if (!memblock_validate_numa_coverage(SZ_1M))
		return -EINVAL;

	numa_register_nodes();

	// A CPU the method put on a node that did not come online is
	// placed again below.
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		int nid = early_cpu_to_node((int)cpu);
		if (nid == NUMA_NO_NODE)
			continue;
		if (!node_online(nid))
			numa_clear_node((int)cpu);
	}

	// CPUs without a node are spread over the online nodes in turn.
	int rr = first_online_node_id();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (early_cpu_to_node((int)cpu) != NUMA_NO_NODE)
			continue;
		numa_set_node((int)cpu, rr);
		rr = next_online_node(rr);
		if (rr >= MAX_NUMNODES)
			rr = first_online_node_id();
	}

	return 0;
}

static void __init x86_numa_init(void)
{
	if (!numa_off) {
		if (!numa_init(x86_acpi_numa_init))
			return;
		if (!numa_init(amd_numa_init))
			return;
		if (acpi_is_disabled() && !numa_init(of_numa_init))
			return;
	}

	numa_init(dummy_numa_init);
}

extern "C" void __init initmem_init(void)
{
	x86_numa_init();
}

extern "C" void __init init_gi_nodes(void)
{
	int nid;

	for_each_node_state(nid, N_GENERIC_INITIATOR)
		node_set_online(nid);
}

extern "C" u64 numa_emu_dma_end(void)
{
	return PFN_PHYS((4ULL << 30) >> PAGE_SHIFT);
}

extern "C" void numa_emu_update_cpu_to_node(int *emu_nid_to_phys, unsigned int nr_emu_nids)
{
	for (s16 &node : __apicid_to_node) {
		if (node == NUMA_NO_NODE)
			continue;
		int emu = 0;
		for (unsigned int j = 0; j < nr_emu_nids; j++)
			if (emu_nid_to_phys[j] == node) {
				emu = (int)j;
				break;
			}
		node = (s16)emu;
	}
}
