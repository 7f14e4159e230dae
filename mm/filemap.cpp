// The page cache: each file's folios by page index in its mapping's
// xarray, the folio lock with its hashed wait queues, lookups, and the
// buffered read and write loops that copy between folios and iterators.
//
// Cached folios hold one reference per page they span. Lookups run under
// RCU and take their reference speculatively; whoever needs a folio to
// stay in the mapping locks it and re-checks folio->mapping.

#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/vmstat.h>
#include <kavro/sched.h>
#include <kavro/wait.h>
#include <kavro/rcupdate.h>
#include <kavro/uio.h>
#include <kavro/splice.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/string.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/dump_stack.h>

#ifndef WQ_FLAG_DONE
#define WQ_FLAG_DONE 0x08
#endif

// ---------------------------------------------------------------------------
// Folio lock and waits on folio flags

namespace {

constexpr unsigned int PAGE_WAIT_TABLE_BITS = 8;
constexpr unsigned int PAGE_WAIT_TABLE_SIZE = 1U << PAGE_WAIT_TABLE_BITS;
wait_queue_head folio_wait_table[PAGE_WAIT_TABLE_SIZE];
bool folio_wait_table_ready;

struct wait_page_key {
	struct folio *folio;
	int bit_nr;
	int page_match;
};

struct wait_page_queue {
	struct folio *folio;
	int bit_nr;
	wait_queue_entry wait;
};

enum behavior { EXCLUSIVE, SHARED, DROP };

wait_queue_head *folio_waitqueue(struct folio *folio)
{
	// Waiters may come before pagecache_init (a folio locked during early
	// boot): the table is set up on first use then.
	if (unlikely(!folio_wait_table_ready))
		pagecache_init();
	u64 h = (u64)(uintptr_t)folio * 0x61c8864680b583ebULL;
	return &folio_wait_table[h >> (64 - PAGE_WAIT_TABLE_BITS)];
}

int wake_page_function(wait_queue_entry *wait, unsigned int mode, int, void *arg)
{
	auto *key = static_cast<wait_page_key *>(arg);
	auto *wpq = container_of(wait, wait_page_queue, wait);
	if (wpq->folio != key->folio)
		return 0;
	key->page_match = 1;
	if (wpq->bit_nr != key->bit_nr)
		return 0;
	unsigned int flags = wait->flags;
	if (flags & WQ_FLAG_EXCLUSIVE) {
		// Somebody took the bit again before us: stop the walk, the
		// waiters stay queued for the next release.
		if (test_bit(key->bit_nr, &key->folio->flags))
			return -1;
		// A waiter that lost the race too often gets the bit handed
		// over by the waker.
		if (flags & WQ_FLAG_CUSTOM) {
			if (test_and_set_bit(key->bit_nr, &key->folio->flags))
				return -1;
			flags |= WQ_FLAG_DONE;
		}
	}
	struct task_struct *task = static_cast<struct task_struct *>(wait->private_);
	list_del_init(&wait->entry);
	__atomic_store_n(&wait->flags, flags | WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
	wake_up_state(task, mode);
	return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

void folio_wake_bit(struct folio *folio, int bit_nr)
{
	wait_queue_head *q = folio_waitqueue(folio);
	wait_page_key key = {folio, bit_nr, 0};
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key(q, TASK_NORMAL, &key);
	// No waiter of this folio is left (or none was found): the next
	// release can skip the wake-up.
	if (!waitqueue_active(q) || !key.page_match)
		folio_clear_waiters(folio);
	spin_unlock_irqrestore(&q->lock, flags);
}

// Under the queue lock: the bit is clear (shared) or taken for us
// (exclusive), so the waiter need not queue.
bool folio_trylock_flag(struct folio *folio, int bit_nr, wait_queue_entry *wait)
{
	if (wait->flags & WQ_FLAG_EXCLUSIVE) {
		if (test_and_set_bit(bit_nr, &folio->flags))
			return false;
	} else if (test_bit(bit_nr, &folio->flags)) {
		return false;
	}
	wait->flags |= WQ_FLAG_WOKEN | WQ_FLAG_DONE;
	return true;
}

int folio_wait_bit_common(struct folio *folio, int bit_nr, unsigned int state, behavior how)
{
	unsigned long irqflags;
	wait_queue_head *q = folio_waitqueue(folio);
	int unfairness = sysctl_page_lock_unfairness;
	wait_page_queue wait_page;
	wait_queue_entry *wait = &wait_page.wait;
	wait->flags = how == EXCLUSIVE ? WQ_FLAG_EXCLUSIVE : 0;
	wait->private_ = current;
	wait->func = wake_page_function;
	INIT_LIST_HEAD(&wait->entry);
	wait_page.folio = folio;
	wait_page.bit_nr = bit_nr;

repeat:
	if (how == EXCLUSIVE && --unfairness < 0)
		wait->flags |= WQ_FLAG_CUSTOM;
	spin_lock_irqsave(&q->lock, irqflags);
	folio_set_waiters(folio);
	if (!folio_trylock_flag(folio, bit_nr, wait))
		__add_wait_queue_entry_tail(q, wait);
	spin_unlock_irqrestore(&q->lock, irqflags);

	// The caller's reference is no longer needed once we are queued: a
	// folio being freed meanwhile only means a spurious wake-up.
	if (how == DROP)
		folio_put(folio);

	unsigned int flags;
	for (;;) {
		set_current_state(state);
		flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
		if (!(flags & WQ_FLAG_WOKEN)) {
			if (signal_pending_state(state, current))
				break;
			schedule();
			continue;
		}
		if (how != EXCLUSIVE)
			break;
		if (flags & WQ_FLAG_DONE)
			break;
		// Woken, but the bit is ours only if we take it ourselves.
		if (unlikely(test_and_set_bit(bit_nr, &folio->flags))) {
			__set_current_state(TASK_RUNNING);
			wait->flags &= ~WQ_FLAG_WOKEN;
			goto repeat;
		}
		wait->flags |= WQ_FLAG_DONE;
		break;
	}
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->entry)) {
		spin_lock_irqsave(&q->lock, irqflags);
		list_del_init(&wait->entry);
		spin_unlock_irqrestore(&q->lock, irqflags);
	}
	if (how == EXCLUSIVE)
		return (wait->flags & WQ_FLAG_DONE) ? 0 : -EINTR;
	return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

} // namespace

int sysctl_page_lock_unfairness = 5;

extern "C" void pagecache_init(void)
{
	if (folio_wait_table_ready)
		return;
	for (auto &q : folio_wait_table)
		__init_waitqueue_head(&q, "&folio_wait_table[i]", nullptr);
	folio_wait_table_ready = true;
}

extern "C" void __folio_lock(struct folio *folio)
{
	folio_wait_bit_common(folio, PG_locked, TASK_UNINTERRUPTIBLE, EXCLUSIVE);
}

extern "C" int __folio_lock_killable(struct folio *folio)
{
	return folio_wait_bit_common(folio, PG_locked, TASK_KILLABLE, EXCLUSIVE);
}

extern "C" void folio_wait_bit(struct folio *folio, int bit_nr)
{
	folio_wait_bit_common(folio, bit_nr, TASK_UNINTERRUPTIBLE, SHARED);
}

extern "C" int folio_wait_bit_killable(struct folio *folio, int bit_nr)
{
	return folio_wait_bit_common(folio, bit_nr, TASK_KILLABLE, SHARED);
}

static int folio_put_wait_locked(struct folio *folio, unsigned int state)
{
	return folio_wait_bit_common(folio, PG_locked, state, DROP);
}

extern "C" void folio_wait_private_2(struct folio *folio)
{
	while (folio_test_private_2(folio))
		folio_wait_bit(folio, PG_private_2);
}

extern "C" int folio_wait_private_2_killable(struct folio *folio)
{
	while (folio_test_private_2(folio)) {
		int ret = folio_wait_bit_killable(folio, PG_private_2);
		if (ret < 0)
			return ret;
	}
	return 0;
}

extern "C" void folio_wait_writeback(struct folio *folio)
{
	while (folio_test_writeback(folio))
		folio_wait_bit(folio, PG_writeback);
}

extern "C" void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	if (mapping && test_bit(AS_STABLE_WRITES, &mapping->flags))
		folio_wait_writeback(folio);
}

