// The e820 memory map: the firmware's list of typed physical ranges, made
// sorted and disjoint, edited by the early options, and handed to memblock.
//
// Three tables: e820_table is the live map, e820_table_kexec the one a
// kexec'd kernel gets, e820_table_firmware the map as the firmware gave it.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/string.h>
#include <kavro/kstrtox.h>
#include <kavro/cmdline.h>
#include <kavro/ioport.h>
#include <kavro/cache.h>
#include <asm/e820/api.h>
#include <asm/pgtable_64_types.h>
#include <asm/setup.h>
#include <asm/early_ioremap.h>

static struct e820_table e820_table_init __initdata;
static struct e820_table e820_table_kexec_init __initdata;
static struct e820_table e820_table_firmware_init __initdata;

extern "C" {
struct e820_table *e820_table = &e820_table_init;
struct e820_table *e820_table_kexec = &e820_table_kexec_init;
struct e820_table *e820_table_firmware = &e820_table_firmware_init;
unsigned long pci_mem_start = 0xaeedbabe;
u64 max_mem_size = U64_MAX;
}

static int userdef __initdata;

// Architectural limit on page frames: 2^40 with 5-level paging, 2^34 with 4.
static unsigned long max_arch_pfn()
{
	return pgtable_l5_enabled() ? (1UL << 40) : (1UL << 34);
}

static bool e820_nomerge(enum e820_type type)
{
	return type == E820_TYPE_PRAM || type == E820_TYPE_SOFT_RESERVED;
}

static bool table_mapped_any(const struct e820_table *table, u64 start, u64 end,
			     enum e820_type type)
{
	for (u32 i = 0; i < table->nr_entries; i++) {
		const struct e820_entry *e = &table->entries[i];
		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		return true;
	}
	return false;
}

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type)
{
	return table_mapped_any(e820_table_firmware, start, end, type);
}

bool e820__mapped_any(u64 start, u64 end, enum e820_type type)
{
	return table_mapped_any(e820_table, start, end, type);
}

// Returns the entry that completes the cover of [start, end), or null.
// The walk relies on the table being sorted, as the sanitiser leaves it.
static const struct e820_entry *e820__mapped_all_entry(u64 start, u64 end, enum e820_type type)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		if (type && e->type != type)
			continue;
		if (e->addr >= end || e->addr + e->size <= start)
			continue;
		// The entry overlaps: if it starts at or before start, the range
		// is covered up to its end; keep looking for the remainder.
		if (e->addr <= start)
			start = e->addr + e->size;
		if (start >= end)
			return e;
	}
	return nullptr;
}

bool e820__mapped_all(u64 start, u64 end, enum e820_type type)
{
	return e820__mapped_all_entry(start, end, type) != nullptr;
}

int e820__get_entry_type(u64 start, u64 end)
{
	const struct e820_entry *e = e820__mapped_all_entry(start, end, (enum e820_type)0);
	return e ? (int)e->type : -EINVAL;
}

static void __e820__range_add(struct e820_table *table, u64 start, u64 size,
			      enum e820_type type)
{
	u32 x = table->nr_entries;
	if (x >= ARRAY_SIZE(table->entries)) {
		pr_err("too many entries; ignoring [mem %#010llx-%#010llx]\n", start,
		       start + size - 1);
		return;
	}
	table->entries[x].addr = start;
	table->entries[x].size = size;
	table->entries[x].type = type;
	table->nr_entries++;
}

void e820__range_add(u64 start, u64 size, enum e820_type type)
{
	__e820__range_add(e820_table, start, size, type);
}

static void e820_print_type(enum e820_type type)
{
	switch (type) {
	case E820_TYPE_RAM:
	case E820_TYPE_RESERVED_KERN:
		pr_cont("usable");
		break;
	case E820_TYPE_RESERVED:
		pr_cont("reserved");
		break;
	case E820_TYPE_SOFT_RESERVED:
		pr_cont("soft reserved");
		break;
	case E820_TYPE_ACPI:
		pr_cont("ACPI data");
		break;
	case E820_TYPE_NVS:
		pr_cont("ACPI NVS");
		break;
	case E820_TYPE_UNUSABLE:
		pr_cont("unusable");
		break;
	case E820_TYPE_PMEM:
	case E820_TYPE_PRAM:
		pr_cont("persistent (type %u)", (unsigned int)type);
		break;
	default:
		pr_cont("type %u", (unsigned int)type);
		break;
	}
}

