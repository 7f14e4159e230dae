/*
 * kvfree_rcu batching: freeing after a grace period without one callback
 * per object. Each CPU collects pointers in page-sized arrays (channel 0
 * slab, channel 1 vmalloc) and, only without a page at hand, in a list
 * through the object's embedded head. A monitor detaches what was
 * collected into one of two batch slots that wait for one grace period
 * and then free everything in bulk; objects whose grace period already
 * passed are freed at once.
 *
 * Queueing runs with interrupts off under the per-CPU lock; freeing
 * happens outside it, in work context.
 */
#define MODULE_PARAM_PREFIX "rcutree."

#include <kavro/bug.h>
#include <kavro/lockdep.h>
#include <kavro/percpu-defs.h>
#include <kavro/gfp_types.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/workqueue.h>

#include "rcu_seq.h"
#include "tree.h"
#include "tree_kvfree.h"

/* 0x92cc0: GFP_KERNEL | __GFP_NORETRY | __GFP_NOMEMALLOC | __GFP_NOWARN */
#define KVFREE_PAGE_GFP ((gfp_t)0x92cc0)
#define KFREE_DRAIN_JIFFIES (5 * HZ)
#define RCU_DELAY_PAGE_CACHE_FILL_MAX 100000

extern "C" {
int rcu_min_cached_objs = 5;
int rcu_delay_page_cache_fill_msec = 5000;
DEFINE_PER_CPU(struct kfree_rcu_cpu, krc);
}

module_param(rcu_min_cached_objs, int, 0444);
module_param(rcu_delay_page_cache_fill_msec, int, 0444);

static_assert(sizeof(struct kvfree_rcu_bulk_data) == 40, "bulk page header is five words");

/*
 * Referenced weakly so that linking RCU does not pull the slab and
 * vmalloc allocators into images that bring their own (the host tests);
 * in the kernel both are always present.
 */
extern "C" void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p) __weak;
extern "C" bool is_vmalloc_addr(const void *x) __weak;
extern "C" void kvfree(const void *addr) __weak;

static void rcu_kvfree(const void *p)
{
	if (kvfree)
		kvfree(p);
	else
		kfree(p);
}

/* Array pages are page-sized kmalloc objects: one page each, page aligned. */
static struct kvfree_rcu_bulk_data *alloc_bnode(void)
{
	return (struct kvfree_rcu_bulk_data *)kmalloc(4096, KVFREE_PAGE_GFP);
}

static void free_bnode(struct kvfree_rcu_bulk_data *bnode)
{
	kfree(bnode);
}

extern "C" struct kfree_rcu_cpu *krc_of(int cpu)
{
	return &per_cpu(krc, cpu);
}

static struct kfree_rcu_cpu *krc_this_cpu_lock(unsigned long *flags)
{
	struct kfree_rcu_cpu *krcp;

	local_irq_save(*flags);
	krcp = krc_of(smp_processor_id());
	raw_spin_lock(&krcp->lock);
	return krcp;
}

static void krc_this_cpu_unlock(struct kfree_rcu_cpu *krcp, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

/* The spare-page cache. */

static struct kvfree_rcu_bulk_data *get_cached_bnode(struct kfree_rcu_cpu *krcp)
{
	struct kvfree_rcu_bulk_data *bnode;

	if (!krcp->nr_bkv_objs)
		return nullptr;
	bnode = container_of(krcp->bkvcache.next, struct kvfree_rcu_bulk_data, list);
	list_del_init(&bnode->list);
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs - 1);
	return bnode;
}

static bool put_cached_bnode(struct kfree_rcu_cpu *krcp, struct kvfree_rcu_bulk_data *bnode)
{
	if (krcp->nr_bkv_objs >= rcu_min_cached_objs)
		return false;
	list_add(&bnode->list, &krcp->bkvcache);
	WRITE_ONCE(krcp->nr_bkv_objs, krcp->nr_bkv_objs + 1);
	return true;
}

