// Hosted layer: what the x86 memory-management sources expect from the
// start-up code, the CPU layer and subsystems that are built only into the
// kernel. Weak, so that a test can stand in for any of them.
#include <cstdint>
#include <cstdlib>

#define WEAK __attribute__((weak))

extern "C" {
// The image's large-page window and its bounds.
WEAK uint64_t level2_kernel_pgt[512];
WEAK unsigned long _brk_end;
WEAK char _text[1];

// No brk area: a test that maps the direct map before the hand-over
// supplies one.
WEAK void *extend_brk(size_t size, size_t align)
{
	std::abort();
}

WEAK void cr4_set_bits(unsigned long mask) {}
WEAK void pti_check_boottime_disable(void) {}
WEAK void init_trampoline_kaslr(void) {}
WEAK void early_memtest(uint64_t start, uint64_t end) {}
WEAK void update_page_count(int level, unsigned long pages) {}
WEAK uint8_t mtrr_type_lookup(uint64_t start, uint64_t end, uint8_t *uniform)
{
	*uniform = 1;
	return 0xff;
}
WEAK bool is_early_ioremap_ptep(void *ptep)
{
	return false;
}
}