void e820__print_table(const char *who)
{
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *e = &e820_table->entries[i];
		pr_info("%s: [mem %#018Lx-%#018Lx] ", who, (unsigned long long)e->addr,
			(unsigned long long)(e->addr + e->size - 1));
		e820_print_type(e->type);
		pr_cont("\n");
	}
}

// Sanitiser work areas, sized for the largest table so nothing is allocated.
struct change_member {
	struct e820_entry *entry;
	u64 addr;
};

static struct change_member change_point_list[2 * E820_MAX_ENTRIES] __initdata;
static struct change_member *change_point[2 * E820_MAX_ENTRIES] __initdata;
static struct e820_entry *overlap_list[E820_MAX_ENTRIES] __initdata;
static struct e820_entry new_entries[E820_MAX_ENTRIES] __initdata;

// Orders change points by address; at one address, starts before ends.
static bool cpcompare_less(const struct change_member *ap, const struct change_member *bp)
{
	if (ap->addr != bp->addr)
		return ap->addr < bp->addr;
	bool a_start = ap->addr == ap->entry->addr;
	bool b_start = bp->addr == bp->entry->addr;
	return a_start && !b_start;
}

// Heap sort: no recursion, no allocation, and fine for 6400 points.
static void sort_change_points(struct change_member **v, size_t n)
{
	auto sift = [v](size_t root, size_t end) {
		for (;;) {
			size_t child = 2 * root + 1;
			if (child >= end)
				return;
			if (child + 1 < end && cpcompare_less(v[child], v[child + 1]))
				child++;
			if (!cpcompare_less(v[root], v[child]))
				return;
			struct change_member *t = v[root];
			v[root] = v[child];
			v[child] = t;
			root = child;
		}
	};
	for (size_t i = n / 2; i-- > 0;)
		sift(i, n);
	for (size_t end = n; end > 1; end--) {
		struct change_member *t = v[0];
		v[0] = v[end - 1];
		v[end - 1] = t;
		sift(0, end - 1);
	}
}

int e820__update_table(struct e820_table *table)
{
	struct e820_entry *entries = table->entries;
	u32 max_nr_entries = ARRAY_SIZE(table->entries);

	if (table->nr_entries < 2)
		return -1;
	if (table->nr_entries > max_nr_entries)
		panic("e820 table has %u entries", table->nr_entries);

	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].addr + entries[i].size < entries[i].addr)
			return -1;
	}

	u32 chg_nr = 0;
	for (u32 i = 0; i < table->nr_entries; i++) {
		if (entries[i].size == 0)
			continue;
		change_point[chg_nr] = &change_point_list[chg_nr];
		change_point[chg_nr]->addr = entries[i].addr;
		change_point[chg_nr++]->entry = &entries[i];
		change_point[chg_nr] = &change_point_list[chg_nr];
		change_point[chg_nr]->addr = entries[i].addr + entries[i].size;
		change_point[chg_nr++]->entry = &entries[i];
	}

	sort_change_points(change_point, chg_nr);

	u32 overlap_entries = 0;
	u32 new_nr_entries = 0;
	enum e820_type last_type = (enum e820_type)0;
	u64 last_addr = 0;

	for (u32 chg_idx = 0; chg_idx < chg_nr; chg_idx++) {
		struct change_member *cp = change_point[chg_idx];
		if (cp->addr == cp->entry->addr) {
			overlap_list[overlap_entries++] = cp->entry;
		} else {
			for (u32 i = 0; i < overlap_entries; i++) {
				if (overlap_list[i] == cp->entry)
					overlap_list[i] = overlap_list[overlap_entries - 1];
			}
			overlap_entries--;
		}

		// Where ranges overlap, the higher type code wins.
		enum e820_type current_type = (enum e820_type)0;
		for (u32 i = 0; i < overlap_entries; i++) {
			if (overlap_list[i]->type > current_type)
				current_type = overlap_list[i]->type;
		}

		if (current_type != last_type || e820_nomerge(current_type)) {
			if (last_type) {
				new_entries[new_nr_entries].size = cp->addr - last_addr;
				if (new_entries[new_nr_entries].size != 0)
					if (++new_nr_entries >= max_nr_entries)
						break;
			}
			if (current_type) {
				new_entries[new_nr_entries].addr = cp->addr;
				new_entries[new_nr_entries].type = current_type;
				last_addr = cp->addr;
			}
			last_type = current_type;
		}
	}

	memcpy(entries, new_entries, new_nr_entries * sizeof(*entries));
	table->nr_entries = new_nr_entries;
	return 0;
}

