// The hosted layer itself: allocation failure injection and the per-thread
// interrupt flag, which other tests rely on.
#include <gtest/gtest.h>
#include <thread>

#include "kavro_host.h"
#include <kavro/irqflags.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

TEST(Hosted, allocation_failure_injection_counts_successes)
{
	hosted_fail_allocations_after(2);
	void *a = kmalloc(8, GFP_KERNEL);
	void *b = kmalloc(8, GFP_KERNEL);
	void *c = kmalloc(8, GFP_KERNEL);
	hosted_fail_allocations_after(-1);
	EXPECT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_EQ(c, nullptr) << "the third allocation should have failed";
	kfree(a);
	kfree(b);
}

TEST(Hosted, kzalloc_zeroes_and_krealloc_keeps_contents)
{
	auto *p = static_cast<unsigned char *>(kzalloc(64, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(p[i], 0);
	p[63] = 0x5a;
	p = static_cast<unsigned char *>(krealloc(p, 4096, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[63], 0x5a);
	EXPECT_EQ(ksize(p), 4096u);
	kfree(p);
}

TEST(Hosted, interrupt_flag_is_per_thread)
{
	unsigned long flags;
	local_irq_save(flags);
	EXPECT_TRUE(irqs_disabled());
	std::thread([] { EXPECT_FALSE(irqs_disabled()); }).join();
	local_irq_restore(flags);
	EXPECT_FALSE(irqs_disabled());
}

TEST(Hosted, spinlock_excludes_and_tracks_preemption)
{
	static DEFINE_SPINLOCK(lock);
	static long counter;
	counter = 0;
	auto worker = [] {
		for (int i = 0; i < 20000; i++) {
			SpinLockGuard<spinlock_t> g(&lock);
			EXPECT_EQ(preempt_count(), 1);
			counter++;
		}
	};
	std::thread a(worker), b(worker);
	a.join();
	b.join();
	EXPECT_EQ(counter, 40000);
	EXPECT_EQ(preempt_count(), 0);
}