static long drain_page_cache(struct kfree_rcu_cpu *krcp)
{
	unsigned long flags;
	struct list_head local;
	long freed = 0;

	if (!rcu_min_cached_objs)
		return 0;
	INIT_LIST_HEAD(&local);
	raw_spin_lock_irqsave(&krcp->lock, flags);
	list_splice_init(&krcp->bkvcache, &local);
	WRITE_ONCE(krcp->nr_bkv_objs, 0);
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	while (!list_empty(&local)) {
		struct list_head *pos = local.next;

		list_del(pos);
		free_bnode(container_of(pos, struct kvfree_rcu_bulk_data, list));
		freed++;
	}
	return freed;
}

extern "C" void fill_page_cache_func(struct work_struct *work)
{
	struct kfree_rcu_cpu *krcp = container_of(work, struct kfree_rcu_cpu, page_cache_work);
	unsigned long flags;
	int nr_pages = atomic_read(&krcp->backoff_page_cache_fill) ? 1 : rcu_min_cached_objs;

	for (int i = READ_ONCE(krcp->nr_bkv_objs); i < nr_pages; i++) {
		struct kvfree_rcu_bulk_data *bnode = alloc_bnode();
		bool pushed;

		if (!bnode)
			break;
		raw_spin_lock_irqsave(&krcp->lock, flags);
		pushed = put_cached_bnode(krcp, bnode);
		raw_spin_unlock_irqrestore(&krcp->lock, flags);
		if (!pushed) {
			free_bnode(bnode);
			break;
		}
	}
	atomic_set(&krcp->work_in_progress, 0);
	atomic_set(&krcp->backoff_page_cache_fill, 0);
}

/*
 * Ask for a refill. Interrupt-safe: the refill itself runs as work. The
 * backed-off refill after a shrinker run waits its delay in the work.
 */
static void run_page_cache_worker(struct kfree_rcu_cpu *krcp)
{
	if (!rcu_min_cached_objs || rcu_scheduler_active != RCU_SCHEDULER_RUNNING)
		return;
	if (atomic_xchg(&krcp->work_in_progress, 1))
		return;
	krcp->page_cache_due = jiffies;
	if (atomic_read(&krcp->backoff_page_cache_fill))
		krcp->page_cache_due += rcu_msecs_to_jiffies((unsigned long)rcu_delay_page_cache_fill_msec);
	queue_work_on(WORK_CPU_UNBOUND, system_wq, &krcp->page_cache_work);
}

/* Freeing. */

static void kvfree_rcu_bulk(struct kfree_rcu_cpu *krcp, struct kvfree_rcu_bulk_data *bnode, int idx)
{
	unsigned long flags;

	if (!WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&bnode->gp_snap))) {
		if (idx == 0 && kmem_cache_free_bulk) {
			kmem_cache_free_bulk(nullptr, bnode->nr_records, bnode->records);
		} else {
			/* vmalloc memory (kvfree hands it to vfree), or no bulk slab free. */
			for (unsigned long i = 0; i < bnode->nr_records; i++)
				rcu_kvfree(bnode->records[i]);
		}
	}
	raw_spin_lock_irqsave(&krcp->lock, flags);
	if (put_cached_bnode(krcp, bnode))
		bnode = nullptr;
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	if (bnode)
		free_bnode(bnode);
	cond_resched();
}

static void kvfree_rcu_list(struct rcu_head *head)
{
	struct rcu_head *next;

	for (; head; head = next) {
		void *ptr = (void *)head->func;
		unsigned long offset = (unsigned long)((char *)head - (char *)ptr);

		next = head->next;
		if (!WARN_ON_ONCE(offset >= 4096))
			rcu_kvfree(ptr);
		cond_resched();
	}
}

static void free_page_list(struct kfree_rcu_cpu *krcp, struct list_head *list, int idx)
{
	while (!list_empty(list)) {
		struct list_head *pos = list->next;

		list_del_init(pos);
		kvfree_rcu_bulk(krcp, container_of(pos, struct kvfree_rcu_bulk_data, list), idx);
	}
}

