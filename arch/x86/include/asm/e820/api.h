/* Operations on the e820 memory map. */
#pragma once

#include <asm/e820/types.h>

extern "C" {
extern struct e820_table *e820_table;
extern struct e820_table *e820_table_kexec;
extern struct e820_table *e820_table_firmware;
extern unsigned long pci_mem_start;
extern u64 max_mem_size;

bool e820__mapped_raw_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_any(u64 start, u64 end, enum e820_type type);
bool e820__mapped_all(u64 start, u64 end, enum e820_type type);
int e820__get_entry_type(u64 start, u64 end);

void e820__range_add(u64 start, u64 size, enum e820_type type);
u64 e820__range_update(u64 start, u64 size, enum e820_type old_type, enum e820_type new_type);
u64 e820__range_update_table(struct e820_table *t, u64 start, u64 size,
			     enum e820_type old_type, enum e820_type new_type);
u64 e820__range_remove(u64 start, u64 size, enum e820_type old_type, bool check_type);

int e820__update_table(struct e820_table *table);
void e820__update_table_print(void);
void e820__print_table(const char *who);

unsigned long e820__end_of_ram_pfn(void);
unsigned long e820__end_of_low_ram_pfn(void);

u64 e820__memblock_alloc_reserved(u64 size, u64 align);
void e820__memblock_setup(void);
void e820__reserve_setup_data(void);
void e820__finish_early_params(void);
void e820__setup_pci_gap(void);
void e820__reserve_resources(void);
void e820__reserve_resources_late(void);
void e820__reallocate_tables(void);
void e820__memory_setup(void);
const char *e820__memory_setup_default(void);
void e820__memory_setup_extended(u64 phys_addr, u32 data_len);

/* The early options, callable directly (tests and the hook table use them). */
int parse_memopt(char *p);
int parse_memmap_opt(char *str);
}