void e820__update_table_print(void)
{
	if (e820__update_table(e820_table))
		return;
	pr_info("modified physical RAM map:\n");
	e820__print_table("modified");
}

static u64 __e820__range_update(struct e820_table *table, u64 start, u64 size,
				enum e820_type old_type, enum e820_type new_type)
{
	u64 real_updated_size = 0;

	if (size > (U64_MAX - start))
		size = U64_MAX - start;
	u64 end = start + size;

	pr_debug("e820: update [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
		 (unsigned long long)(end - 1));
	e820_print_type(old_type);
	pr_cont(" ==> ");
	e820_print_type(new_type);
	pr_cont("\n");

	// Entries appended below are visited too: nr_entries is re-read.
	for (u32 i = 0; i < table->nr_entries; i++) {
		struct e820_entry *entry = &table->entries[i];
		if (entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		if (entry->addr >= start && entry_end <= end) {
			entry->type = new_type;
			real_updated_size += entry->size;
			continue;
		}

		if (entry->addr < start && entry_end > end) {
			__e820__range_add(table, start, size, new_type);
			__e820__range_add(table, end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_updated_size += size;
			continue;
		}

		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;

		__e820__range_add(table, final_start, final_end - final_start, new_type);
		real_updated_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_updated_size;
}

u64 e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type)
{
	return __e820__range_update(e820_table, start, size, old_type, new_type);
}

u64 e820__range_update_table(struct e820_table *t, u64 start, u64 size,
			     enum e820_type old_type, enum e820_type new_type)
{
	return __e820__range_update(t, start, size, old_type, new_type);
}

u64 e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type)
{
	u64 real_removed_size = 0;

	if (size > (U64_MAX - start))
		size = U64_MAX - start;
	u64 end = start + size;

	pr_debug("e820: remove [mem %#010Lx-%#010Lx] ", (unsigned long long)start,
		 (unsigned long long)(end - 1));
	if (check_type)
		e820_print_type(old_type);
	pr_cont("\n");

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		struct e820_entry *entry = &e820_table->entries[i];
		if (check_type && entry->type != old_type)
			continue;
		u64 entry_end = entry->addr + entry->size;

		if (entry->addr >= start && entry_end <= end) {
			real_removed_size += entry->size;
			memset(entry, 0, sizeof(*entry));
			continue;
		}

		if (entry->addr < start && entry_end > end) {
			e820__range_add(end, entry_end - end, entry->type);
			entry->size = start - entry->addr;
			real_removed_size += size;
			continue;
		}

		u64 final_start = max(start, entry->addr);
		u64 final_end = min(end, entry_end);
		if (final_start >= final_end)
			continue;

		real_removed_size += final_end - final_start;
		entry->size -= final_end - final_start;
		if (entry->addr < final_start)
			continue;
		entry->addr = final_end;
	}
	return real_removed_size;
}

// Appends boot-protocol entries; stops at the first whose end overflows.
static int __init append_e820_table(const struct boot_e820_entry *entries, u32 nr_entries)
{
	for (u32 i = 0; i < nr_entries; i++) {
		u64 start = entries[i].addr;
		u64 size = entries[i].size;
		u64 end = start + size - 1;
		if (start > end && likely(size))
			return -1;
		e820__range_add(start, size, (enum e820_type)entries[i].type);
	}
	return 0;
}

const char *e820__memory_setup_default(void)
{
	const char *who = "BIOS-e820";

	if (boot_params.e820_entries < 2 ||
	    append_e820_table(boot_params.e820_table, boot_params.e820_entries) < 0) {
		u64 mem_size;
		// Older firmware calls: the larger of the two answers wins, the
		// oldest one only when strictly larger.
		if (boot_params.alt_mem_k < boot_params.screen_info.ext_mem_k) {
			mem_size = boot_params.screen_info.ext_mem_k;
			who = "BIOS-88";
		} else {
			mem_size = boot_params.alt_mem_k;
			who = "BIOS-e801";
		}
		e820_table->nr_entries = 0;
		e820__range_add(0, 0x9f000, E820_TYPE_RAM);
		e820__range_add(SZ_1M, mem_size << 10, E820_TYPE_RAM);
	}

	e820__update_table(e820_table);
	return who;
}

