// The per-CPU allocator: chunks of identical per-CPU units on slot lists
// by their largest free run, atomic and sleeping allocation, freeing from
// any context, the balance work that keeps a few backed pages in reserve
// and gives surplus back, and the first chunk built at boot.

#define pr_fmt(fmt) "percpu: " fmt

#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/find.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/pfn.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/workqueue.h>
#include <asm/page.h>
#include <asm/vmap.h>

#include "percpu-internal.h"

// Chunks in slots below this that cannot serve a request are moved to
// slot 0: they are too fragmented to be worth scanning again soon.
#define PCPU_SLOT_FAIL_THRESHOLD 3

extern "C" void dump_stack(void);
// The CPU the kernel started on: its copy is the canonical one.
extern "C" int __boot_cpu_id;

extern "C" {

// Layout, fixed once by pcpu_setup_first_chunk.
int pcpu_unit_pages __ro_after_init;
int pcpu_unit_size __ro_after_init;
int pcpu_nr_units __ro_after_init;
int pcpu_atom_size __ro_after_init;
int pcpu_nr_slots __ro_after_init;
int pcpu_free_slot __ro_after_init;
int pcpu_sidelined_slot __ro_after_init;
int pcpu_to_depopulate_slot __ro_after_init;
size_t pcpu_chunk_struct_size __ro_after_init;
unsigned int pcpu_low_unit_cpu __ro_after_init;
unsigned int pcpu_high_unit_cpu __ro_after_init;
void *pcpu_base_addr __ro_after_init;
const int *pcpu_unit_map __ro_after_init;
const unsigned long *pcpu_unit_offsets __ro_after_init;
int pcpu_nr_groups __ro_after_init;
const unsigned long *pcpu_group_offsets __ro_after_init;
const size_t *pcpu_group_sizes __ro_after_init;
struct pcpu_chunk *pcpu_first_chunk __ro_after_init;
struct pcpu_chunk *pcpu_reserved_chunk __ro_after_init;

DEFINE_SPINLOCK(pcpu_lock);
static DEFINE_MUTEX(pcpu_alloc_mutex);

struct list_head *pcpu_chunk_lists __ro_after_init;
int pcpu_nr_empty_pop_pages;
unsigned long pcpu_nr_populated;
bool pcpu_async_enabled;
bool pcpu_areas_ready;
static bool pcpu_atomic_alloc_failed;

const char *const pcpu_fc_names[PCPU_FC_NR] = {"auto", "embed", "page"};
enum pcpu_fc pcpu_chosen_fc __initdata = PCPU_FC_AUTO;
}

// The backing of dynamic chunks needs the page allocator and vmalloc. It
// is referenced weakly so that a program without them (a hosted test that
// only needs the first chunk) links without it; then no chunk is ever
// created beyond the first.
#pragma weak pcpu_create_chunk
#pragma weak pcpu_destroy_chunk
#pragma weak pcpu_populate_chunk
#pragma weak pcpu_depopulate_chunk
#pragma weak pcpu_post_unmap_tlb_flush
#pragma weak pcpu_addr_to_chunk

static struct pcpu_chunk *pcpu_new_chunk(gfp_t gfp)
{
	return pcpu_create_chunk ? pcpu_create_chunk(gfp) : nullptr;
}

static void pcpu_balance_workfn(struct work_struct *work);
static DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

// A per-CPU pointer is used like a static per-CPU variable's address, and
// the static section is linked at __per_cpu_start: an address in unit 0's
// layout maps to a pointer at the same distance from __per_cpu_start.
static inline void *pcpu_addr_to_ptr(unsigned long addr)
{
	return (void *)(addr - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start);
}

