// Scalable bitmaps and tag queues: geometry, hints, deferred frees,
// shallow and batch allocation, concurrent allocation on real threads,
// wake-up batching and the debug text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/percpu.h>
#include <kavro/sbitmap.h>
#include <kavro/sched.h>
#include <kavro/sprintf.h>
#include <kavro/wait.h>

// The sequential file as the debug printers see it: text appended to a string.
struct seq_file {
	std::string out;
};

extern "C" void seq_printf(struct seq_file *m, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	m->out.append(buf, n);
}

extern "C" void seq_putc(struct seq_file *m, char c)
{
	m->out.push_back(c);
}

namespace {

struct Queue {
	explicit Queue(unsigned depth, int shift = -1, bool round_robin = false)
	{
		EXPECT_EQ(sbitmap_queue_init_node(&q, depth, shift, round_robin, GFP_KERNEL,
						  NUMA_NO_NODE),
			  0);
	}
	~Queue() { sbitmap_queue_free(&q); }
	struct sbitmap_queue q;
};

unsigned this_cpu()
{
	return (unsigned)raw_smp_processor_id();
}

TEST(Sbitmap, default_shift_spreads_over_at_least_four_words)
{
	struct Case {
		unsigned depth, bits_per_word, map_nr, last_word;
	} cases[] = {
		{3, 64, 1, 3}, {4, 1, 4, 1}, {16, 4, 4, 4}, {100, 16, 7, 4},
		{128, 32, 4, 32}, {256, 64, 4, 64}, {1000, 64, 16, 40},
	};
	for (const Case &c : cases) {
		struct sbitmap sb;
		ASSERT_EQ(sbitmap_init_node(&sb, c.depth, -1, GFP_KERNEL, NUMA_NO_NODE, false, true),
			  0);
		EXPECT_EQ(1u << sb.shift, c.bits_per_word) << "depth " << c.depth;
		EXPECT_EQ(sb.map_nr, c.map_nr) << "depth " << c.depth;
		EXPECT_EQ(__map_depth(&sb, (int)sb.map_nr - 1), c.last_word) << "depth " << c.depth;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(sb.map) % 64, 0u) << "words are cache-line aligned";
		sbitmap_free(&sb);
	}
	struct sbitmap sb;
	EXPECT_EQ(sbitmap_init_node(&sb, 64, 7, GFP_KERNEL, NUMA_NO_NODE, false, true), -EINVAL);

