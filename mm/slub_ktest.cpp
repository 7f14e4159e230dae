// In-kernel tests of the slab allocator on the booted machine: the
// alignment it announces at boot holds for the objects it hands out.
#include <kavro/gfp.h>
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/cpuinfo.h>
#include <asm/page.h>

namespace {

constexpr size_t kmalloc_sizes[] = {8, 16, 24, 64, 96, 192, 256, 1000, 4096, 8192};

bool is_power_of_two(size_t n)
{
	return n && !(n & (n - 1));
}

} // namespace

// Power-of-two sizes are naturally aligned (up to a page); every object is
// at least pointer-aligned, as large as asked, and writable throughout.
KTEST(slab, kmalloc_objects_are_aligned_sized_and_writable)
{
	for (size_t size : kmalloc_sizes) {
		auto *p = static_cast<unsigned char *>(kmalloc(size, GFP_KERNEL));
		KASSERT_TRUE(p, "kmalloc(%zu) failed", size);
		size_t align = is_power_of_two(size) ? min(size, (size_t)PAGE_SIZE) : sizeof(void *);
		KEXPECT_EQ((unsigned long)p % align, 0ul, "kmalloc(%zu) is not %zu-aligned", size, align);
		KEXPECT_GE(ksize(p), size, "kmalloc(%zu) gave a smaller object", size);
		memset(p, 0xa5, size);
		KEXPECT_TRUE(p[0] == 0xa5 && p[size - 1] == 0xa5, "kmalloc(%zu) not writable", size);
		kfree(p);
	}
}

// A cache created with SLAB_HWCACHE_ALIGN starts every object on a cache
// line, so that no two objects share one.
KTEST(slab, hardware_aligned_cache_puts_each_object_on_its_own_cache_line)
{
	constexpr int count = 16;
	struct kmem_cache *cache = kmem_cache_create("ktest_hwalign", 40, 0, SLAB_HWCACHE_ALIGN, nullptr);
	KASSERT_TRUE(cache, "cache creation failed");

	void *objs[count] = {};
	for (int i = 0; i < count; i++) {
		objs[i] = kmem_cache_alloc(cache, GFP_KERNEL);
		if (!objs[i]) {
			KEXPECT_TRUE(objs[i], "allocation %d failed", i);
			break;
		}
		KEXPECT_EQ((unsigned long)objs[i] % cache_line_size(), 0ul, "object %d", i);
		for (int j = 0; j < i; j++)
			KEXPECT_GE(
				max((unsigned long)objs[i], (unsigned long)objs[j]) -
					min((unsigned long)objs[i], (unsigned long)objs[j]),
				(unsigned long)cache_line_size(), "objects %d and %d share a cache line", j, i);
	}
	for (int i = 0; i < count; i++)
		if (objs[i])
			kmem_cache_free(cache, objs[i]);
	// The cache stays: destroying one takes its node lists with interrupts
	// enabled, and they stay off until interrupt handling exists.
}