static inline unsigned long pcpu_ptr_to_addr(void *ptr)
{
	return (unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
}

static void pcpu_schedule_balance_work(void)
{
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

static void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front)
{
	if (chunk == pcpu_reserved_chunk)
		return;
	if (move_front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

static void pcpu_chunk_move(struct pcpu_chunk *chunk, int slot)
{
	__pcpu_chunk_move(chunk, slot, true);
}

extern "C" void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);

	// Isolated chunks stay where reclaim put them.
	if (chunk->isolated)
		return;
	if (oslot != nslot)
		__pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

static void pcpu_isolate_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

static void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk)
{
	if (chunk->isolated) {
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

static void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr)
{
	chunk->nr_empty_pop_pages += nr;
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_set(chunk->populated, page_start, nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += nr;
	pcpu_update_empty_pages(chunk, nr);
}

static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	bitmap_clear(chunk->populated, page_start, nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= nr;
	pcpu_update_empty_pages(chunk, -nr);
}

static bool pcpu_addr_in_chunk(const struct pcpu_chunk *chunk, unsigned long addr)
{
	if (!chunk)
		return false;
	unsigned long start = (unsigned long)chunk->base_addr + chunk->start_offset;
	unsigned long end =
		(unsigned long)chunk->base_addr + chunk->nr_pages * PAGE_SIZE - chunk->end_offset;
	return addr >= start && addr < end;
}

// The chunk of an address in unit 0's layout.
static struct pcpu_chunk *pcpu_chunk_addr_search(unsigned long addr)
{
	if (pcpu_addr_in_chunk(pcpu_first_chunk, addr))
		return pcpu_first_chunk;
	if (pcpu_addr_in_chunk(pcpu_reserved_chunk, addr))
		return pcpu_reserved_chunk;

	// Dynamic chunks record themselves in the pages that back them; the
	// running CPU's unit is backed wherever the allocation is.
	if (!pcpu_addr_to_chunk)
		return nullptr;
	addr += pcpu_unit_offsets[raw_smp_processor_id()];
	return pcpu_addr_to_chunk((void *)addr);
}

// The architecture builds the per-CPU areas early in boot, before anything
// can allocate. An environment without that boot step (the hosted test
// layer) has the same architecture entry called on first use.
static void pcpu_setup_on_first_use(void)
{
	static DEFINE_SPINLOCK(setup_lock);
	unsigned long flags;

	spin_lock_irqsave(&setup_lock, flags);
	if (!smp_load_acquire(&pcpu_areas_ready))
		setup_per_cpu_areas();
	spin_unlock_irqrestore(&setup_lock, flags);
}

extern "C" void *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	static int warn_limit = 10;
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	struct pcpu_chunk *chunk, *next;
	int slot, off, ret;

	if (unlikely(!smp_load_acquire(&pcpu_areas_ready)))
		pcpu_setup_on_first_use();

	if (unlikely(align < PCPU_MIN_ALLOC_SIZE))
		align = PCPU_MIN_ALLOC_SIZE;
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	int bits = size >> PCPU_MIN_ALLOC_SHIFT;
	size_t bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

	if (unlikely(!size || size > PCPU_MAX_ALLOC_SIZE || align > PAGE_SIZE ||
		     !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size,
		     align);
		return nullptr;
	}

	if (!is_atomic) {
		// A fatal signal gives up rather than wait for a long balance.
		if (gfp & __GFP_NOFAIL) {
			mutex_lock(&pcpu_alloc_mutex);
		} else if (mutex_lock_killable(&pcpu_alloc_mutex)) {
			return nullptr;
		}
	}

	// Dropped around everything that may sleep, retaken after.
	SpinLockIrqSaveGuard g(&pcpu_lock);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;
		off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
		if (off >= 0)
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
		if (off >= 0)
			goto area_found;
		err = "alloc from reserved chunk failed";
		goto fail;
	}

restart:
	for (slot = pcpu_size_to_slot(size); slot <= pcpu_free_slot; slot++) {
		list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
			off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
			if (off < 0) {
				if (slot < PCPU_SLOT_FAIL_THRESHOLD)
					pcpu_chunk_move(chunk, 0);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
			if (off >= 0) {
				pcpu_reintegrate_chunk(chunk);
				goto area_found;
			}
		}
	}

	g.unlock();

	if (is_atomic) {
		err = "atomic alloc failed, no space left";
		goto fail;
	}

	// Only one wholly free chunk is kept around; make it if it is gone.
	if (list_empty(&pcpu_chunk_lists[pcpu_free_slot])) {
		chunk = pcpu_new_chunk(pcpu_gfp);
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		g.lock(&pcpu_lock);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		g.lock(&pcpu_lock);
	}
	goto restart;

area_found:
	g.unlock();

	if (!is_atomic) {
		unsigned int page_start = PFN_DOWN(off);
		unsigned int page_end = PFN_UP(off + size);
		unsigned int rs = find_next_zero_bit(chunk->populated, page_end, page_start);

		while (rs < page_end) {
			unsigned int re = find_next_bit(chunk->populated, page_end, rs);
			WARN_ON(chunk->immutable);
			ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
			g.lock(&pcpu_lock);
			if (ret) {
				pcpu_free_area(chunk, off);
				err = "failed to populate";
				goto fail;
			}
			pcpu_chunk_populated(chunk, rs, re);
			g.unlock();
			rs = find_next_zero_bit(chunk->populated, page_end, re);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	unsigned int cpu;
	pcpu_for_each_possible_cpu(cpu)
		memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + off), 0, size);

	return pcpu_addr_to_ptr((unsigned long)chunk->base_addr + off);

fail:
	if (g.owns_lock())
		g.unlock();
	if (do_warn && warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align,
			is_atomic, err);
		if (!is_atomic)
			dump_stack();
		if (!--warn_limit)
			pr_info("limit reached, disable warning\n");
	}

	if (is_atomic) {
		// The next balance run populates the full reserve.
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	return nullptr;
}

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc_noprof(size, align, false, gfp);
}

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc_noprof(size, align, false, GFP_KERNEL);
}

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc_noprof(size, align, true, GFP_KERNEL);
}

