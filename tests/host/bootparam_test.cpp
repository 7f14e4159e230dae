// Cleaning a zero page that a loader filled from stale memory.
#include <gtest/gtest.h>
#include <cstring>

#include "kavro_host.h"
#include <kavro/string.h>
#include <asm/setup.h>

TEST(BootParams, sentinel_clears_everything_the_loader_does_not_fill)
{
	static struct boot_params bp;
	memset(&bp, 0xa5, sizeof(bp));
	bp.sentinel = 1;
	bp.hdr.version = 0x020c;
	bp.e820_entries = 3;
	bp.e820_table[2].addr = 0x100000;
	bp.eddbuf[5].device = 0x81;

	sanitize_boot_params(&bp);

	EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
	EXPECT_EQ(bp.ext_ramdisk_image, 0u);
	EXPECT_EQ(bp.ext_ramdisk_size, 0u);
	EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
	EXPECT_EQ(bp.sentinel, 0u);
	EXPECT_EQ(bp.kbd_status, 0u);
	EXPECT_EQ(bp._pad9[0], 0u);
	EXPECT_EQ(bp.hdr.version, 0x020c);
	EXPECT_EQ(bp.e820_entries, 3u);
	EXPECT_EQ(bp.e820_table[2].addr, 0x100000u);
	EXPECT_EQ(bp.eddbuf[5].device, 0x81);
	EXPECT_EQ(bp.tboot_addr, 0xa5a5a5a5a5a5a5a5ULL) << "kept ranges keep their bytes";
	EXPECT_EQ(bp.cc_blob_address, 0xa5a5a5a5u);
}

TEST(BootParams, zero_sentinel_leaves_page_alone)
{
	static struct boot_params bp, copy;
	memset(&bp, 0x5a, sizeof(bp));
	bp.sentinel = 0;
	copy = bp;
	sanitize_boot_params(&bp);
	EXPECT_EQ(memcmp(&bp, &copy, sizeof(bp)), 0);
}
