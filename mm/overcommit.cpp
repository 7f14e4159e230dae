// Committed address space: every commitment of pages is charged to
// vm_committed_as and checked against the overcommit policy, whose "vm"
// sysctl handlers live here too.
#include <kavro/ctype.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/mm_types.h>
#include <kavro/percpu_counter.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

extern "C" {
int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;	/* 128 MiB */
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13; /* 8 MiB */

struct percpu_counter vm_committed_as;

}

static constexpr unsigned int KB_TO_PAGES_SHIFT = PAGE_SHIFT - 10;

extern "C" void vm_acct_memory(long pages)
{
	percpu_counter_add_batch(&vm_committed_as, pages, vm_committed_as_batch);
}

extern "C" void vm_unacct_memory(long pages)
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
template <typename T>
int show_value(const char *fmt, T value, void *buffer, size_t *lenp, loff_t *ppos)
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
		return show_value("%d\n", sysctl_overcommit_memory, buffer, lenp, ppos);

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
		return show_value("%d\n", sysctl_overcommit_ratio, buffer, lenp, ppos);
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
		return show_value("%lu\n", sysctl_overcommit_kbytes, buffer, lenp, ppos);
	unsigned long kbytes;
	bool neg;
	if (parse_ulong(buffer, *lenp, &kbytes, &neg) || neg)
		return -EINVAL;
	*ppos += (loff_t)*lenp;
	sysctl_overcommit_kbytes = kbytes;
	sysctl_overcommit_ratio = 0;
	return 0;
}