extern "C" void folio_unlock(struct folio *folio)
{
	unsigned long old = __atomic_fetch_and(&folio->flags, ~(1UL << PG_locked), __ATOMIC_SEQ_CST);
	if (old & (1UL << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

extern "C" void folio_end_read(struct folio *folio, bool success)
{
	// One instruction unlocks and marks up to date, so nobody sees the
	// folio unlocked but not yet valid after a good read.
	unsigned long mask = (1UL << PG_locked) | (success ? 1UL << PG_uptodate : 0);
	unsigned long old = __atomic_fetch_xor(&folio->flags, mask, __ATOMIC_SEQ_CST);
	if (old & (1UL << PG_waiters))
		folio_wake_bit(folio, PG_locked);
}

extern "C" void folio_mark_accessed(struct folio *folio)
{
	// Without LRU lists there is no activation to do: the referenced
	// flag is what a second access would act upon.
	if (!folio_test_referenced(folio))
		folio_set_referenced(folio);
	if (folio_test_idle(folio))
		folio_clear_idle(folio);
}

extern "C" bool noop_dirty_folio(struct address_space *, struct folio *folio)
{
	if (!folio_test_dirty(folio)) {
		folio_set_dirty(folio);
		return true;
	}
	return false;
}

extern "C" bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	if (mapping && mapping->a_ops && mapping->a_ops->dirty_folio)
		return mapping->a_ops->dirty_folio(mapping, folio);
	return noop_dirty_folio(mapping, folio);
}

// ---------------------------------------------------------------------------
// Index entries, insertion and removal

static void folio_put_refs(struct folio *folio, int refs)
{
	// All but the last reference drop without freeing.
	while (refs-- > 1)
		atomic_dec(&folio->_refcount);
	folio_put(folio);
}

static void filemap_stat_mod(struct folio *folio, enum node_stat_item item, long nr)
{
	mod_node_page_state(page_pgdat(&folio->page), item, nr);
}

extern "C" int __filemap_add_folio(struct address_space *mapping, struct folio *folio,
				   unsigned long index, gfp_t gfp, void **shadowp)
{
	unsigned long irqflags;
	unsigned int order = folio_order(folio);
	long nr = folio_nr_pages(folio);
	unsigned long first = order >= BITS_PER_LONG ? 0 : index & ~((1UL << order) - 1);
	XA_STATE(xas, &mapping->i_pages, first);
	xas_set_order(&xas, first, order);
	gfp &= 0xbece0; // the reclaim-related flags, for node allocations

	folio_ref_add(folio, (int)nr);
	folio->mapping = mapping;
	folio->index = xas.xa_index;

	void *alloced_shadow = nullptr;
	int alloced_order = 0;
	for (;;) {
		int split_order = 0;
		void *old = nullptr;
		xas_lock_irqsave(&xas, irqflags);
		void *entry;
		xas_for_each_conflict(&xas, entry) {
			old = entry;
			if (!xa_is_value(entry)) {
				xas_set_err(&xas, -EEXIST);
				goto unlock;
			}
			if (!split_order)
				split_order = xas_get_order(&xas);
		}
		// A split prepared for another entry is of no use now.
		if (alloced_order && (old != alloced_shadow || split_order != alloced_order)) {
			xas_destroy(&xas);
			alloced_order = 0;
		}
		if (old) {
			if ((unsigned int)split_order > order) {
				BUG_ON(shmem_mapping(mapping));
				if (alloced_order) {
					xas_split(&xas, old, split_order);
					xas_reset(&xas);
				} else {
					xas_unlock_irqrestore(&xas, irqflags);
					xas_split_alloc(&xas, old, split_order, gfp);
					if (xas_error(&xas))
						goto error;
					alloced_shadow = old;
					alloced_order = split_order;
					xas_reset(&xas);
					continue;
				}
			}
			if (shadowp)
				*shadowp = old;
		}
		xas_store(&xas, folio);
		if (xas_error(&xas))
			goto unlock;
		mapping->nrpages += nr;
		filemap_stat_mod(folio, NR_FILE_PAGES, nr);
		if (order > 8)
			filemap_stat_mod(folio, NR_FILE_THPS, nr);
unlock:
		xas_unlock_irqrestore(&xas, irqflags);
		if (!xas_nomem(&xas, gfp))
			break;
	}
	if (xas_error(&xas))
		goto error;
	return 0;
error:
	folio->mapping = nullptr;
	// The caller keeps its own reference; only the cache's go.
	for (long i = 0; i < nr; i++)
		atomic_dec(&folio->_refcount);
	return xas_error(&xas);
}

extern "C" int filemap_add_folio(struct address_space *mapping, struct folio *folio,
				 unsigned long index, gfp_t gfp)
{
	void *shadow = nullptr;
	__folio_set_locked(folio);
	int ret = __filemap_add_folio(mapping, folio, index, gfp, &shadow);
	if (unlikely(ret)) {
		__folio_clear_locked(folio);
		return ret;
	}
	WARN_ON_ONCE(folio_test_active(folio));
	return 0;
}

extern "C" struct folio *filemap_alloc_folio_noprof(gfp_t gfp, unsigned int order)
{
	return folio_alloc_noprof(gfp, order);
}

static void filemap_unaccount_folio(struct address_space *mapping, struct folio *folio)
{
	long nr = folio_nr_pages(folio);
	if (unlikely(atomic_read(&folio->_mapcount) >= 0)) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm,
			 folio_pfn(folio));
		dump_stack();
	}
	filemap_stat_mod(folio, NR_FILE_PAGES, -nr);
	if (folio_test_swapbacked(folio)) {
		filemap_stat_mod(folio, NR_SHMEM, -nr);
		if (folio_order(folio) > 8)
			filemap_stat_mod(folio, NR_SHMEM_THPS, -nr);
	} else if (folio_order(folio) > 8) {
		filemap_stat_mod(folio, NR_FILE_THPS, -nr);
		WARN_ON_ONCE(mapping_max_folio_order(mapping) == 0);
	}
}

