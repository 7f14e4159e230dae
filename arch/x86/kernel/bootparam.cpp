// The kernel's copy of the zero page and of the command line, and the
// cleaning of a zero page that a loader filled from stale memory.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <asm/setup.h>

extern "C" {
struct boot_params boot_params __aligned(16);
char boot_command_line[COMMAND_LINE_SIZE];
}

namespace {

// The ranges a loader is known to fill; everything else of a page with a
// non-zero sentinel is stale and becomes zero.
struct boot_params_range {
	unsigned int offset;
	unsigned int size;
};

#define BP_RANGE(member)                                                       \
	{__builtin_offsetof(struct boot_params, member),                       \
	 sizeof(((struct boot_params *)nullptr)->member)}

constexpr boot_params_range kept_ranges[] = {
	BP_RANGE(screen_info),
	BP_RANGE(apm_bios_info),
	BP_RANGE(tboot_addr),
	BP_RANGE(ist_info),
	BP_RANGE(hd0_info),
	BP_RANGE(hd1_info),
	BP_RANGE(sys_desc_table),
	BP_RANGE(olpc_ofw_header),
	BP_RANGE(efi_info),
	BP_RANGE(alt_mem_k),
	BP_RANGE(scratch),
	BP_RANGE(e820_entries),
	BP_RANGE(eddbuf_entries),
	BP_RANGE(edd_mbr_sig_buf_entries),
	BP_RANGE(edd_mbr_sig_buffer),
	BP_RANGE(secure_boot),
	BP_RANGE(hdr),
	BP_RANGE(e820_table),
	BP_RANGE(eddbuf),
	BP_RANGE(cc_blob_address),
};

} // namespace

extern "C" void sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;

	// Static: this runs before any allocator and the stack is small.
	static struct boot_params scratch;
	memset(&scratch, 0, sizeof(scratch));
	for (const auto &r : kept_ranges)
		memcpy(reinterpret_cast<char *>(&scratch) + r.offset,
		       reinterpret_cast<const char *>(bp) + r.offset, r.size);
	memcpy(bp, &scratch, sizeof(*bp));
}