// Destroys every wholly free chunk except the first one on the free slot
// (with empty_only, only those that have no backed pages left).
static void pcpu_balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
	struct pcpu_chunk *chunk, *next;

	list_for_each_entry_safe(chunk, next, free_head, list) {
		WARN_ON(chunk->immutable);
		if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
			continue;
		if (!empty_only || chunk->nr_empty_pop_pages == 0)
			list_move(&chunk->list, &to_free);
	}
	if (list_empty(&to_free))
		return;

	spin_unlock_irq(&pcpu_lock);
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		unsigned int rs = find_next_bit(chunk->populated, chunk->nr_pages, 0);
		while (rs < (unsigned int)chunk->nr_pages) {
			unsigned int re = find_next_zero_bit(chunk->populated, chunk->nr_pages, rs);
			pcpu_depopulate_chunk(chunk, rs, re);
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, rs, re);
			spin_unlock_irq(&pcpu_lock);
			rs = find_next_bit(chunk->populated, chunk->nr_pages, re);
		}
		pcpu_destroy_chunk(chunk);
	}
	spin_lock_irq(&pcpu_lock);
}

// Keeps between the low and high marks of empty backed pages ready for
// atomic allocations, making a new chunk if no existing one has room.
static void pcpu_balance_populated(void)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	struct pcpu_chunk *chunk;
	int slot, nr_to_pop;

	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
				  PCPU_EMPTY_POP_PAGES_HIGH);
	}

retry_pop:
	for (slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot; slot++) {
		int nr_unpop = 0;

		if (!nr_to_pop)
			break;

		list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list) {
			nr_unpop = chunk->nr_pages - chunk->nr_populated;
			if (nr_unpop)
				break;
		}
		if (!nr_unpop)
			continue;

		// The chunk cannot go away: pcpu_alloc_mutex is held.
		spin_unlock_irq(&pcpu_lock);
		unsigned int rs = find_next_zero_bit(chunk->populated, chunk->nr_pages, 0);
		while (rs < (unsigned int)chunk->nr_pages) {
			unsigned int re = find_next_bit(chunk->populated, chunk->nr_pages, rs);
			int nr = kmin((int)(re - rs), nr_to_pop);

			if (!pcpu_populate_chunk(chunk, rs, rs + nr, gfp)) {
				nr_to_pop -= nr;
				spin_lock_irq(&pcpu_lock);
				pcpu_chunk_populated(chunk, rs, rs + nr);
				spin_unlock_irq(&pcpu_lock);
			} else {
				nr_to_pop = 0;
			}
			if (!nr_to_pop)
				break;
			rs = find_next_zero_bit(chunk->populated, chunk->nr_pages, re);
		}
		spin_lock_irq(&pcpu_lock);
	}

	if (nr_to_pop) {
		spin_unlock_irq(&pcpu_lock);
		chunk = pcpu_new_chunk(gfp);
		spin_lock_irq(&pcpu_lock);
		if (chunk) {
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
}

// Gives back the backing of wholly free pages of isolated chunks, from the
// end of each chunk, while the system keeps enough empty backed pages.
static void pcpu_reclaim_populated(void)
{
	struct pcpu_chunk *chunk;

	while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot],
						 struct pcpu_chunk, list))) {
		WARN_ON(chunk->immutable);
		int freed_page_start = chunk->nr_pages;
		int freed_page_end = 0;
		bool reintegrate = false;
		int end = -1;

		for (int i = chunk->nr_pages - 1; i >= 0; i--) {
			if (chunk->nr_empty_pop_pages == 0)
				break;
			// Atomic allocations would start failing.
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}

			struct pcpu_block_md *block = chunk->md_blocks + i;
			if (block->contig_hint == PCPU_BITMAP_BLOCK_BITS &&
			    test_bit(i, chunk->populated)) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				// Page 0 closes the run as well.
				i--;
			}

			if (end == -1)
				continue;

			spin_unlock_irq(&pcpu_lock);
			pcpu_depopulate_chunk(chunk, i + 1, end + 1);
			spin_lock_irq(&pcpu_lock);

			pcpu_chunk_depopulated(chunk, i + 1, end + 1);
			freed_page_start = kmin(freed_page_start, i + 1);
			freed_page_end = kmax(freed_page_end, end + 1);
			end = -1;
		}

		if (freed_page_start < freed_page_end) {
			spin_unlock_irq(&pcpu_lock);
			pcpu_post_unmap_tlb_flush(chunk, freed_page_start, freed_page_end);
			spin_lock_irq(&pcpu_lock);
		}

		if (reintegrate || chunk->free_bytes == pcpu_unit_size)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
	}
}

