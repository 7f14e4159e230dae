// The end of boot for memory: the init sections and the gaps of the
// kernel image go back to the page allocator, and the kernel's text and
// read-only data become read-only.
#include <kavro/kernel.h>
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/e820/api.h>

extern "C" {
void mem_encrypt_free_decrypted_mem(void);
void set_ftrace_ops_ro(void);
}

extern "C" void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
	unsigned long begin_aligned = PAGE_ALIGN(begin);
	unsigned long end_aligned = end & PAGE_MASK;

	if (WARN_ON_ONCE(begin_aligned != begin || end_aligned != end)) {
		begin = begin_aligned;
		end = end_aligned;
	}
	if (begin >= end)
		return;

	// Text or read-only data being freed was made read-only (and text
	// executable) before: the pages are reused as ordinary memory.
	int numpages = (int)((end - begin) >> PAGE_SHIFT);
	set_memory_nx(begin, numpages);
	set_memory_rw(begin, numpages);

	free_reserved_area((void *)begin, (void *)end, 0xcc, what);
}

extern "C" void free_kernel_image_pages(const char *what, void *begin, void *end)
{
	// With page-table isolation the range would also leave the image
	// mapping here; isolation is not built, so the image keeps it.
	free_init_pages(what, (unsigned long)begin, (unsigned long)end);
}

extern "C" void free_initmem(void)
{
	e820__reallocate_tables();
	mem_encrypt_free_decrypted_mem();
	free_kernel_image_pages("unused kernel image (initmem)", __init_begin, __init_end);
}

extern "C" void free_initrd_mem(unsigned long start, unsigned long end)
{
	// The last page is freed whole, also when the RAM disk ends inside it.
	free_init_pages("initrd", start, PAGE_ALIGN(end));
}

extern "C" void mark_rodata_ro(void)
{
	unsigned long start = PFN_ALIGN(_text);
	unsigned long rodata_start = PFN_ALIGN(__start_rodata);
	unsigned long end = (unsigned long)__end_rodata_hpage_align;
	unsigned long text_end = PFN_ALIGN(_etext);
	unsigned long rodata_end = PFN_ALIGN(__end_rodata);
	// Everything from the end of text up to the large page that holds
	// the end of the brk area: the image mapping maps it in 2 MiB pages.
	unsigned long all_end = round_up(_brk_end, PMD_SIZE);

	pr_info("Write protecting the kernel read-only data: %luk\n", (end - start) >> 10);
	set_memory_ro(start, (int)((end - start) >> PAGE_SHIFT));
	kernel_set_to_readonly = 1;

	set_memory_nx(text_end, (int)((all_end - text_end) >> PAGE_SHIFT));
	set_ftrace_ops_ro();

	free_kernel_image_pages("unused kernel image (text/rodata gap)", (void *)text_end,
				(void *)rodata_start);
	free_kernel_image_pages("unused kernel image (rodata/data gap)", (void *)rodata_end,
				(void *)_sdata);
}

// What /dev/mem may reach: 0 refused, 1 allowed, 2 allowed but read as
// zeros. RAM and claimed device memory are refused, except in the first
// megabyte, where firmware tables and the BIOS live.
extern "C" int devmem_is_allowed(unsigned long pagenr)
{
	if (region_intersects(PFN_PHYS(pagenr), PAGE_SIZE, IORESOURCE_SYSTEM_RAM,
			      IORES_DESC_NONE) != REGION_DISJOINT) {
		// RAM below 1 MiB may hold firmware data: reads give zeros.
		if (pagenr < 256)
			return 2;
		return 0;
	}

	// A device range a driver claimed for itself.
	if (iomem_is_exclusive(pagenr << PAGE_SHIFT)) {
		if (pagenr < 256)
			return 1;
		return 0;
	}
	return 1;
}