	// The hints are per-CPU memory, the map comes from kmalloc: when the
	// map fails, the hints go back (the same per-CPU slot is handed out
	// again) and nothing is left allocated.
	unsigned int *probe = alloc_percpu(unsigned int);
	ASSERT_NE(probe, nullptr);
	free_percpu(probe);
	long before = hosted_live_allocations();
	hosted_fail_allocations_after(0);
	EXPECT_EQ(sbitmap_init_node(&sb, 64, -1, GFP_KERNEL, NUMA_NO_NODE, false, true), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(hosted_live_allocations(), before) << "the map failed but something stayed allocated";
	unsigned int *again = alloc_percpu(unsigned int);
	EXPECT_EQ(again, probe) << "the hint is not released with the map";
	free_percpu(again);
}

TEST(Sbitmap, wake_batch_follows_depth_shallow_depth_and_sharers)
{
	EXPECT_EQ(Queue(16).q.wake_batch, 2u);
	EXPECT_EQ(Queue(7).q.wake_batch, 1u);
	EXPECT_EQ(Queue(1000).q.wake_batch, 8u);
	Queue shallow(1000);
	sbitmap_queue_min_shallow_depth(&shallow.q, 20);
	EXPECT_EQ(shallow.q.wake_batch, 2u);
	Queue shared(1000);
	sbitmap_queue_recalculate_wake_batch(&shared.q, 4);
	EXPECT_EQ(shared.q.wake_batch, 8u);
	sbitmap_queue_recalculate_wake_batch(&shared.q, 100);
	EXPECT_EQ(shared.q.wake_batch, 1u);
}

TEST(Sbitmap, every_tag_is_handed_out_once_then_none)
{
	Queue s(100);
	std::set<int> seen;
	for (int i = 0; i < 100; i++) {
		int tag = __sbitmap_queue_get(&s.q);
		ASSERT_GE(tag, 0);
		ASSERT_LT(tag, 100);
		EXPECT_TRUE(seen.insert(tag).second) << "tag " << tag << " twice";
	}
	EXPECT_EQ(__sbitmap_queue_get(&s.q), -1);
	EXPECT_EQ(sbitmap_weight(&s.q.sb), 100u);
	EXPECT_TRUE(sbitmap_any_bit_set(&s.q.sb));
}

TEST(Sbitmap, freed_tags_are_reused_through_the_cleared_word)
{
	Queue s(64, 4); // four words of 16
	for (int i = 0; i < 64; i++)
		ASSERT_GE(__sbitmap_queue_get(&s.q), 0);
	sbitmap_queue_clear(&s.q, 37, this_cpu());
	EXPECT_EQ(sbitmap_weight(&s.q.sb), 63u) << "a pending free is not in use";
	EXPECT_TRUE(sbitmap_test_bit(&s.q.sb, 37)) << "the word itself is left alone";
	// Full, with one freed-pending tag: the search folds it and succeeds,
	// starting at the freed tag's word because the free set this CPU's hint.
	EXPECT_EQ(__sbitmap_queue_get(&s.q), 37);
	EXPECT_EQ(__sbitmap_queue_get(&s.q), -1);

	sbitmap_queue_clear(&s.q, 5, this_cpu());
	sbitmap_queue_clear(&s.q, 50, this_cpu());
	EXPECT_EQ(__sbitmap_queue_get(&s.q), 50) << "the hint's word is searched first";
	EXPECT_EQ(__sbitmap_queue_get(&s.q), 5);
}

TEST(Sbitmap, round_robin_hands_out_tags_in_order)
{
	Queue s(16, -1, true);
	*per_cpu_ptr(s.q.sb.alloc_hint, this_cpu()) = 0;
	for (int want = 0; want < 5; want++)
		EXPECT_EQ(__sbitmap_queue_get(&s.q), want);
	sbitmap_queue_clear(&s.q, 0, this_cpu());
	EXPECT_EQ(__sbitmap_queue_get(&s.q), 5) << "a freed low tag is not taken before its turn";
}

TEST(Sbitmap, shallow_depth_limits_each_word)
{
	Queue s(64, 4);
	sbitmap_queue_min_shallow_depth(&s.q, 16);
	std::set<int> seen;
	for (;;) {
		int tag = sbitmap_queue_get_shallow(&s.q, 16);
		if (tag < 0)
			break;
		EXPECT_LT(tag % 16, 4) << "tag " << tag;
		seen.insert(tag);
	}
	EXPECT_EQ(seen.size(), 16u);
	EXPECT_GE(__sbitmap_queue_get(&s.q), 0) << "a full-depth get still finds room";

	hosted_take_log();
	sbitmap_queue_get_shallow(&s.q, 8);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos)
		<< "below the recorded minimum";
}

TEST(Sbitmap, batch_get_returns_a_mask_with_holes)
{
	Queue s(64, 6);
	s.q.sb.map[0].word = 1UL << 2;
	*per_cpu_ptr(s.q.sb.alloc_hint, this_cpu()) = 0;
	unsigned offset = 99;
	unsigned long mask = __sbitmap_queue_get_batch(&s.q, 4, &offset);
	EXPECT_EQ(offset, 0u);
	EXPECT_EQ(mask, 0b1011UL) << "bit 2 was already in use";
	EXPECT_EQ(s.q.sb.map[0].word, 0b1111UL);

	int tags[] = {1, 3};
	sbitmap_queue_clear_batch(&s.q, 0, tags, 2);
	EXPECT_EQ(s.q.sb.map[0].word, 0b0101UL) << "batch frees clear the word directly";

	Queue rr(64, 6, true);
	EXPECT_EQ(__sbitmap_queue_get_batch(&rr.q, 4, &offset), 0UL);
}

