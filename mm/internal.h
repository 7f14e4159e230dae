/* Declarations shared by the memory-management files only. */
#pragma once

#include <kavro/kernel.h>
#include <kavro/types.h>

struct page;
struct zone;

extern "C" {
void dump_stack(void);
}

/* Corrupt allocator state is not survivable. */
#define MM_BUG_ON(cond)                                                                        \
	do {                                                                                   \
		if (unlikely(cond))                                                            \
			panic("kernel BUG at %s:%d: %s", __FILE__, __LINE__, #cond);           \
	} while (0)

#define MM_WARN_ON(cond)                                                                       \
	({                                                                                     \
		bool __w = !!(cond);                                                           \
		if (unlikely(__w)) {                                                           \
			printk(KERN_WARNING "WARNING: at %s:%d: %s\n", __FILE__, __LINE__,     \
			       #cond);                                                         \
			dump_stack();                                                          \
		}                                                                              \
		unlikely(__w);                                                                 \
	})

#define MM_WARN_ON_ONCE(cond)                                                                  \
	({                                                                                     \
		static bool __warned;                                                          \
		bool __w = !!(cond);                                                           \
		if (unlikely(__w) && !__warned) {                                              \
			__warned = true;                                                       \
			printk(KERN_WARNING "WARNING: at %s:%d: %s\n", __FILE__, __LINE__,     \
			       #cond);                                                         \
			dump_stack();                                                          \
		}                                                                              \
		unlikely(__w);                                                                 \
	})

/* Page-allocator hooks the boot-memory hand-over uses. */
extern "C" {
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid);
void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order);
int early_pfn_to_nid(unsigned long pfn);
}
