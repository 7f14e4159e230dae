// The paging state the kernel's start-up code would fix: four-level page
// tables with an empty top level, no memory encryption, every entry bit
// allowed. Kept apart so that code reading the paging mode links without
// the rest of the hosted architecture.
#include <cstdint>

extern "C" {
unsigned int __pgtable_l5_enabled;
unsigned int pgdir_shift = 39;
uint64_t sme_me_mask;
uint64_t __supported_pte_mask = ~0ULL;
uint64_t __default_kernel_pte_mask = ~0ULL;
alignas(4096) uint64_t init_top_pgt[512];
// Kernel TLB flushes, counted (see <asm/tlbflush.h>).
unsigned long hosted_tlb_flush_one, hosted_tlb_flush_all;
}