TEST(Sbitmap, resize_folds_frees_and_stays_within_the_words)
{
	Queue s(64, 4);
	for (int i = 0; i < 64; i++)
		ASSERT_GE(__sbitmap_queue_get(&s.q), 0);
	sbitmap_queue_clear(&s.q, 3, this_cpu());
	sbitmap_queue_resize(&s.q, 32);
	EXPECT_EQ(s.q.sb.map_nr, 2u);
	EXPECT_EQ(s.q.sb.map[0].cleared, 0UL);
	EXPECT_FALSE(sbitmap_test_bit(&s.q.sb, 3));
	EXPECT_EQ(s.q.wake_batch, 4u);

	hosted_take_log();
	sbitmap_queue_resize(&s.q, 1000);
	EXPECT_EQ(s.q.sb.depth, 64u) << "no words beyond those allocated";
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST(Sbitmap, concurrent_gets_never_hand_out_a_tag_twice)
{
	constexpr unsigned depth = 48;
	Queue s(depth);
	std::atomic<int> owner[depth];
	for (auto &o : owner)
		o = -1;
	std::atomic<bool> doubled{false};
	std::atomic<long> got{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; t++) {
		threads.emplace_back([&, t] {
			std::vector<int> held;
			for (int round = 0; round < 20000; round++) {
				int tag = __sbitmap_queue_get(&s.q);
				if (tag >= 0) {
					int prev = -1;
					if (!owner[tag].compare_exchange_strong(prev, t))
						doubled = true;
					held.push_back(tag);
					got++;
				}
				if (tag < 0 || held.size() > 4) {
					for (int h : held) {
						owner[h] = -1;
						sbitmap_queue_clear(&s.q, (unsigned)h, this_cpu());
					}
					held.clear();
				}
			}
			for (int h : held) {
				owner[h] = -1;
				sbitmap_queue_clear(&s.q, (unsigned)h, this_cpu());
			}
		});
	}
	for (auto &th : threads)
		th.join();
	EXPECT_FALSE(doubled) << "a tag was held by two threads at once";
	EXPECT_GT(got.load(), 1000);
	EXPECT_EQ(sbitmap_weight(&s.q.sb), 0u);
	EXPECT_FALSE(sbitmap_any_bit_set(&s.q.sb));
}

// A waiter whose wake function only counts and dequeues itself.
struct CountingWaiter {
	struct sbq_wait w;
	int woken = 0;
	static int wake(struct wait_queue_entry *entry, unsigned mode, int flags, void *key)
	{
		auto *self = container_of(container_of(entry, struct sbq_wait, wait), CountingWaiter, w);
		self->woken++;
		list_del_init(&entry->entry);
		return 1;
	}
	void queue_exclusive(struct sbitmap_queue *sbq, int index)
	{
		w.sbq = nullptr;
		init_wait_entry(&w.wait, 0);
		w.wait.func = wake;
		sbitmap_prepare_to_wait(sbq, &sbq->ws[index], &w, TASK_UNINTERRUPTIBLE);
		__set_current_state(TASK_RUNNING); // nobody sleeps here
	}
};

TEST(Sbitmap, frees_wake_one_batch_per_wake_batch_frees)
{
	Queue s(16); // wake_batch 2
	ASSERT_EQ(s.q.wake_batch, 2u);
	CountingWaiter w[3];
	for (auto &x : w)
		x.queue_exclusive(&s.q, 5);
	atomic_set(&s.q.wake_index, 5);
	EXPECT_EQ(atomic_read(&s.q.ws_active), 3);

	sbitmap_queue_wake_up(&s.q, 1);
	EXPECT_EQ(w[0].woken + w[1].woken + w[2].woken, 0) << "one free is less than a batch";
	sbitmap_queue_wake_up(&s.q, 1);
	EXPECT_EQ(w[0].woken, 1);
	EXPECT_EQ(w[1].woken, 1);
	EXPECT_EQ(w[2].woken, 0) << "a batch wakes wake_batch waiters";
	EXPECT_EQ(atomic_read(&s.q.wake_index), 6);

	sbitmap_queue_wake_up(&s.q, 2);
	EXPECT_EQ(w[2].woken, 1) << "the rotation comes round to queue 5 again";

	for (auto &x : w)
		sbitmap_finish_wait(&s.q, &s.q.ws[5], &x.w);
	EXPECT_EQ(atomic_read(&s.q.ws_active), 0);
	int before = atomic_read(&s.q.completion_cnt);
	sbitmap_queue_wake_up(&s.q, 1);
	EXPECT_EQ(atomic_read(&s.q.completion_cnt), before) << "nothing is counted without waiters";
}

TEST(Sbitmap, wait_queue_registration_counts_once)
{
	Queue s(16);
	CountingWaiter a;
	init_wait_entry(&a.w.wait, 0);
	a.w.sbq = nullptr;
	a.w.wait.func = CountingWaiter::wake;
	sbitmap_add_wait_queue(&s.q, &s.q.ws[2], &a.w);
	sbitmap_add_wait_queue(&s.q, &s.q.ws[2], &a.w);
	EXPECT_EQ(atomic_read(&s.q.ws_active), 1);
	sbitmap_queue_wake_all(&s.q);
	EXPECT_EQ(a.woken, 1);
	sbitmap_del_wait_queue(&a.w);
	sbitmap_del_wait_queue(&a.w);
	EXPECT_EQ(atomic_read(&s.q.ws_active), 0);
}

TEST(Sbitmap, a_sleeping_allocator_is_woken_by_a_free)
{
	Queue s(8); // wake_batch 1
	std::vector<int> held;
	for (int i = 0; i < 8; i++)
		held.push_back(__sbitmap_queue_get(&s.q));
	std::atomic<int> waiter_tag{-2};
	std::thread waiter([&] {
		atomic_t wait_index = ATOMIC_INIT(0);
		DEFINE_SBQ_WAIT(wait);
		int tag;
		for (;;) {
			tag = __sbitmap_queue_get(&s.q);
			if (tag >= 0)
				break;
			struct sbq_wait_state *ws = sbq_wait_ptr(&s.q, &wait_index);
			sbitmap_prepare_to_wait(&s.q, ws, &wait, TASK_UNINTERRUPTIBLE);
			tag = __sbitmap_queue_get(&s.q);
			if (tag >= 0) {
				sbitmap_finish_wait(&s.q, ws, &wait);
				break;
			}
			schedule();
			sbitmap_finish_wait(&s.q, ws, &wait);
		}
		waiter_tag = tag;
	});
	// Let the waiter go to sleep, then free one tag.
	for (int i = 0; i < 200 && atomic_read(&s.q.ws_active) == 0; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	sbitmap_queue_clear(&s.q, (unsigned)held[3], this_cpu());
	waiter.join();
	EXPECT_EQ(waiter_tag.load(), held[3]);
	EXPECT_EQ(atomic_read(&s.q.ws_active), 0);
}

TEST(Sbitmap, show_formats)
{
	struct cpumask saved = __cpu_possible_mask;
	cpumask_clear(&__cpu_possible_mask);
	cpumask_set_cpu(0, &__cpu_possible_mask);
	cpumask_set_cpu(1, &__cpu_possible_mask);
	{
		Queue s(8);
		ASSERT_EQ(s.q.sb.shift, 1u);
		s.q.sb.map[0].word = 0b11;
		s.q.sb.map[0].cleared = 0b10;
		*per_cpu_ptr(s.q.sb.alloc_hint, 0) = 3;
		*per_cpu_ptr(s.q.sb.alloc_hint, 1) = 5;
		struct seq_file m;
		sbitmap_queue_show(&s.q, &m);
		std::string ws;
		for (int i = 0; i < 8; i++)
			ws += "\t{.wait=inactive},\n";
		EXPECT_EQ(m.out, "depth=8\nbusy=1\ncleared=1\nbits_per_word=2\nmap_nr=4\n"
				 "alloc_hint={3, 5}\nwake_batch=1\nwake_index=0\nws_active=0\n"
				 "ws={\n" + ws + "}\nround_robin=0\nmin_shallow_depth=4294967295\n");
	}
	__cpu_possible_mask = saved;

	struct sbitmap sb;
	ASSERT_EQ(sbitmap_init_node(&sb, 20, -1, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	sb.map[0].word = 1;		 // tag 0
	sb.map[4].word = 1UL << 3;	 // tag 19: 4 bits per word
	struct seq_file m;
	sbitmap_bitmap_show(&sb, &m);
	EXPECT_EQ(m.out, "00000000: 0100 08\n");

	// A longer map: lines of 16 bytes, each after the first on a new line.
	struct sbitmap big;
	ASSERT_EQ(sbitmap_init_node(&big, 256, 6, GFP_KERNEL, NUMA_NO_NODE, false, false), 0);
	big.map[3].word = 1UL << 63;
	struct seq_file m2;
	sbitmap_bitmap_show(&big, &m2);
	EXPECT_EQ(m2.out, "00000000: 0000 0000 0000 0000 0000 0000 0000 0000\n"
			  "00000010: 0000 0000 0000 0000 0000 0000 0000 0080\n");
	EXPECT_EQ(sbitmap_get(&big), -1) << "no hint was asked for";
	sbitmap_free(&big);
	sbitmap_free(&sb);
}

} // namespace