void __init e820__memory_setup(void)
{
	const char *who = x86_init.resources.memory_setup();

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	pr_info("BIOS-provided physical RAM map:\n");
	e820__print_table(who);
}

void __init e820__memory_setup_extended(u64 phys_addr, u32 data_len)
{
	auto *sdata = static_cast<struct setup_data *>(early_memremap(phys_addr, data_len));
	if (!sdata) {
		pr_warn("e820: failed to memremap extended memory map\n");
		return;
	}
	u32 entries = sdata->len / sizeof(*e820_table->entries);
	auto *extmap = reinterpret_cast<const struct boot_e820_entry *>(&sdata->data);

	append_e820_table(extmap, entries);
	e820__update_table(e820_table);

	memcpy(e820_table_kexec, e820_table, sizeof(*e820_table_kexec));
	memcpy(e820_table_firmware, e820_table, sizeof(*e820_table_firmware));

	early_memunmap(sdata, data_len);
	pr_info("extended physical RAM map:\n");
	e820__print_table("extended");
}

static unsigned long __init e820__end_ram_pfn(unsigned long limit_pfn)
{
	unsigned long last_pfn = 0;
	unsigned long max_arch = max_arch_pfn();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_ACPI)
			continue;
		unsigned long start_pfn = entry->addr >> PAGE_SHIFT;
		unsigned long end_pfn = (entry->addr + entry->size) >> PAGE_SHIFT;
		if (start_pfn >= limit_pfn)
			continue;
		if (end_pfn > limit_pfn) {
			last_pfn = limit_pfn;
			break;
		}
		if (end_pfn > last_pfn)
			last_pfn = end_pfn;
	}

	if (last_pfn > max_arch)
		last_pfn = max_arch;

	pr_info("last_pfn = %#lx max_arch_pfn = %#lx\n", last_pfn, max_arch);
	return last_pfn;
}

unsigned long __init e820__end_of_ram_pfn(void)
{
	return e820__end_ram_pfn(max_arch_pfn());
}

unsigned long __init e820__end_of_low_ram_pfn(void)
{
	return e820__end_ram_pfn(1UL << (32 - PAGE_SHIFT));
}

u64 __init e820__memblock_alloc_reserved(u64 size, u64 align)
{
	u64 addr = memblock_phys_alloc(size, align);
	if (addr) {
		e820__range_update_table(e820_table_kexec, addr, size, E820_TYPE_RAM,
					 E820_TYPE_RESERVED);
		pr_info("update e820_table_kexec for e820__memblock_alloc_reserved()\n");
		e820__update_table(e820_table_kexec);
	}
	return addr;
}

int __init parse_memopt(char *p)
{
	if (!p)
		return -EINVAL;

	if (!strcmp(p, "nopentium")) {
		pr_warn("mem=nopentium ignored! (only supported on x86_32)\n");
		return -EINVAL;
	}

	userdef = 1;
	u64 mem_size = memparse(p, &p);
	if (mem_size == 0)
		return -EINVAL;

	e820__range_remove(mem_size, U64_MAX - mem_size, E820_TYPE_RAM, true);
	max_mem_size = mem_size;
	return 0;
}
early_param("mem", parse_memopt);

// One comma-separated part of "memmap=".
static int __init parse_memmap_one(char *p)
{
	if (!p)
		return -EINVAL;

	if (!strncmp(p, "exactmap", 8)) {
		e820_table->nr_entries = 0;
		userdef = 1;
		return 0;
	}

	char *oldp = p;
	u64 mem_size = memparse(p, &p);
	if (p == oldp)
		return -EINVAL;

	userdef = 1;
	u64 start_at;
	if (*p == '@') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RAM);
	} else if (*p == '#') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_ACPI);
	} else if (*p == '$') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_RESERVED);
	} else if (*p == '!') {
		start_at = memparse(p + 1, &p);
		e820__range_add(start_at, mem_size, E820_TYPE_PRAM);
	} else if (*p == '%') {
		enum e820_type from = (enum e820_type)0, to = (enum e820_type)0;
		start_at = memparse(p + 1, &p);
		if (*p == '-')
			from = (enum e820_type)simple_strtoull(p + 1, &p, 0);
		if (*p == '+')
			to = (enum e820_type)simple_strtoull(p + 1, &p, 0);
		if (*p != '\0')
			return -EINVAL;
		if (from && to) {
			// Retyping a range to its own type would be a no-op the
			// retype routine does not expect; treat it as one.
			if (from != to)
				e820__range_update(start_at, mem_size, from, to);
		} else if (to) {
			e820__range_add(start_at, mem_size, to);
		} else if (from) {
			e820__range_remove(start_at, mem_size, from, true);
		} else {
			e820__range_remove(start_at, mem_size, (enum e820_type)0, false);
		}
	} else {
		e820__range_remove(mem_size, U64_MAX - mem_size, E820_TYPE_RAM, true);
	}

	return *p == '\0' ? 0 : -EINVAL;
}

