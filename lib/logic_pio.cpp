// Logical port I/O ranges. The registry is a list changed under a mutex and
// read under RCU: translations may run from any context that can take the
// RCU read side, and removal waits for a grace period so the caller can free
// the window afterwards.
#define pr_fmt(fmt) "LOGIC PIO: " fmt

#include <kavro/logic_pio.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>

namespace {

LIST_HEAD(io_range_list);
DEFINE_MUTEX(io_range_mutex);

/* Publishing: the entry's links are set before the entry becomes reachable. */
void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	struct list_head *prev = head->prev;

	entry->next = head;
	entry->prev = prev;
	rcu_assign_pointer(prev->next, entry);
	head->prev = entry;
}

/* The entry keeps its forward link, so readers standing on it can move on. */
void list_del_rcu(struct list_head *entry)
{
	WRITE_ONCE(entry->prev->next, entry->next);
	entry->next->prev = entry->prev;
	entry->prev = nullptr;
}

template <typename F> struct logic_pio_hwaddr *find_rcu(F match)
{
	for (struct list_head *p = rcu_dereference(io_range_list.next); p != &io_range_list;
	     p = rcu_dereference(p->next)) {
		auto *range = list_entry(p, struct logic_pio_hwaddr, list);
		if (match(range))
			return range;
	}
	return nullptr;
}

bool in_range(resource_size_t value, resource_size_t start, resource_size_t len)
{
	return value - start < len;
}

} // namespace

extern "C" {

int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	struct logic_pio_hwaddr *range;
	resource_size_t start, end;
	resource_size_t mmio_end = 0;
	resource_size_t iio_sz = MMIO_UPPER_LIMIT;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;

	start = new_range->hw_start;
	end = new_range->hw_start + new_range->size;

	MutexGuard g(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode)
			return -EEXIST;
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			/* The new end is inclusive: touching windows count as overlapping. */
			if (start < range->hw_start + range->size && end >= range->hw_start)
				return -EFAULT;
			mmio_end = range->io_start + range->size;
		} else if (range->flags == LOGIC_PIO_INDIRECT &&
			   new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			/* Too big: settle for 64K if that much is still free. */
			if (mmio_end + SZ_64K - 1 > MMIO_UPPER_LIMIT)
				return -E2BIG;
			new_range->size = SZ_64K;
			pr_warn("Requested IO range too big, new size set to 64K\n");
		}
		new_range->io_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > IO_SPACE_LIMIT)
			return -E2BIG;
		new_range->io_start = iio_sz;
	} else {
		return -EINVAL;
	}

	list_add_tail_rcu(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_unregister_range(struct logic_pio_hwaddr *range)
{
	mutex_lock(&io_range_mutex);
	list_del_rcu(&range->list);
	mutex_unlock(&io_range_mutex);
	synchronize_rcu();
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(const struct fwnode_handle *fwnode)
{
	struct logic_pio_hwaddr *found;

	rcu_read_lock();
	found = find_rcu([fwnode](struct logic_pio_hwaddr *r) { return r->fwnode == fwnode; });
	rcu_read_unlock();
	return found;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	resource_size_t hwaddr = ~(resource_size_t)0;
	struct logic_pio_hwaddr *range;

	rcu_read_lock();
	range = find_rcu([pio](struct logic_pio_hwaddr *r) {
		return in_range(pio, r->io_start, r->size);
	});
	if (range)
		hwaddr = range->hw_start + pio - range->io_start;
	rcu_read_unlock();

	if (!range)
		pr_err("PIO entry token 0x%lx invalid\n", pio);
	return hwaddr;
}

unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, resource_size_t addr,
				     resource_size_t size)
{
	struct logic_pio_hwaddr *range = find_io_range_by_fwnode(fwnode);

	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		pr_err("resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0UL;
	}
	return addr - range->hw_start + range->io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	unsigned long port = ~0UL;
	struct logic_pio_hwaddr *range;

	rcu_read_lock();
	range = find_rcu([addr](struct logic_pio_hwaddr *r) {
		return r->flags == LOGIC_PIO_CPU_MMIO && in_range(addr, r->hw_start, r->size);
	});
	if (range)
		port = addr - range->hw_start + range->io_start;
	rcu_read_unlock();

	if (port == ~0UL)
		pr_err("addr %pa not registered in io_range_list\n", &addr);
	return port;
}

} // extern "C"