static void page_cache_delete(struct address_space *mapping, struct folio *folio, void *shadow)
{
	XA_STATE(xas, &mapping->i_pages, folio->index);
	xas_set_order(&xas, folio->index, folio_order(folio));
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	folio->mapping = nullptr;
	mapping->nrpages -= folio_nr_pages(folio);
}

extern "C" void __filemap_remove_folio(struct folio *folio, void *shadow)
{
	struct address_space *mapping = folio_mapping(folio);
	filemap_unaccount_folio(mapping, folio);
	page_cache_delete(mapping, folio, shadow);
}

extern "C" void filemap_free_folio(struct address_space *mapping, struct folio *folio)
{
	if (mapping->a_ops && mapping->a_ops->free_folio)
		mapping->a_ops->free_folio(folio);
	folio_put_refs(folio, (int)folio_nr_pages(folio));
}

extern "C" void filemap_remove_folio(struct folio *folio)
{
	unsigned long irqflags;
	struct address_space *mapping = folio_mapping(folio);
	BUG_ON(!folio_test_locked(folio));
	spin_lock(&mapping->host->i_lock);
	xa_lock_irqsave(&mapping->i_pages, irqflags);
	__filemap_remove_folio(folio, nullptr);
	xa_unlock_irqrestore(&mapping->i_pages, irqflags);
	spin_unlock(&mapping->host->i_lock);
	filemap_free_folio(mapping, folio);
}

extern "C" void delete_from_page_cache_batch(struct address_space *mapping,
					     struct folio_batch *fbatch)
{
	unsigned long irqflags;
	if (!folio_batch_count(fbatch))
		return;
	spin_lock(&mapping->host->i_lock);
	xa_lock_irqsave(&mapping->i_pages, irqflags);
	for (unsigned i = 0; i < folio_batch_count(fbatch); i++)
		filemap_unaccount_folio(mapping, fbatch->folios[i]);

	// One forward walk deletes the batch; folios inserted meanwhile into
	// the range are not ours and stay.
	XA_STATE(xas, &mapping->i_pages, fbatch->folios[0]->index);
	long total = 0;
	unsigned i = 0;
	void *entry;
	xas_for_each(&xas, entry, ULONG_MAX) {
		if (i >= folio_batch_count(fbatch))
			break;
		if (xa_is_value(entry))
			continue;
		struct folio *folio = static_cast<struct folio *>(entry);
		if (folio != fbatch->folios[i])
			continue;
		WARN_ON_ONCE(!folio_test_locked(folio));
		folio->mapping = nullptr;
		i++;
		xas_store(&xas, nullptr);
		total += folio_nr_pages(folio);
	}
	mapping->nrpages -= total;
	xa_unlock_irqrestore(&mapping->i_pages, irqflags);
	spin_unlock(&mapping->host->i_lock);
	for (unsigned j = 0; j < folio_batch_count(fbatch); j++)
		filemap_free_folio(mapping, fbatch->folios[j]);
}

extern "C" void replace_page_cache_folio(struct folio *old_folio, struct folio *new_folio)
{
	unsigned long irqflags;
	struct address_space *mapping = folio_mapping(old_folio);
	unsigned long offset = old_folio->index;
	XA_STATE(xas, &mapping->i_pages, offset);
	folio_get(new_folio);
	new_folio->mapping = mapping;
	new_folio->index = offset;
	xas_lock_irqsave(&xas, irqflags);
	xas_store(&xas, new_folio);
	old_folio->mapping = nullptr;
	filemap_stat_mod(old_folio, NR_FILE_PAGES, -1);
	filemap_stat_mod(new_folio, NR_FILE_PAGES, 1);
	if (folio_test_swapbacked(old_folio))
		filemap_stat_mod(old_folio, NR_SHMEM, -1);
	if (folio_test_swapbacked(new_folio))
		filemap_stat_mod(new_folio, NR_SHMEM, 1);
	xas_unlock_irqrestore(&xas, irqflags);
	if (mapping->a_ops && mapping->a_ops->free_folio)
		mapping->a_ops->free_folio(old_folio);
	folio_put(old_folio);
}

extern "C" bool filemap_release_folio(struct folio *folio, gfp_t gfp)
{
	BUG_ON(!folio_test_locked(folio));
	struct address_space *mapping = folio_mapping(folio);
	if (!folio_test_private(folio) && !folio_test_private_2(folio) &&
	    (!mapping || !test_bit(AS_RELEASE_ALWAYS, &mapping->flags)))
		return true;
	if (folio_test_writeback(folio))
		return false;
	if (mapping && mapping->a_ops && mapping->a_ops->release_folio)
		return mapping->a_ops->release_folio(folio, gfp);
	// No buffer heads exist: private data without a release hook stays.
	return false;
}