static void pcpu_balance_workfn(struct work_struct *work)
{
	mutex_lock(&pcpu_alloc_mutex);
	spin_lock_irq(&pcpu_lock);

	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);

	spin_unlock_irq(&pcpu_lock);
	mutex_unlock(&pcpu_alloc_mutex);
}

// Whether a chunk that just had something freed should give pages back.
static bool pcpu_should_reclaim_chunk(struct pcpu_chunk *chunk)
{
	if (chunk == pcpu_first_chunk || chunk == pcpu_reserved_chunk)
		return false;
	if (chunk->isolated && chunk->nr_empty_pop_pages)
		return true;
	return pcpu_nr_empty_pop_pages > (PCPU_EMPTY_POP_PAGES_HIGH + chunk->nr_empty_pop_pages) &&
	       chunk->nr_empty_pop_pages >= chunk->nr_pages / 4;
}

extern "C" void free_percpu(void *ptr)
{
	unsigned long flags;
	bool need_balance = false;

	if (!ptr)
		return;

	unsigned long addr = pcpu_ptr_to_addr(ptr);

	spin_lock_irqsave(&pcpu_lock, flags);

	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	if (WARN_ON_ONCE(!chunk)) {
		spin_unlock_irqrestore(&pcpu_lock, flags);
		return;
	}
	int off = addr - (unsigned long)chunk->base_addr;
	pcpu_free_area(chunk, off);

	if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
		// Keep one wholly free chunk; the balance work frees the rest.
		struct pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list) {
			if (pos != chunk) {
				need_balance = true;
				break;
			}
		}
	} else if (pcpu_should_reclaim_chunk(chunk)) {
		pcpu_isolate_chunk(chunk);
		need_balance = true;
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (need_balance)
		pcpu_schedule_balance_work();
}

extern "C" bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	const size_t static_size = __per_cpu_end - __per_cpu_start;
	void *base = pcpu_addr_to_ptr((unsigned long)pcpu_base_addr);
	unsigned int cpu;

	pcpu_for_each_possible_cpu(cpu) {
		void *start = per_cpu_ptr(base, cpu);
		void *va = (void *)addr;

		if (va >= start && va < (char *)start + static_size) {
			if (can_addr) {
				*can_addr = (unsigned long)((char *)va - (char *)start);
				*can_addr += (unsigned long)per_cpu_ptr(base, __boot_cpu_id);
			}
			return true;
		}
	}
	return false;
}

extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, nullptr);
}

// The first chunk's units are either in the direct map (embedded) or
// mapped page by page into vmalloc space; every other chunk is vmalloc's.
extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	void *base = pcpu_addr_to_ptr((unsigned long)pcpu_base_addr);
	unsigned long first_low = pcpu_chunk_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
	unsigned long first_high =
		pcpu_chunk_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_pages);
	unsigned long a = (unsigned long)addr;
	bool in_first_chunk = false;

	if (a >= first_low && a < first_high) {
		unsigned int cpu;
		pcpu_for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)per_cpu_ptr(base, cpu);
			if (a >= start && a < start + pcpu_unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}

	if (in_first_chunk && !is_vmalloc_addr(addr))
		return __pa(addr);
	return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(a);
}

extern "C" unsigned long pcpu_nr_pages(void)
{
	return pcpu_nr_populated * pcpu_nr_units;
}

// Allocation stays synchronous until the workqueues can run the balance
// work.
extern "C" int __init percpu_enable_async(void)
{
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);

static int __init percpu_alloc_setup(char *str)
{
	if (!str || !*str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);
