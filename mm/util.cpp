// Allocation and copy utilities: duplication of kernel and user buffers
// and strings, vmalloc'd arrays, the accounting of committed address space
// against the overcommit policy, and small page helpers. The kvmalloc
// family is in kvmalloc.cpp.
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/percpu_counter.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <kavro/workqueue.h>
#include <asm/vmap.h>

extern "C" {
/* Read-only kernel data: a kstrdup_const of it returns the original. */
extern char __start_rodata[], __end_rodata[];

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
[[nodiscard]] static bool copy_in(void *to, const void __user *from, size_t len)
{
	if (WARN_ON_ONCE(len > INT_MAX))
		return false;
	return copy_from_user(to, from, len) == 0;
}

extern "C" void *memdup_user(const void __user *src, size_t len)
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

extern "C" void *memdup_user_nul(const void __user *src, size_t len)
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

extern "C" void *vmemdup_user(const void __user *src, size_t len)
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

extern "C" char *strndup_user(const char __user *s, long n)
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
// Committed address space and the overcommit policy

extern "C" {
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;	/* 128 MiB */
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13; /* 8 MiB */

struct percpu_counter vm_committed_as;

// Until there are huge-page pools and swap devices, neither adds pages.
__weak unsigned long hugetlb_total_pages(void)
{
	return 0;
}
__weak long total_swap_pages;
}

static constexpr unsigned int KB_TO_PAGES_SHIFT = PAGE_SHIFT - 10;

static void vm_acct_memory(long pages)
{
	percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch);
}

static void vm_unacct_memory(long pages)
{
	vm_acct_memory(-pages);
}

extern "C" unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> KB_TO_PAGES_SHIFT;
	else
		allowed = (totalram_pages() - hugetlb_total_pages()) *
			  (unsigned long)sysctl_overcommit_ratio / 100;
	return allowed + (unsigned long)total_swap_pages;
}

extern "C" unsigned long vm_memory_committed(void)
{
	return (unsigned long)percpu_counter_sum_positive(&vm_committed_as);
}

extern "C" int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	// Charged first, so that concurrent checks see this request.
	vm_acct_memory(pages);

	int policy = READ_ONCE(sysctl_overcommit_memory);
	if (policy == OVERCOMMIT_ALWAYS)
		return 0;

	if (policy == OVERCOMMIT_GUESS) {
		if (pages <= (long)(totalram_pages() + (unsigned long)total_swap_pages))
			return 0;
	} else {
		// Signed: reserves larger than the limit leave nothing allowed.
		long allowed = (long)vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= (long)(sysctl_admin_reserve_kbytes >> KB_TO_PAGES_SHIFT);
		if (mm) {
			long reserve = (long)(sysctl_user_reserve_kbytes >> KB_TO_PAGES_SHIFT);
			allowed -= kmin((long)(mm->total_vm / 32), reserve);
		}
		if (percpu_counter_read_positive(&vm_committed_as) < allowed)
			return 0;
	}

	pr_warn_ratelimited("%s: pid: %d, comm: %s, bytes: %lu not enough memory for the allocation\n",
			    "__vm_enough_memory", current->pid, current->comm,
			    (unsigned long)pages << PAGE_SHIFT);
	vm_unacct_memory(pages);
	return -ENOMEM;
}

extern "C" void sync_overcommit_as(struct work_struct *dummy)
{
	percpu_counter_sync(&vm_committed_as);
}

// The handlers take the text a write to the sysctl file carries, or fill
// the buffer a read returns. A write parses one decimal number; blanks
// around it (and the newline of an echo) are allowed.
namespace {

[[nodiscard]] int parse_ulong(const void *buffer, size_t length, unsigned long *value, bool *neg)
{
	const char *buf = static_cast<const char *>(buffer);
	size_t start = 0, end = length;
	while (end && (isspace(buf[end - 1]) || !buf[end - 1]))
		end--;
	while (start < end && isspace(buf[start]))
		start++;
	*neg = start < end && buf[start] == '-';
	if (*neg)
		start++;
	char text[24];
	if (start == end || end - start >= sizeof(text))
		return -EINVAL;
	memcpy(text, buf + start, end - start);
	text[end - start] = '\0';
	return kstrtoul(text, 10, value) ? -EINVAL : 0;
}

[[nodiscard]] int parse_int(const void *buffer, size_t length, long min, long max, int *value)
{
	unsigned long v;
	bool neg;
	if (parse_ulong(buffer, length, &v, &neg) || v > (unsigned long)INT_MAX + neg)
		return -EINVAL;
	long signed_v = neg ? -(long)v : (long)v;
	if (signed_v < min || signed_v > max)
		return -EINVAL;
	*value = (int)signed_v;
	return 0;
}

// One read returns the whole value; a read at a later position is at the end.
int show_value(const char *fmt, long value, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (*ppos) {
		*lenp = 0;
		return 0;
	}
	char text[24];
	size_t len = (size_t)scnprintf(text, sizeof(text), fmt, value);
	len = kmin(len, *lenp);
	memcpy(buffer, text, len);
	*lenp = len;
	*ppos += (loff_t)len;
	return 0;
}

} // namespace

extern "C" int overcommit_policy_handler(const struct ctl_table *table, int write, void *buffer,
					 size_t *lenp, loff_t *ppos)
{
	if (!write)
		return show_value("%ld\n", sysctl_overcommit_memory, buffer, lenp, ppos);

	int new_policy;
	if (parse_int(buffer, *lenp, OVERCOMMIT_GUESS, OVERCOMMIT_NEVER, &new_policy))
		return -EINVAL;
	*ppos += (loff_t)*lenp;

	// The strict check reads the counter's approximate total, so before it
	// can run the batch shrinks and every CPU's part is folded in.
	mm_compute_batch(new_policy);
	if (new_policy == OVERCOMMIT_NEVER)
		schedule_on_each_cpu(sync_overcommit_as);
	WRITE_ONCE(sysctl_overcommit_memory, new_policy);
	return 0;
}

extern "C" int overcommit_ratio_handler(const struct ctl_table *table, int write, void *buffer,
					size_t *lenp, loff_t *ppos)
{
	if (!write)
		return show_value("%ld\n", sysctl_overcommit_ratio, buffer, lenp, ppos);
	int ratio;
	if (parse_int(buffer, *lenp, INT_MIN, INT_MAX, &ratio))
		return -EINVAL;
	*ppos += (loff_t)*lenp;
	sysctl_overcommit_ratio = ratio;
	// Only one of the two strict limits is in force at a time.
	sysctl_overcommit_kbytes = 0;
	return 0;
}

extern "C" int overcommit_kbytes_handler(const struct ctl_table *table, int write, void *buffer,
					 size_t *lenp, loff_t *ppos)
{
	if (!write)
		return show_value("%lu\n", (long)sysctl_overcommit_kbytes, buffer, lenp, ppos);
	unsigned long kbytes;
	bool neg;
	if (parse_ulong(buffer, *lenp, &kbytes, &neg) || neg)
		return -EINVAL;
	*ppos += (loff_t)*lenp;
	sysctl_overcommit_kbytes = kbytes;
	sysctl_overcommit_ratio = 0;
	return 0;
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
