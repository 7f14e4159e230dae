/* The kernel's e820 memory map: typed physical ranges. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <uapi/asm/bootparam.h>

enum e820_type : u32 {
	E820_TYPE_RAM = 1,
	E820_TYPE_RESERVED = 2,
	E820_TYPE_ACPI = 3,
	E820_TYPE_NVS = 4,
	E820_TYPE_UNUSABLE = 5,
	E820_TYPE_PMEM = 7,
	E820_TYPE_PRAM = 12,
	E820_TYPE_SOFT_RESERVED = 0xefffffff,
	E820_TYPE_RESERVED_KERN = 128,
};

struct e820_entry {
	u64 addr;
	u64 size;
	enum e820_type type;
} __packed;
static_assert(sizeof(struct e820_entry) == 20, "e820_entry is 20 packed bytes");

#define E820_MAX_ENTRIES 3200

struct e820_table {
	u32 nr_entries;
	struct e820_entry entries[E820_MAX_ENTRIES];
} __packed;
static_assert(sizeof(struct e820_table) == 64004, "e820_table is 64004 bytes");