extern "C" void folio_batch_release(struct folio_batch *fbatch)
{
	for (unsigned i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];
		if (!xa_is_value(folio))
			folio_put(folio);
	}
	fbatch->percpu_pvec_drained = true;
	folio_batch_reinit(fbatch);
}

// ---------------------------------------------------------------------------
// Lookups

// The entry at the cursor with a speculative reference, or a value entry.
static void *find_get_entry(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	void *entry;
retry:
	if (mark == XA_PRESENT)
		entry = xas_find(xas, max);
	else
		entry = xas_find_marked(xas, max, mark);
	if (xas_retry(xas, entry))
		goto retry;
	if (!entry || xa_is_value(entry))
		return entry;
	{
		struct folio *folio = static_cast<struct folio *>(entry);
		if (!folio_try_get(folio))
			goto reset;
		if (unlikely(folio != xas_reload(xas))) {
			folio_put(folio);
			goto reset;
		}
		return folio;
	}
reset:
	xas_reset(xas);
	goto retry;
}

extern "C" void *filemap_get_entry(struct address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->i_pages, index);
	struct folio *folio;
	rcu_read_lock();
repeat:
	xas_reset(&xas);
	folio = static_cast<struct folio *>(xas_load(&xas));
	if (xas_retry(&xas, folio))
		goto repeat;
	if (!folio || xa_is_value(folio))
		goto out;
	if (!folio_try_get(folio))
		goto repeat;
	if (unlikely(folio != xas_reload(&xas))) {
		folio_put(folio);
		goto repeat;
	}
out:
	rcu_read_unlock();
	return folio;
}

extern "C" struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index,
					     fgf_t fgp_flags, gfp_t gfp)
{
	struct folio *folio;
repeat:
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(folio))
		folio = nullptr;
	if (!folio)
		goto no_page;
	if (fgp_flags & FGF_LOCK) {
		if (fgp_flags & FGF_NOWAIT) {
			if (!folio_trylock(folio)) {
				folio_put(folio);
				return static_cast<struct folio *>(ERR_PTR(-EAGAIN));
			}
		} else {
			folio_lock(folio);
		}
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
	}
	if (fgp_flags & FGF_ACCESSED)
		folio_mark_accessed(folio);
	else if ((fgp_flags & FGF_WRITE) && folio_test_idle(folio))
		folio_clear_idle(folio);
	if (fgp_flags & FGF_STABLE)
		folio_wait_stable(folio);
	return folio;

no_page:
	if (!(fgp_flags & FGF_CREATE))
		return static_cast<struct folio *>(ERR_PTR(-ENOENT));
	{
		unsigned int min_order = mapping_min_folio_order(mapping);
		unsigned int order = fgp_flags >> 26;
		if (order < min_order)
			order = min_order;
		index &= ~((1UL << min_order) - 1);
		if (fgp_flags & FGF_NOFS)
			gfp &= ~__GFP_FS;
		if (fgp_flags & FGF_NOWAIT) {
			gfp &= ~(__GFP_IO | __GFP_FS | __GFP_DIRECT_RECLAIM);
			gfp |= __GFP_KSWAPD_RECLAIM | __GFP_NOWARN;
		}
		if (WARN_ON_ONCE(!(fgp_flags & (FGF_LOCK | FGF_FOR_MMAP))))
			fgp_flags |= FGF_LOCK;
		if (order > mapping_max_folio_order(mapping))
			order = mapping_max_folio_order(mapping);
		if (order < min_order)
			order = min_order;
		if (index & ((1UL << order) - 1))
			order = __builtin_ctzl(index);
		int err = -ENOMEM;
		for (;;) {
			gfp_t alloc_gfp = gfp;
			if (order > min_order)
				alloc_gfp |= __GFP_NORETRY | __GFP_NOWARN;
			folio = filemap_alloc_folio_noprof(alloc_gfp, order);
			if (folio) {
				if (fgp_flags & FGF_ACCESSED)
					__folio_set_referenced(folio);
				err = filemap_add_folio(mapping, folio, index & ~((1UL << order) - 1), gfp);
				if (!err)
					break;
				folio_put(folio);
				folio = nullptr;
			}
			if (order <= min_order)
				break;
			order--;
		}
		if (err == -EEXIST)
			goto repeat;
		if (err) {
			if (err == -ENOMEM && (fgp_flags & FGF_NOWAIT))
				err = -EAGAIN;
			return static_cast<struct folio *>(ERR_PTR(err));
		}
		if (fgp_flags & FGF_FOR_MMAP)
			folio_unlock(folio);
	}
	return folio;
}

extern "C" unsigned find_get_entries(struct address_space *mapping, unsigned long *start,
				     unsigned long end, struct folio_batch *fbatch,
				     unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		indices[fbatch->nr] = xas.xa_index;
		if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
			break;
	}
	if (folio_batch_count(fbatch)) {
		unsigned idx = folio_batch_count(fbatch) - 1;
		void *last = fbatch->folios[idx];
		unsigned long nr = xa_is_value(last) ? 1UL << xa_get_order(&mapping->i_pages, indices[idx])
						     : folio_nr_pages(static_cast<struct folio *>(last));
		*start = (indices[idx] & ~(nr - 1)) + nr;
	}
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

extern "C" unsigned find_lock_entries(struct address_space *mapping, unsigned long *start,
				      unsigned long end, struct folio_batch *fbatch,
				      unsigned long *indices)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
		unsigned long base = xas.xa_index;
		unsigned long nr = 1;
		if (!xa_is_value(entry)) {
			struct folio *folio = static_cast<struct folio *>(entry);
			base = folio->index;
			nr = folio_nr_pages(folio);
			// Only folios wholly inside the range are taken.
			if (base < *start || base + nr - 1 > end)
				goto put;
			if (!folio_trylock(folio))
				goto put;
			if (folio->mapping != mapping || folio_test_writeback(folio))
				goto unlock;
		} else {
			nr = 1UL << xas_get_order(&xas);
			base = xas.xa_index & ~(nr - 1);
			if (base < *start)
				continue;
			if (base + nr - 1 > end)
				break;
		}
		indices[fbatch->nr] = xas.xa_index;
		if (!folio_batch_add(fbatch, static_cast<struct folio *>(entry)))
			break;
		continue;
unlock:
		folio_unlock(static_cast<struct folio *>(entry));
