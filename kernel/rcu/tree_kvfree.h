/* kvfree_rcu batching: per-CPU records, batch slots and array pages. */
#pragma once

#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

#define FREE_N_CHANNELS 2
#define KFREE_N_BATCHES 2

/* One page of pointers to free: the header, then the records. */
struct kvfree_rcu_bulk_data {
	struct list_head list;
	struct rcu_gp_oldstate gp_snap;
	unsigned long nr_records;
	void *records[];
};

#define KVFREE_BULK_MAX_ENTR ((4096 - sizeof(struct kvfree_rcu_bulk_data)) / sizeof(void *))

struct kfree_rcu_cpu;

/* A batch slot: its lists wait for one grace period, then its work frees them. */
struct kfree_rcu_cpu_work {
	struct rcu_head rcu_head;
	struct work_struct work;
	bool queued;
	struct rcu_head *head_free;
	struct rcu_gp_oldstate head_free_gp_snap;
	struct list_head bulk_head_free[FREE_N_CHANNELS];
	struct kfree_rcu_cpu *krcp;
};

struct kfree_rcu_cpu {
	struct rcu_head *head;
	unsigned long head_gp_snap;
	atomic_t head_count;
	struct list_head bulk_head[FREE_N_CHANNELS];
	atomic_t bulk_count[FREE_N_CHANNELS];
	struct kfree_rcu_cpu_work krw_arr[KFREE_N_BATCHES];
	raw_spinlock_t lock;
	struct work_struct monitor_work;
	unsigned long monitor_due;
	bool initialized;
	struct work_struct page_cache_work;
	unsigned long page_cache_due;
	atomic_t backoff_page_cache_fill;
	atomic_t work_in_progress;
	struct list_head bkvcache;
	int nr_bkv_objs;
};

extern "C" {
extern int rcu_min_cached_objs;
extern int rcu_delay_page_cache_fill_msec;
struct kfree_rcu_cpu *krc_of(int cpu);
void __kvfree_call_rcu(struct rcu_head *head, void *ptr);
void kfree_rcu_monitor(struct work_struct *work);
void kfree_rcu_work(struct work_struct *work);
void fill_page_cache_func(struct work_struct *work);
bool kvfree_rcu_queue_batch(struct kfree_rcu_cpu *krcp);
unsigned long kfree_rcu_shrink_count(void);
unsigned long kfree_rcu_shrink_scan(unsigned long nr_to_scan);
}