extern "C" void kfree_rcu_work(struct work_struct *work)
{
	unsigned long flags;
	struct list_head bulk_head[FREE_N_CHANNELS];
	struct rcu_head *head;
	struct rcu_gp_oldstate head_gp_snap;
	struct kfree_rcu_cpu_work *krwp = container_of(work, struct kfree_rcu_cpu_work, work);
	struct kfree_rcu_cpu *krcp = krwp->krcp;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_head[i]);
		list_splice_init(&krwp->bulk_head_free[i], &bulk_head[i]);
	}
	head = krwp->head_free;
	krwp->head_free = nullptr;
	head_gp_snap = krwp->head_free_gp_snap;
	WRITE_ONCE(krwp->queued, false);
	raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		free_page_list(krcp, &bulk_head[i], i);
	if (head && !WARN_ON_ONCE(!poll_state_synchronize_rcu_full(&head_gp_snap)))
		kvfree_rcu_list(head);
}

/* A slot's grace period ended: run its batch work. */
static void kfree_rcu_work_after_gp(struct rcu_head *rhp)
{
	struct kfree_rcu_cpu_work *krwp = container_of(rhp, struct kfree_rcu_cpu_work, rcu_head);

	queue_work_on(WORK_CPU_UNBOUND, system_wq, &krwp->work);
}

static bool need_offload_krc(struct kfree_rcu_cpu *krcp)
{
	for (int i = 0; i < FREE_N_CHANNELS; i++)
		if (!list_empty(&krcp->bulk_head[i]))
			return true;
	return !!READ_ONCE(krcp->head);
}

static bool need_wait_for_krwp_work(struct kfree_rcu_cpu_work *krwp)
{
	return !!READ_ONCE(krwp->head_free) || READ_ONCE(krwp->queued);
}

static int krc_count(struct kfree_rcu_cpu *krcp)
{
	int sum = atomic_read(&krcp->head_count);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		sum += atomic_read(&krcp->bulk_count[i]);
	return sum;
}

static void __schedule_delayed_monitor_work(struct kfree_rcu_cpu *krcp)
{
	lockdep_assert_held(&krcp->lock);
	unsigned long delay = (unsigned long)krc_count(krcp) >= KVFREE_BULK_MAX_ENTR ? 1 : KFREE_DRAIN_JIFFIES;

	if (work_pending(&krcp->monitor_work)) {
		if (time_before(jiffies + delay, krcp->monitor_due))
			krcp->monitor_due = jiffies + delay;
		return;
	}
	krcp->monitor_due = jiffies + delay;
	queue_work_on(WORK_CPU_UNBOUND, system_wq, &krcp->monitor_work);
}

static void schedule_delayed_monitor_work(struct kfree_rcu_cpu *krcp)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	__schedule_delayed_monitor_work(krcp);
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
}

/* Free at once what already waited a full grace period. */
static void kvfree_rcu_drain_ready(struct kfree_rcu_cpu *krcp)
{
	struct list_head bulk_ready[FREE_N_CHANNELS];
	struct rcu_head *head_ready = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < FREE_N_CHANNELS; i++) {
		INIT_LIST_HEAD(&bulk_ready[i]);
		/* Oldest pages sit at the tail. */
		while (!list_empty(&krcp->bulk_head[i])) {
			struct kvfree_rcu_bulk_data *bnode =
				container_of(krcp->bulk_head[i].prev, struct kvfree_rcu_bulk_data, list);

			if (!poll_state_synchronize_rcu_full(&bnode->gp_snap))
				break;
			atomic_sub((int)bnode->nr_records, &krcp->bulk_count[i]);
			list_del(&bnode->list);
			list_add(&bnode->list, &bulk_ready[i]);
		}
	}
	if (krcp->head && poll_state_synchronize_rcu(krcp->head_gp_snap)) {
		head_ready = krcp->head;
		atomic_set(&krcp->head_count, 0);
		WRITE_ONCE(krcp->head, nullptr);
	}
	raw_spin_unlock_irqrestore(&krcp->lock, flags);

	for (int i = 0; i < FREE_N_CHANNELS; i++)
		free_page_list(krcp, &bulk_ready[i], i);
	if (head_ready)
		kvfree_rcu_list(head_ready);
}