put:
		folio_put(static_cast<struct folio *>(entry));
	}
	rcu_read_unlock();
	if (folio_batch_count(fbatch)) {
		unsigned idx = folio_batch_count(fbatch) - 1;
		void *last = fbatch->folios[idx];
		unsigned long nr = xa_is_value(last) ? 1UL << xa_get_order(&mapping->i_pages, indices[idx])
						     : folio_nr_pages(static_cast<struct folio *>(last));
		*start = (indices[idx] & ~(nr - 1)) + nr;
	}
	return folio_batch_count(fbatch);
}

extern "C" unsigned filemap_get_folios_tag(struct address_space *mapping, unsigned long *start,
					   unsigned long end, xa_mark_t tag,
					   struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	void *entry;
	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, tag)) != nullptr) {
		// A shadow can sit under a tag while reclaim evicts a folio.
		if (xa_is_value(entry))
			continue;
		struct folio *folio = static_cast<struct folio *>(entry);
		if (!folio_batch_add(fbatch, folio)) {
			unsigned long nr = folio_nr_pages(folio);
			*start = folio->index + nr;
			rcu_read_unlock();
			return folio_batch_count(fbatch);
		}
	}
	// The whole range was searched.
	if (end == ULONG_MAX)
		*start = ULONG_MAX;
	else
		*start = end + 1;
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

extern "C" unsigned filemap_get_folios(struct address_space *mapping, unsigned long *start,
				       unsigned long end, struct folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, XA_PRESENT, fbatch);
}

extern "C" unsigned filemap_get_folios_contig(struct address_space *mapping, unsigned long *start,
					      unsigned long end, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, *start);
	struct folio *folio;
	rcu_read_lock();
	for (folio = static_cast<struct folio *>(xas_load(&xas)); folio;
	     folio = static_cast<struct folio *>(xas_next(&xas))) {
		if (xas_retry(&xas, folio))
			continue;
		if (xa_is_value(folio) || xa_is_sibling(folio) || xas.xa_index > end)
			break;
		if (!folio_try_get(folio))
			goto retry;
		if (unlikely(folio != xas_reload(&xas)))
			goto put;
		if (!folio_batch_add(fbatch, folio)) {
			*start = folio_next_index(folio);
			goto out;
		}
		xas_advance(&xas, folio_next_index(folio) - 1);
		continue;
put:
		folio_put(folio);
retry:
		xas_reset(&xas);
	}
	if (folio_batch_count(fbatch))
		*start = folio_next_index(fbatch->folios[folio_batch_count(fbatch) - 1]);
out:
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

extern "C" unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index,
					      unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);
	unsigned long nr = max_scan;
	while (nr--) {
		void *entry = xas_next(&xas);
		if (!entry || xa_is_value(entry))
			return xas.xa_index;
		if (xas.xa_index == 0)
			return 0;
	}
	return index + max_scan;
}

extern "C" unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index,
					      unsigned long max_scan)
{
	XA_STATE(xas, &mapping->i_pages, index);
	if (!max_scan)
		return index;
	while (max_scan--) {
		void *entry = xas_prev(&xas);
		if (!entry || xa_is_value(entry))
			break;
		if (xas.xa_index == ULONG_MAX)
			break;
	}
	return xas.xa_index;
}

extern "C" bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte,
				       loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->i_pages, (unsigned long)(start_byte >> PAGE_SHIFT));
	unsigned long max = end_byte >> PAGE_SHIFT;
	void *entry;
	rcu_read_lock();
	for (;;) {
		entry = xas_find(&xas, max);
		if (xas_retry(&xas, entry))
			continue;
		if (xa_is_value(entry))
			continue;
		break;
	}
	rcu_read_unlock();
	return entry != nullptr;
}

// ---------------------------------------------------------------------------
// Buffered reads

static int filemap_read_folio(struct file *file, int (*filler)(struct file *, struct folio *),
			      struct folio *folio)
{
	int error = filler(file, folio);
	if (error)
		return error;
	error = folio_wait_bit_killable(folio, PG_locked);
	if (error)
		return error;
	if (folio_test_uptodate(folio))
		return 0;
	if (file)
		file->f_ra.ra_pages /= 4;
	return -EIO;
}

static bool filemap_range_uptodate(struct folio *folio)
{
	// No mapping here tracks partly valid folios.
	return folio_test_uptodate(folio);
}

static int filemap_update_page(struct kiocb *iocb, struct address_space *mapping,
			       struct folio *folio)
{
	int error;
	if (iocb->ki_flags & KIOCB_NOWAIT) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		filemap_invalidate_lock_shared(mapping);
	}
	if (!folio_trylock(folio)) {
		error = -EAGAIN;
		if (iocb->ki_flags & (KIOCB_NOWAIT | KIOCB_NOIO | KIOCB_WAITQ))
			goto unlock_mapping;
		filemap_invalidate_unlock_shared(mapping);
		// Wait for whoever fills it, then look it up again.
		folio_put_wait_locked(folio, TASK_KILLABLE);
		return AOP_TRUNCATED_PAGE;
	}
	error = AOP_TRUNCATED_PAGE;
	if (!folio->mapping)
		goto unlock;
	error = 0;
	if (filemap_range_uptodate(folio))
		goto unlock;
	error = -EAGAIN;
	if (iocb->ki_flags & (KIOCB_NOIO | KIOCB_NOWAIT | KIOCB_WAITQ))
		goto unlock;
	error = filemap_read_folio(iocb->ki_filp, mapping->a_ops->read_folio, folio);
	goto unlock_mapping;
unlock:
	folio_unlock(folio);
unlock_mapping:
	filemap_invalidate_unlock_shared(mapping);
	if (error == AOP_TRUNCATED_PAGE)
		folio_put(folio);
	return error;
}

static int filemap_create_folio(struct kiocb *iocb, struct folio_batch *fbatch)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	unsigned int min_order = mapping_min_folio_order(mapping);
	struct folio *folio = filemap_alloc_folio_noprof(mapping_gfp_mask(mapping), min_order);
	if (!folio)
		return -ENOMEM;
	unsigned long index = (iocb->ki_pos >> PAGE_SHIFT) & ~((1UL << min_order) - 1);
	filemap_invalidate_lock_shared(mapping);
	int error = filemap_add_folio(mapping, folio, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
	if (error == -EEXIST)
		error = AOP_TRUNCATED_PAGE;
	if (error)
		goto error;
	error = filemap_read_folio(file, mapping->a_ops->read_folio, folio);
	if (error)
		goto error;
	filemap_invalidate_unlock_shared(mapping);
	folio_batch_add(fbatch, folio);
	return 0;
error:
	filemap_invalidate_unlock_shared(mapping);
	folio_put(folio);
	return error;
}