int __init parse_memmap_opt(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		parse_memmap_one(str);
		str = k;
	}
	return 0;
}
early_param("memmap", parse_memmap_opt);

void __init e820__finish_early_params(void)
{
	if (userdef) {
		if (e820__update_table(e820_table) < 0) {
			early_printk("Invalid user supplied memory map\n");
			panic("Invalid user supplied memory map");
		}
		pr_info("user-defined physical RAM map:\n");
		e820__print_table("user");
	}
}

void __init e820__reserve_setup_data(void)
{
	u64 pa_data = boot_params.hdr.setup_data;
	if (!pa_data)
		return;

	while (pa_data) {
		auto *data = static_cast<struct setup_data *>(early_memremap(pa_data, sizeof(struct setup_data)));
		if (!data) {
			pr_warn("e820: failed to memremap setup_data entry\n");
			return;
		}

		e820__range_update(pa_data, sizeof(*data) + data->len, E820_TYPE_RAM,
				   E820_TYPE_RESERVED_KERN);

		u64 next = data->next;
		u32 len = sizeof(*data);
		// The indirect descriptor lies past the header: map the payload too.
		if (data->type == SETUP_INDIRECT) {
			len += data->len;
			early_memunmap(data, sizeof(*data));
			data = static_cast<struct setup_data *>(early_memremap(pa_data, len));
			if (!data) {
				pr_warn("e820: failed to memremap indirect setup_data\n");
				return;
			}
			auto *indirect = reinterpret_cast<struct setup_indirect *>(data->data);
			if (indirect->type != SETUP_INDIRECT)
				e820__range_update(indirect->addr, indirect->len, E820_TYPE_RAM,
						   E820_TYPE_RESERVED_KERN);
		}

		early_memunmap(data, len);
		pa_data = next;
	}

	e820__update_table(e820_table);
	pr_info("extended physical RAM map:\n");
	e820__print_table("reserve setup_data");
}

void __init e820__memblock_setup(void)
{
	// The table may be long: memblock's arrays must be free to grow.
	memblock_allow_resize();

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		u64 end = entry->addr + entry->size;
		if (end != (resource_size_t)end)
			continue;

		if (entry->type == E820_TYPE_SOFT_RESERVED)
			memblock_reserve(entry->addr, entry->size);

		if (entry->type != E820_TYPE_RAM && entry->type != E820_TYPE_RESERVED_KERN)
			continue;

		memblock_add(entry->addr, entry->size);
	}

	memblock_trim_memory(PAGE_SIZE);
	memblock_dump_all();
}

void __init e820__setup_pci_gap(void)
{
	unsigned long gapstart = 0, gapsize = 0x400000;
	unsigned long long last = SZ_4G;
	bool found = false;

	for (u32 i = e820_table->nr_entries; i-- > 0;) {
		unsigned long long start = e820_table->entries[i].addr;
		unsigned long long end = start + e820_table->entries[i].size;

		if (end < last) {
			unsigned long gap = last - end;
			if (gap >= gapsize) {
				gapsize = gap;
				gapstart = end;
				found = true;
			}
		}
		if (start < last)
			last = start;
	}

	if (!found) {
		gapstart = (max_pfn << PAGE_SHIFT) + SZ_1M;
		pr_err("Cannot find an available gap in the 32-bit address range\n");
		pr_err("PCI devices with unassigned 32-bit BARs may not work!\n");
	}

	pci_mem_start = gapstart;
	pr_info("[mem %#010lx-%#010lx] available for PCI devices\n", gapstart,
		gapstart + gapsize - 1);
}