extern "C" bool kvfree_rcu_queue_batch(struct kfree_rcu_cpu *krcp)
{
	unsigned long flags;
	bool queued = false;

	raw_spin_lock_irqsave(&krcp->lock, flags);
	for (int i = 0; i < KFREE_N_BATCHES; i++) {
		struct kfree_rcu_cpu_work *krwp = &krcp->krw_arr[i];

		/* A slot with a batch in flight is skipped. */
		if (need_wait_for_krwp_work(krwp))
			continue;
		if (!need_offload_krc(krcp))
			break;
		for (int j = 0; j < FREE_N_CHANNELS; j++) {
			if (list_empty(&krwp->bulk_head_free[j])) {
				atomic_set(&krcp->bulk_count[j], 0);
				list_splice_init(&krcp->bulk_head[j], &krwp->bulk_head_free[j]);
			}
		}
		if (!krwp->head_free) {
			krwp->head_free = krcp->head;
			get_state_synchronize_rcu_full(&krwp->head_free_gp_snap);
			atomic_set(&krcp->head_count, 0);
			WRITE_ONCE(krcp->head, nullptr);
		}
		WRITE_ONCE(krwp->queued, true);
		__call_rcu_common(&krwp->rcu_head, kfree_rcu_work_after_gp, false);
		queued = true;
		break;
	}
	raw_spin_unlock_irqrestore(&krcp->lock, flags);
	return queued;
}

extern "C" void kfree_rcu_monitor(struct work_struct *work)
{
	struct kfree_rcu_cpu *krcp = container_of(work, struct kfree_rcu_cpu, monitor_work);

	kvfree_rcu_drain_ready(krcp);
	(void)kvfree_rcu_queue_batch(krcp);
	if (need_offload_krc(krcp))
		schedule_delayed_monitor_work(krcp);
}

/* Queueing. */

static bool add_ptr_to_bulk_krc_lock(struct kfree_rcu_cpu **krcp, unsigned long *flags, void *ptr,
				     bool can_alloc)
{
	struct kvfree_rcu_bulk_data *bnode;
	int idx;

	*krcp = krc_this_cpu_lock(flags);
	if (unlikely(!(*krcp)->initialized))
		return false;
	idx = is_vmalloc_addr && is_vmalloc_addr(ptr) ? 1 : 0;
	bnode = list_empty(&(*krcp)->bulk_head[idx])
			? nullptr
			: container_of((*krcp)->bulk_head[idx].next, struct kvfree_rcu_bulk_data, list);
	if (!bnode || bnode->nr_records == KVFREE_BULK_MAX_ENTR) {
		bnode = get_cached_bnode(*krcp);
		if (!bnode && can_alloc) {
			struct kfree_rcu_cpu *me = *krcp;

			krc_this_cpu_unlock(me, *flags);
			bnode = alloc_bnode();
			/* The same record again, even if the task moved. */
			local_irq_save(*flags);
			raw_spin_lock(&me->lock);
		}
		if (!bnode)
			return false;
		bnode->nr_records = 0;
		list_add(&bnode->list, &(*krcp)->bulk_head[idx]);
	}
	bnode->records[bnode->nr_records++] = ptr;
	get_state_synchronize_rcu_full(&bnode->gp_snap);
	atomic_inc(&(*krcp)->bulk_count[idx]);
	return true;
}

extern "C" void __kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	unsigned long flags;
	struct kfree_rcu_cpu *krcp;
	bool success;

	if (!head)
		might_resched();
	success = add_ptr_to_bulk_krc_lock(&krcp, &flags, ptr, !head);
	if (!success) {
		run_page_cache_worker(krcp);
		if (head == nullptr) {
			/* No page and no head: wait here and free it ourselves. */
			krc_this_cpu_unlock(krcp, flags);
			__synchronize_rcu();
			rcu_kvfree(ptr);
			return;
		}
		head->func = (rcu_callback_t)ptr;
		head->next = krcp->head;
		WRITE_ONCE(krcp->head, head);
		atomic_inc(&krcp->head_count);
		krcp->head_gp_snap = get_state_synchronize_rcu();
	}
	if (rcu_scheduler_active == RCU_SCHEDULER_RUNNING)
		__schedule_delayed_monitor_work(krcp);
	krc_this_cpu_unlock(krcp, flags);
}