static void filemap_get_read_batch(struct address_space *mapping, unsigned long index,
				   unsigned long max, struct folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->i_pages, index);
	struct folio *folio;
	rcu_read_lock();
	for (folio = static_cast<struct folio *>(xas_load(&xas)); folio;
	     folio = static_cast<struct folio *>(xas_next(&xas))) {
		if (xas_retry(&xas, folio))
			continue;
		if (xas.xa_index > max || xa_is_value(folio) || xa_is_sibling(folio))
			break;
		if (!folio_try_get(folio))
			goto retry;
		if (unlikely(folio != xas_reload(&xas)))
			goto put_folio;
		if (!folio_batch_add(fbatch, folio))
			break;
		if (!folio_test_uptodate(folio) || folio_test_readahead(folio))
			break;
		xas_advance(&xas, folio_next_index(folio) - 1);
		continue;
put_folio:
		folio_put(folio);
retry:
		xas_reset(&xas);
	}
	rcu_read_unlock();
}

static int filemap_get_pages(struct kiocb *iocb, size_t count, struct folio_batch *fbatch)
{
	struct file *filp = iocb->ki_filp;
	struct address_space *mapping = filp->f_mapping;
	unsigned long index = iocb->ki_pos >> PAGE_SHIFT;
	unsigned long last_index = (iocb->ki_pos + count + PAGE_SIZE - 1) >> PAGE_SHIFT;
	int err;
retry:
	if (fatal_signal_pending(current))
		return -EINTR;
	filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & KIOCB_NOIO)
			return -EAGAIN;
		if (mapping->a_ops->read_folio || mapping->a_ops->readahead) {
			page_cache_sync_readahead(mapping, &filp->f_ra, filp, index,
						  last_index - index);
			filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
		}
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->ki_flags & (KIOCB_NOWAIT | KIOCB_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(iocb, fbatch);
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}
	{
		struct folio *folio = fbatch->folios[folio_batch_count(fbatch) - 1];
		err = 0;
		if (folio_test_readahead(folio)) {
			if (iocb->ki_flags & KIOCB_NOIO) {
				err = -EAGAIN;
				goto err;
			}
			// The window's marker: read the next one ahead now.
			page_cache_async_readahead(mapping, &filp->f_ra, filp, folio,
						   last_index - folio->index);
		}
		if (!folio_test_uptodate(folio)) {
			if ((iocb->ki_flags & KIOCB_WAITQ) && folio_batch_count(fbatch) > 1)
				iocb->ki_flags |= KIOCB_NOWAIT;
			err = filemap_update_page(iocb, mapping, folio);
			if (err)
				goto err;
		}
		return 0;
err:
		if (err < 0)
			folio_put(folio);
		if (likely(--fbatch->nr))
			return 0;
		if (err == AOP_TRUNCATED_PAGE)
			goto retry;
		return err;
	}
}

extern "C" ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already_read)
{
	struct file *filp = iocb->ki_filp;
	struct file_ra_state *ra = &filp->f_ra;
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct folio_batch fbatch;
	int error = 0;
	loff_t s_maxbytes = inode->i_sb->s_maxbytes;

	if (unlikely(iocb->ki_pos < 0))
		return -EINVAL;
	if (unlikely(iocb->ki_pos >= s_maxbytes))
		return 0;
	if (unlikely(!iov_iter_count(iter)))
		return 0;
	iov_iter_truncate(iter, s_maxbytes - iocb->ki_pos);
	folio_batch_init(&fbatch);
	loff_t last_pos = ra->prev_pos;

	do {
		if ((iocb->ki_flags & KIOCB_WAITQ) && already_read)
			iocb->ki_flags |= KIOCB_NOWAIT;
		if (unlikely(iocb->ki_pos >= i_size_read(inode)))
			break;
		error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch);
		if (error < 0)
			break;
		// Sizes read after the folios are valid: a truncation racing with
		// us never exposes data past the new end.
		loff_t isize = i_size_read(inode);
		if (unlikely(iocb->ki_pos >= isize))
			goto put_folios;
		{
			loff_t end_offset = iocb->ki_pos + (loff_t)iov_iter_count(iter);
			if (end_offset > isize)
				end_offset = isize;
			struct folio *first = fbatch.folios[0];
			if (last_pos < 0 || !folio_contains(first, (unsigned long)((last_pos - 1) >> PAGE_SHIFT)) ||
			    !folio_contains(first, iocb->ki_pos >> PAGE_SHIFT))
				folio_mark_accessed(first);
			for (unsigned i = 1; i < folio_batch_count(&fbatch); i++)
				folio_mark_accessed(fbatch.folios[i]);
			for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
				struct folio *folio = fbatch.folios[i];
				size_t fsize = folio_size(folio);
				size_t offset = iocb->ki_pos & (fsize - 1);
				if (folio_pos(folio) >= end_offset)
					break;
				size_t bytes = fsize - offset;
				if ((loff_t)bytes > end_offset - iocb->ki_pos)
					bytes = end_offset - iocb->ki_pos;
				size_t copied = copy_to_iter((char *)folio_address(folio) + offset, bytes, iter);
				already_read += copied;
				iocb->ki_pos += copied;
				last_pos = iocb->ki_pos;
				if (copied < bytes) {
					error = -EFAULT;
					break;
				}
			}
		}
put_folios:
		for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
			folio_put(fbatch.folios[i]);
		folio_batch_init(&fbatch);
	} while (iov_iter_count(iter) && iocb->ki_pos < i_size_read(inode) && !error);

	if (!(filp->f_flags & O_NOATIME))
		touch_atime(&filp->f_path);
	ra->prev_pos = last_pos;
	return already_read ? already_read : error;
}

