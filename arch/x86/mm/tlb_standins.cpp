// Stand-in for the TLB shootdown code's tunable, until that code exists:
// the page-attribute code already reads it.

#include <kavro/compiler.h>

extern "C" {

// Past this many pages a full TLB flush is cheaper than page by page.
__weak unsigned long tlb_single_page_flush_ceiling = 33;

} // extern "C"
