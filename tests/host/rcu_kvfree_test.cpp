// kvfree_rcu batching: objects collect in page-sized arrays (or, without a
// page, on a list through their own head), the monitor hands them to a
// batch slot, and the slot's work frees them after a real grace period.
#include <gtest/gtest.h>

#include <vector>

#include "hosted_api.h"
#include "rcu_machine.h"
#include "hosted_workqueue.h"
#include <kavro/slab.h>

#include "../../kernel/rcu/tree_kvfree.h"

namespace {

struct Obj {
	char payload[40];
	struct rcu_head rh;
};

struct KvfreeFixture : ::testing::Test {
	void SetUp() override
	{
		rcu_test_boot();
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
		krcp = krc_of(smp_processor_id());
	}
	// Runs the queued work (monitor, then batch) until the record is empty,
	// with the grace period driven from this CPU.
	bool drain()
	{
		GpThread gp;
		return eventually([&] {
			drive_this_cpu();
			hosted_run_work();
			bool empty = !atomic_read(&krcp->head_count) &&
				     !atomic_read(&krcp->bulk_count[0]) && !krcp->head;
			for (auto &w : krcp->krw_arr)
				empty = empty && !READ_ONCE(w.queued) && !w.head_free &&
					list_empty(&w.bulk_head_free[0]);
			return empty && list_empty(&krcp->bulk_head[0]);
		});
	}
	struct kfree_rcu_cpu *krcp = nullptr;
};

long cached_pages(struct kfree_rcu_cpu *krcp)
{
	return READ_ONCE(krcp->nr_bkv_objs);
}

} // namespace

TEST_F(KvfreeFixture, a_full_page_opens_a_second_one_and_hurries_the_monitor)
{
	long live = hosted_live_allocations() - cached_pages(krcp);
	std::vector<Obj *> objs;
	for (unsigned long i = 0; i < KVFREE_BULK_MAX_ENTR + 1; i++) {
		objs.push_back(static_cast<Obj *>(kmalloc(sizeof(Obj), GFP_KERNEL)));
		__kvfree_call_rcu(nullptr, objs.back());
	}
	EXPECT_EQ(KVFREE_BULK_MAX_ENTR, 507UL);
	EXPECT_EQ(atomic_read(&krcp->bulk_count[0]), 508);
	int pages = 0;
	for (struct list_head *p = krcp->bulk_head[0].next; p != &krcp->bulk_head[0]; p = p->next)
		pages++;
	EXPECT_EQ(pages, 2) << "the 508th object needs a second page";
	EXPECT_LE((long)(krcp->monitor_due - jiffies), 1L) << "a full page makes the monitor due at once";

	ASSERT_TRUE(drain()) << "the objects were never freed";
	EXPECT_EQ(hosted_live_allocations() - cached_pages(krcp), live)
		<< "objects or pages leaked (spare pages aside)";
	EXPECT_LE(cached_pages(krcp), rcu_min_cached_objs);
}

TEST_F(KvfreeFixture, without_a_page_objects_wait_on_their_own_heads)
{
	// Take away the spare pages, then make every allocation fail.
	(void)kfree_rcu_shrink_scan(~0UL);
	EXPECT_EQ(cached_pages(krcp), 0);
	long live = hosted_live_allocations();
	Obj *a = static_cast<Obj *>(kmalloc(sizeof(Obj), GFP_KERNEL));
	Obj *b = static_cast<Obj *>(kmalloc(sizeof(Obj), GFP_KERNEL));
	hosted_fail_allocations_after(0);
	__kvfree_call_rcu(&a->rh, a);
	__kvfree_call_rcu(&b->rh, b);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(atomic_read(&krcp->head_count), 2);
	EXPECT_EQ(krcp->head, &b->rh) << "the list is newest first";
	EXPECT_EQ((void *)b->rh.func, (void *)b) << "the head records the object's start";
	ASSERT_TRUE(drain());
	// The refill that the failed calls asked for brings spare pages back.
	EXPECT_EQ(hosted_live_allocations() - cached_pages(krcp), live) << "the two objects were not freed";
}

TEST_F(KvfreeFixture, the_shrinker_reports_empty_and_stop_when_nothing_is_held)
{
	(void)kfree_rcu_shrink_scan(~0UL);
	ASSERT_TRUE(drain());
	EXPECT_EQ(kfree_rcu_shrink_count(), ~0UL - 1) << "an idle system reports the empty value";
	EXPECT_EQ(kfree_rcu_shrink_scan(100), ~0UL) << "a scan that frees nothing says stop";
	EXPECT_TRUE(atomic_read(&krcp->backoff_page_cache_fill)) << "counting backs off the refill";
	atomic_set(&krcp->backoff_page_cache_fill, 0);
}