// Lends the pages of a folio holding fpos to the pipe, one buffer per
// page, each with a folio reference.
extern "C" size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio,
					 loff_t fpos, size_t size)
{
	size_t in_folio = (size_t)fpos & (folio_size(folio) - 1);
	struct page *page = folio_page(folio, in_folio / PAGE_SIZE);
	size_t offset = in_folio % PAGE_SIZE;
	size_t spliced = 0;
	if (size > folio_size(folio) - in_folio)
		size = folio_size(folio) - in_folio;
	while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t part = PAGE_SIZE - offset;
		if (part > size - spliced)
			part = size - spliced;
		*buf = (struct pipe_buffer){.page = page, .offset = (unsigned int)offset,
					    .len = (unsigned int)part, .ops = &page_cache_pipe_buf_ops,
					    .flags = 0, .private_ = 0};
		folio_get(folio);
		pipe->head++;
		page++;
		spliced += part;
		offset = 0;
	}
	return spliced;
}

extern "C" ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				       size_t len, unsigned int)
{
	struct inode *inode = in->f_mapping->host;
	if (unlikely(*ppos >= inode->i_sb->s_maxbytes))
		return 0;
	struct kiocb iocb = {.ki_filp = in, .ki_pos = *ppos, .ki_flags = 0};
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	size_t room = (size_t)pipe_free_slots(pipe) * PAGE_SIZE;
	if (len > room)
		len = room;
	ssize_t total_spliced = 0;
	int error = 0;
	do {
		cond_resched();
		if (*ppos >= i_size_read(inode))
			break;
		iocb.ki_pos = *ppos;
		error = filemap_get_pages(&iocb, len, &fbatch);
		if (error < 0)
			break;
		// The size read after the folios holds: a racing truncation
		// never exposes data past the new end.
		loff_t isize = i_size_read(inode);
		if (unlikely(*ppos >= isize))
			break;
		loff_t end_offset = isize < *ppos + (loff_t)len ? isize : *ppos + (loff_t)len;
		for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
			struct folio *folio = fbatch.folios[i];
			if (folio_pos(folio) >= end_offset)
				goto out;
			folio_mark_accessed(folio);
			size_t part = len < (size_t)(isize - *ppos) ? len : (size_t)(isize - *ppos);
			size_t n = splice_folio_into_pipe(pipe, folio, *ppos, part);
			if (!n)
				goto out;
			len -= n;
			total_spliced += n;
			*ppos += n;
			in->f_ra.prev_pos = *ppos;
			if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
				goto out;
		}
		folio_batch_release(&fbatch);
	} while (len);
out:
	folio_batch_release(&fbatch);
	if (!(in->f_flags & O_NOATIME))
		touch_atime(&in->f_path);
	return total_spliced ? total_spliced : error;
}

extern "C" ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	if (!iov_iter_count(iter))
		return 0;
	// No mapping here does direct I/O: a direct read goes through the cache.
	return filemap_read(iocb, iter, 0);
}

extern "C" struct folio *read_cache_folio(struct address_space *mapping, unsigned long index,
					  int (*filler)(struct file *, struct folio *),
					  struct file *file)
{
	gfp_t gfp = mapping_gfp_mask(mapping);
	if (!filler)
		filler = mapping->a_ops->read_folio;
	struct folio *folio;
	int err;
repeat:
	folio = filemap_get_folio(mapping, index);
	if (IS_ERR(folio)) {
		unsigned int min_order = mapping_min_folio_order(mapping);
		folio = filemap_alloc_folio_noprof(gfp, min_order);
		if (!folio)
			return static_cast<struct folio *>(ERR_PTR(-ENOMEM));
		err = filemap_add_folio(mapping, folio, index & ~((1UL << min_order) - 1), gfp);
		if (unlikely(err)) {
			folio_put(folio);
			if (err == -EEXIST)
				goto repeat;
			return static_cast<struct folio *>(ERR_PTR(err));
		}
		goto filler;
	}
	if (folio_test_uptodate(folio))
		goto out;
	if (!folio_trylock(folio)) {
		folio_put_wait_locked(folio, TASK_UNINTERRUPTIBLE);
		goto repeat;
	}
	if (!folio->mapping) {
		folio_unlock(folio);
		folio_put(folio);
		goto repeat;
	}
	if (folio_test_uptodate(folio)) {
		folio_unlock(folio);
		goto out;
	}
filler:
	err = filemap_read_folio(file, filler, folio);
	if (err) {
		folio_put(folio);
		if (err == AOP_TRUNCATED_PAGE)
			goto repeat;
		return static_cast<struct folio *>(ERR_PTR(err));
	}
out:
	folio_mark_accessed(folio);
	return folio;
}

extern "C" struct folio *mapping_read_folio_gfp(struct address_space *mapping,
						unsigned long index, gfp_t)
{
	return read_cache_folio(mapping, index, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Buffered writes

extern "C" ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = i_size_read(inode);
	if ((iocb->ki_flags & KIOCB_NOWAIT) && !(iocb->ki_flags & KIOCB_DIRECT))
		return -EINVAL;
	loff_t limit = inode->i_sb->s_maxbytes;
	if (iocb->ki_pos >= limit)
		return -EFBIG;
	size_t count = iov_iter_count(from);
	if ((loff_t)count > limit - iocb->ki_pos)
		iov_iter_truncate(from, limit - iocb->ki_pos);
	return iov_iter_count(from);
}

extern "C" ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i)
{
	struct file *file = iocb->ki_filp;
	loff_t pos = iocb->ki_pos;
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	size_t chunk = PAGE_SIZE << mapping_max_folio_order(mapping);
	long status = 0;
	ssize_t written = 0;

	do {
		struct folio *folio;
		void *fsdata = nullptr;
		size_t offset = pos & (chunk - 1);
		size_t bytes = chunk - offset;
		if (bytes > iov_iter_count(i))
			bytes = iov_iter_count(i);
retry:
		// Fault the source in before any folio is locked: a source that
		// maps the very folio written would otherwise deadlock on it.
		if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
		status = a_ops->write_begin(file, mapping, pos, bytes, &folio, &fsdata);
		if (unlikely(status < 0))
			break;
		offset = pos - folio_pos(folio);
		if (bytes > folio_size(folio) - offset)
			bytes = folio_size(folio) - offset;
		size_t copied = copy_from_iter((char *)folio_address(folio) + offset, bytes, i);
		status = a_ops->write_end(file, mapping, pos, bytes, copied, folio, fsdata);
		if (unlikely(status != (long)copied)) {
			iov_iter_revert(i, copied - (status > 0 ? status : 0));
			if (unlikely(status < 0))
				break;
		}
		if (unlikely(status == 0)) {
			// The file system refused a short copy: retry with what the
			// copy reached, or let the fault-in step decide.
			if (chunk > PAGE_SIZE)
				chunk /= 2;
			if (copied) {
				bytes = copied;
				goto retry;
			}
		} else {
			pos += status;
			written += status;
		}
	} while (iov_iter_count(i));

	if (!written)
		return status;
	iocb->ki_pos += written;
	return written;
}