extern "C" void kfree_rcu_scheduler_running(void)
{
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);

		if (need_offload_krc(krcp))
			schedule_delayed_monitor_work(krcp);
	}
}

/* Waits for queued batch work; on the host a test runs the queue. */
static void flush_krwp(struct kfree_rcu_cpu_work *krwp)
{
	if (READ_ONCE(krwp->queued))
		__rcu_barrier();
	flush_work(&krwp->work);
}

extern "C" void kvfree_rcu_barrier(void)
{
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);

		while (need_offload_krc(krcp)) {
			if (kvfree_rcu_queue_batch(krcp))
				break;
			for (int i = 0; i < KFREE_N_BATCHES; i++)
				flush_krwp(&krcp->krw_arr[i]);
		}
	}
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);

		cancel_work_sync(&krcp->monitor_work);
		for (int i = 0; i < KFREE_N_BATCHES; i++)
			flush_krwp(&krcp->krw_arr[i]);
	}
}

/* The shrinker "rcu-kfree". */

#define KFREE_SHRINK_EMPTY (~0UL - 1)
#define KFREE_SHRINK_STOP (~0UL)

extern "C" unsigned long kfree_rcu_shrink_count(void)
{
	unsigned long count = 0;

	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);

		count += (unsigned long)krc_count(krcp);
		count += (unsigned long)READ_ONCE(krcp->nr_bkv_objs);
		atomic_set(&krcp->backoff_page_cache_fill, 1);
	}
	return count == 0 ? KFREE_SHRINK_EMPTY : count;
}

extern "C" unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan)
{
	unsigned long freed = 0;

	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);
		long count = krc_count(krcp);

		count += drain_page_cache(krcp);
		kfree_rcu_monitor(&krcp->monitor_work);
		nr_to_scan = (unsigned long)count >= nr_to_scan ? 0 : nr_to_scan - (unsigned long)count;
		freed += (unsigned long)count;
		if (nr_to_scan == 0)
			break;
	}
	return freed == 0 ? KFREE_SHRINK_STOP : freed;
}

extern "C" void kfree_rcu_batch_init(void)
{
	if (rcu_delay_page_cache_fill_msec < 0 ||
	    rcu_delay_page_cache_fill_msec > RCU_DELAY_PAGE_CACHE_FILL_MAX) {
		rcu_delay_page_cache_fill_msec = clamp(rcu_delay_page_cache_fill_msec, 0,
						       RCU_DELAY_PAGE_CACHE_FILL_MAX);
		pr_info("rcu: Adjusting rcutree.rcu_delay_page_cache_fill_msec to %d ms.\n",
			rcu_delay_page_cache_fill_msec);
	}
	for (int cpu = 0; cpu < (int)nr_cpu_ids && cpu < NR_CPUS; cpu++) {
		struct kfree_rcu_cpu *krcp = krc_of(cpu);

		raw_spin_lock_init(&krcp->lock);
		for (int i = 0; i < KFREE_N_BATCHES; i++) {
			INIT_WORK(&krcp->krw_arr[i].work, kfree_rcu_work);
			krcp->krw_arr[i].krcp = krcp;
			krcp->krw_arr[i].head_free = nullptr;
			krcp->krw_arr[i].queued = false;
			for (int j = 0; j < FREE_N_CHANNELS; j++)
				INIT_LIST_HEAD(&krcp->krw_arr[i].bulk_head_free[j]);
		}
		for (int i = 0; i < FREE_N_CHANNELS; i++)
			INIT_LIST_HEAD(&krcp->bulk_head[i]);
		INIT_LIST_HEAD(&krcp->bkvcache);
		INIT_WORK(&krcp->monitor_work, kfree_rcu_monitor);
		INIT_WORK(&krcp->page_cache_work, fill_page_cache_func);
		krcp->initialized = true;
	}
}