static const char *__init e820_type_to_string(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return "System RAM";
	case E820_TYPE_ACPI:
		return "ACPI Tables";
	case E820_TYPE_NVS:
		return "ACPI Non-volatile Storage";
	case E820_TYPE_UNUSABLE:
		return "Unusable memory";
	case E820_TYPE_PRAM:
		return "Persistent Memory (legacy)";
	case E820_TYPE_PMEM:
		return "Persistent Memory";
	case E820_TYPE_RESERVED:
		return "Reserved";
	case E820_TYPE_SOFT_RESERVED:
		return "Soft Reserved";
	default:
		return "Unknown E820 type";
	}
}

static unsigned long __init e820_type_to_iomem_type(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_RESERVED_KERN:
	case E820_TYPE_RAM:
		return IORESOURCE_SYSTEM_RAM;
	default:
		return IORESOURCE_MEM;
	}
}

static unsigned long __init e820_type_to_iores_desc(const struct e820_entry *entry)
{
	switch (entry->type) {
	case E820_TYPE_ACPI:
		return IORES_DESC_ACPI_TABLES;
	case E820_TYPE_NVS:
		return IORES_DESC_ACPI_NV_STORAGE;
	case E820_TYPE_PMEM:
		return IORES_DESC_PERSISTENT_MEMORY;
	case E820_TYPE_PRAM:
		return IORES_DESC_PERSISTENT_MEMORY_LEGACY;
	case E820_TYPE_RESERVED:
		return IORES_DESC_RESERVED;
	case E820_TYPE_SOFT_RESERVED:
		return IORES_DESC_SOFT_RESERVED;
	default:
		return IORES_DESC_NONE;
	}
}

// Reserved and persistent ranges above 1 MiB wait for PCI to claim its
// windows first; they are inserted late, growing around what is there.
static bool __init do_mark_busy(enum e820_type type, const struct resource *res)
{
	if (res->start < (1ULL << 20))
		return true;
	switch (type) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_SOFT_RESERVED:
	case E820_TYPE_PRAM:
	case E820_TYPE_PMEM:
		return false;
	default:
		return true;
	}
}

static struct resource *e820_res __initdata;

void __init e820__reserve_resources(void)
{
	size_t size = sizeof(struct resource) * e820_table->nr_entries;
	auto *res = static_cast<struct resource *>(memblock_alloc(size, SMP_CACHE_BYTES));
	if (!res)
		panic("%s: Failed to allocate %zu bytes\n", "e820__reserve_resources", size);
	e820_res = res;

	for (u32 i = 0; i < e820_table->nr_entries; i++, res++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		u64 end = entry->addr + entry->size - 1;

		res->start = entry->addr;
		res->end = end;
		res->name = e820_type_to_string(entry);
		res->flags = e820_type_to_iomem_type(entry);
		res->desc = e820_type_to_iores_desc(entry);
		if (do_mark_busy((enum e820_type)entry->type, res)) {
			res->flags |= IORESOURCE_BUSY;
			insert_resource(&iomem_resource, res);
		}
	}
	// The firmware's own map would be registered for /sys/firmware/memmap
	// here; that view is not built.
}

// The end of a RAM range rounded up to where a device window could start.
static resource_size_t __init ram_alignment(resource_size_t pos)
{
	unsigned long mb = pos >> 20;

	if (!mb)
		return 64 * 1024;
	if (mb < 16)
		return 1024 * 1024;
	return 64 * 1024 * 1024;
}

#define MAX_RESOURCE_SIZE ((resource_size_t)-1)

void __init e820__reserve_resources_late(void)
{
	struct resource *res = e820_res;
	for (u32 i = 0; i < e820_table->nr_entries; i++, res++) {
		if (!res->parent && res->end)
			insert_resource_expand_to_fit(&iomem_resource, res);
	}

	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry *entry = &e820_table->entries[i];
		if (entry->type != E820_TYPE_RAM)
			continue;
		u64 start = entry->addr + entry->size;
		u64 end = ALIGN(start, ram_alignment(start)) - 1;
		if (end > MAX_RESOURCE_SIZE)
			end = MAX_RESOURCE_SIZE;
		if (start >= end)
			continue;
		pr_debug("e820: reserve RAM buffer [mem %#010llx-%#010llx]\n",
			 (unsigned long long)start, (unsigned long long)end);
		reserve_region_with_split(&iomem_resource, start, end, "RAM buffer");
	}
}