extern "C" ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	ssize_t ret = file_remove_privs(file);
	if (ret)
		return ret;
	ret = file_update_time(file);
	if (ret)
		return ret;
	return generic_perform_write(iocb, from);
}

extern "C" ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(inode);
	return ret;
}

// The address-space hooks of file systems whose data lives only in the
// cache: a missing folio is a hole and reads as zeroes.
extern "C" int simple_read_folio(struct file *, struct folio *folio)
{
	memset(folio_address(folio), 0, folio_size(folio));
	folio_end_read(folio, true);
	return 0;
}

extern "C" int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos,
				  unsigned, struct folio **foliop, void **)
{
	struct folio *folio = __filemap_get_folio(mapping, pos >> PAGE_SHIFT, FGF_WRITEBEGIN,
						  mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return PTR_ERR(folio);
	*foliop = folio;
	return 0;
}

extern "C" int simple_write_end(struct file *, struct address_space *mapping, loff_t pos,
				unsigned len, unsigned copied, struct folio *folio, void *)
{
	struct inode *inode = folio_mapping(folio)->host;
	loff_t last_pos = pos + copied;
	(void)mapping;
	if (!folio_test_uptodate(folio)) {
		if (copied < len) {
			// A new folio whose copy fell short: the parts not written
			// read as zeroes.
			size_t from = pos & (folio_size(folio) - 1);
			char *p = static_cast<char *>(folio_address(folio));
			memset(p + from + copied, 0, folio_size(folio) - from - copied);
			memset(p, 0, from);
		} else {
			size_t from = pos & (folio_size(folio) - 1);
			char *p = static_cast<char *>(folio_address(folio));
			memset(p, 0, from);
			memset(p + from + len, 0, folio_size(folio) - from - len);
		}
		folio_mark_uptodate(folio);
	}
	if (last_pos > inode->i_size)
		i_size_write(inode, last_pos);
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return copied;
}

// ---------------------------------------------------------------------------
// Write-back start, wait and error reporting

extern "C" int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

static int filemap_check_and_keep_errors(struct address_space *mapping)
{
	if (test_bit(AS_EIO, &mapping->flags))
		return -EIO;
	if (test_bit(AS_ENOSPC, &mapping->flags))
		return -ENOSPC;
	return 0;
}

// No mapping that exists can write back: they are all memory-backed and
// their folios are never tagged dirty, so there is nothing to start.
static int do_writepages_range(struct address_space *mapping, loff_t, loff_t)
{
	if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_DIRTY))
		return 0;
	return 0;
}

extern "C" int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return do_writepages_range(mapping, start, end);
}

extern "C" int filemap_fdatawrite(struct address_space *mapping)
{
	return filemap_fdatawrite_range(mapping, 0, MAX_LFS_FILESIZE);
}

extern "C" int filemap_flush(struct address_space *mapping)
{
	return do_writepages_range(mapping, 0, MAX_LFS_FILESIZE);
}

extern "C" void __filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte,
					  loff_t end_byte)
{
	if (end_byte < start_byte)
		return;
	unsigned long index = start_byte >> PAGE_SHIFT;
	unsigned long end = end_byte >> PAGE_SHIFT;
	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (index <= end) {
		unsigned nr = filemap_get_folios_tag(mapping, &index, end, PAGECACHE_TAG_WRITEBACK,
						     &fbatch);
		if (!nr)
			break;
		for (unsigned i = 0; i < nr; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
	}
}

extern "C" int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end)
{
	__filemap_fdatawait_range(mapping, start, end);
	return filemap_check_errors(mapping);
}

extern "C" int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start,
						   loff_t end)
{
	__filemap_fdatawait_range(mapping, start, end);
	return filemap_check_and_keep_errors(mapping);
}

extern "C" int filemap_fdatawait_keep_errors(struct address_space *mapping)
{
	return filemap_fdatawait_range_keep_errors(mapping, 0, MAX_LFS_FILESIZE);
}

extern "C" int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart,
					    loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = 0;
	if (mapping->nrpages) {
		err = filemap_fdatawrite_range(mapping, lstart, lend);
		if (err != -EIO)
			__filemap_fdatawait_range(mapping, lstart, lend);
	}
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

extern "C" void __filemap_set_wb_err(struct address_space *mapping, int err)
{
	errseq_set(&mapping->wb_err, err);
}

extern "C" int file_check_and_advance_wb_err(struct file *file)
{
	int err = 0;
	errseq_t old = READ_ONCE(file->f_wb_err);
	struct address_space *mapping = file->f_mapping;
	if (errseq_check(&mapping->wb_err, old)) {
		spin_lock(&file->f_lock);
		old = file->f_wb_err;
		err = errseq_check_and_advance(&mapping->wb_err, &file->f_wb_err);
		spin_unlock(&file->f_lock);
	}
	// Legacy checkers must not report the same failure again.
	clear_bit(AS_EIO, &mapping->flags);
	clear_bit(AS_ENOSPC, &mapping->flags);
	return err;
}

extern "C" int file_write_and_wait_range(struct file *file, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	struct address_space *mapping = file->f_mapping;
	int err = 0;
	if (mapping->nrpages) {
		err = filemap_fdatawrite_range(mapping, lstart, lend);
		if (err != -EIO)
			__filemap_fdatawait_range(mapping, lstart, lend);
	}
	int err2 = file_check_and_advance_wb_err(file);
	return err ? err : err2;
}

extern "C" bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte,
					    loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->i_pages, (unsigned long)(start_byte >> PAGE_SHIFT));
	unsigned long max = end_byte >> PAGE_SHIFT;
	bool found = false;
	rcu_read_lock();
	void *entry;
	xas_for_each(&xas, entry, max) {
		if (xas_retry(&xas, entry) || xa_is_value(entry))
			continue;
		struct folio *folio = static_cast<struct folio *>(entry);
		if (folio_test_dirty(folio) || folio_test_locked(folio) || folio_test_writeback(folio)) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}
