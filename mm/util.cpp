// Allocation and copy utilities: duplication of kernel and user buffers
// and strings, vmalloc'd arrays, and small page helpers. The kvmalloc
// family is in kvmalloc.cpp, the overcommit accounting in overcommit.cpp.
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

extern "C" {
/* Read-only kernel data: a kstrdup_const of it returns the original. */
extern char __start_rodata[], __end_rodata[];

/* Poisoned memory is handed to the memory-failure code when it is built in. */
void memory_failure_queue(unsigned long pfn, int flags) __weak;

/* Private bucket sets come with the slab allocator's bucket support. */
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *)) __weak;
}

// ---------------------------------------------------------------------------
// Duplicates of kernel memory

extern "C" void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc_node(len, gfp, NUMA_NO_NODE);
	if (p)
		memcpy(p, src, len);
	return p;
}

extern "C" void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp)
{
	// An overflow asks for the largest size, which no allocator serves.
	size_t bytes;
	if (__builtin_mul_overflow(count, element_size, &bytes))
		bytes = SIZE_MAX;
	return kmemdup_noprof(src, bytes, gfp);
}

extern "C" char *kmemdup_nul(const char *s, size_t len, gfp_t gfp)
{
	if (!s)
		return nullptr;
	char *buf = static_cast<char *>(kmalloc_node(len + 1, gfp, NUMA_NO_NODE));
	if (buf) {
		memcpy(buf, s, len);
		buf[len] = '\0';
	}
	return buf;
}

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *buf = static_cast<char *>(kmalloc_node(len, gfp, NUMA_NO_NODE));
	if (buf)
		memcpy(buf, s, len);
	return buf;
}

extern "C" char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	return kmemdup_nul(s, strnlen(s, max), gfp);
}

static bool is_kernel_rodata(unsigned long addr)
{
	return addr >= (unsigned long)__start_rodata && addr < (unsigned long)__end_rodata;
}

extern "C" const char *kstrdup_const(const char *s, gfp_t gfp)
{
	if (is_kernel_rodata((unsigned long)s))
		return s;
	return kstrdup(s, gfp);
}

extern "C" void kfree_const(const void *x)
{
	if (!is_kernel_rodata((unsigned long)x))
		kfree(x);
}

extern "C" void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (unlikely(__builtin_mul_overflow(n, size, &bytes)))
		return nullptr;
	return __vmalloc_noprof(bytes, flags);
}

extern "C" void *vmalloc_array_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL);
}

extern "C" void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags)
{
	return __vmalloc_array_noprof(n, size, flags | __GFP_ZERO);
}

extern "C" void *vcalloc_noprof(size_t n, size_t size)
{
	return __vmalloc_array_noprof(n, size, GFP_KERNEL | __GFP_ZERO);
}

// ---------------------------------------------------------------------------
// Duplicates of user memory

// Buffers whose size user space chooses get caches of their own, so they
// cannot be used to shape the general kmalloc caches.
extern "C" {
kmem_buckets *user_buckets;
}

static int __init init_user_buckets(void)
{
	if (kmem_buckets_create)
		user_buckets = kmem_buckets_create("memdup_user", 0, 0, INT_MAX, nullptr);
	return 0;
}
subsys_initcall(init_user_buckets);

// A copy-in whose length no object can have is refused as a fault: the
// length is a miscomputation, never a request.
[[nodiscard]] static bool copy_in(void *to, UserPtr<const void> from, size_t len)
{
	if (WARN_ON_ONCE(len > INT_MAX))
		return false;
	return copy_from_user(to, from, len) == 0;
}

extern "C" void *memdup_user(UserPtr<const void> src, size_t len)
{
	void *p = __kmalloc_node_noprof(len, user_buckets, GFP_USER | __GFP_NOWARN, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (!copy_in(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

extern "C" void *memdup_user_nul(UserPtr<const void> src, size_t len)
{
	char *p = static_cast<char *>(kmalloc_node(len + 1, GFP_KERNEL, NUMA_NO_NODE));
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (!copy_in(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

extern "C" void *vmemdup_user(UserPtr<const void> src, size_t len)
{
	void *p = kvmalloc_node_noprof(len, GFP_USER, NUMA_NO_NODE);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (!copy_in(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

extern "C" char *strndup_user(UserPtr<const char> s, long n)
{
	// The length includes the terminator; n + 1 means none within n bytes.
	long length = strnlen_user(s, n);
	if (!length)
		return static_cast<char *>(ERR_PTR(-EFAULT));
	if (length > n)
		return static_cast<char *>(ERR_PTR(-EINVAL));

	char *p = static_cast<char *>(memdup_user(s, (size_t)length));
	if (IS_ERR(p))
		return p;
	// User space may have changed the string since it was measured.
	p[length - 1] = '\0';
	return p;
}

// ---------------------------------------------------------------------------
// Pages

static DECLARE_RWSEM(page_offline_rwsem);

extern "C" void page_offline_begin(void)
{
	down_write(&page_offline_rwsem);
}

extern "C" void page_offline_end(void)
{
	up_write(&page_offline_rwsem);
}

extern "C" void page_offline_freeze(void)
{
	down_read(&page_offline_rwsem);
}

extern "C" void page_offline_thaw(void)
{
	up_read(&page_offline_rwsem);
}

extern "C" int memcmp_pages(struct page *page1, struct page *page2)
{
	return memcmp(page_address(page1), page_address(page2), PAGE_SIZE);
}

extern "C" void folio_copy(struct folio *dst, struct folio *src)
{
	long nr = folio_nr_pages(src);
	for (long i = 0; i < nr; i++) {
		memcpy(page_address(folio_page(dst, i)), page_address(folio_page(src, i)), PAGE_SIZE);
		// A large folio copies for long; let others run in between.
		might_resched();
	}
}

extern "C" int folio_mc_copy(struct folio *dst, struct folio *src)
{
	long nr = folio_nr_pages(src);
	for (long i = 0; i < nr; i++) {
		struct page *from = folio_page(src, i);
		if (copy_mc_to_kernel(page_address(folio_page(dst, i)), page_address(from),
				      PAGE_SIZE)) {
			// The copy stopped at poisoned memory; the page needs handling
			// that cannot run from here.
			if (memory_failure_queue)
				memory_failure_queue(page_to_pfn(from), 0);
			return -EHWPOISON;
		}
		might_resched();
	}
	return 0;
}

// The low bits of a folio's mapping word say what it points to: 0 a file's
// address space, 1 (alone) an anon_vma.
static constexpr unsigned long FOLIO_MAPPING_ANON = 0x1;
static constexpr unsigned long FOLIO_MAPPING_FLAGS = 0x3;

extern "C" struct anon_vma *folio_anon_vma(const struct folio *folio)
{
	unsigned long mapping = (unsigned long)READ_ONCE(folio->mapping);
	if ((mapping & FOLIO_MAPPING_FLAGS) != FOLIO_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(mapping - FOLIO_MAPPING_ANON);
}
