// The printk front end: level markers, continuation lines, truncation,
// caller ids, the recursion limit, deferred output and the CPU-sync lock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include "hosted_printk.h"
#include <kavro/atomic.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "../../kernel/printk/internal.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace {

struct Record {
	bool ok;
	printk_info info;
	std::string text;
};

Record read_seq(uint64_t seq)
{
	static char buf[2048];
	Record rec{};
	printk_record r;

	prb_rec_init_rd(&r, &rec.info, buf, sizeof(buf));
	rec.ok = prb_read_valid(prb, seq, &r) && rec.info.seq == seq;
	if (rec.ok)
		rec.text.assign(buf, rec.info.text_len);
	return rec;
}

// The newest record, finalized or only committed.
Record newest()
{
	return read_seq(prb_next_reserve_seq(prb) - 1);
}

// Ends an open (committed) record so that it becomes readable.
void close_record()
{
	printk("--\n");
}

class Printk : public ::testing::Test {
protected:
	void SetUp() override { hosted_take_log(); }
	void TearDown() override
	{
		panic_cpu.counter = -1;
		suppress_printk = 0;
		hosted_set_local_clock_hook(nullptr);
	}
};

TEST_F(Printk, level_markers_set_level_and_are_removed)
{
	struct {
		const char *msg;
		const char *text;
		int level;
		unsigned int flags;
	} cases[] = {
		{"\0013abc\n", "abc", 3, LOG_NEWLINE},
		{"abc\n", "abc", 4, LOG_NEWLINE},
		{"\0017\0012two\n", "two", 7, LOG_NEWLINE},
		{"\001xno marker\n", "\001xno marker", 4, LOG_NEWLINE},
		{KERN_ERR "\n", "", 3, LOG_NEWLINE},
	};
	for (auto &c : cases) {
		uint64_t seq = prb_next_reserve_seq(prb);
		printk(c.msg);
		Record r = read_seq(seq);
		ASSERT_TRUE(r.ok) << c.text;
		EXPECT_EQ(r.text, c.text);
		EXPECT_EQ(r.info.level, c.level) << c.text;
		EXPECT_EQ(r.info.flags, c.flags) << c.text;
		EXPECT_EQ(r.info.facility, 0);
	}
}

TEST_F(Printk, level_and_cont_markers_together)
{
	printk("first\n");
	uint64_t seq = prb_next_reserve_seq(prb);
	printk("\0014\001cboth\n");
	Record r = read_seq(seq);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.text, "both");
	EXPECT_EQ(r.info.level, 4);
	EXPECT_EQ(r.info.flags, LOG_CONT | LOG_NEWLINE);
}

TEST_F(Printk, continuation_from_same_caller_extends_the_record)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	printk(KERN_INFO "abc");
	pr_cont("def");
	pr_cont("ghi\n");
	Record r = read_seq(seq);
	ASSERT_TRUE(r.ok) << "a continuation ending in a newline finalizes the record";
	EXPECT_EQ(r.text, "abcdefghi");
	EXPECT_EQ(r.info.level, 6);
	EXPECT_EQ(prb_next_reserve_seq(prb), seq + 1);
	EXPECT_NE(hosted_take_log().find("abcdefghi\n"), std::string::npos);
}

TEST_F(Printk, continuation_from_another_caller_is_a_record_of_its_own)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	printk(KERN_INFO "abc");
	std::thread([] { pr_cont("def\n"); }).join();
	close_record();

	Record first = read_seq(seq), second = read_seq(seq + 1);
	ASSERT_TRUE(first.ok && second.ok);
	EXPECT_EQ(first.text, "abc");
	EXPECT_EQ(second.text, "def");
	EXPECT_EQ(second.info.flags, LOG_CONT | LOG_NEWLINE);
	EXPECT_NE(first.info.caller_id, second.info.caller_id);
}

TEST_F(Printk, continuation_after_another_record_is_a_record_of_its_own)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	printk(KERN_INFO "abc");
	printk(KERN_INFO "between\n");
	pr_cont("def\n");
	EXPECT_EQ(read_seq(seq).text, "abc");
	EXPECT_EQ(read_seq(seq + 1).text, "between");
	EXPECT_EQ(read_seq(seq + 2).text, "def");
}

TEST_F(Printk, long_message_is_cut_to_1023_bytes)
{
	std::string big(5000, 'x');
	uint64_t seq = prb_next_reserve_seq(prb);
	int n = printk("%s\n", big.c_str());
	close_record();
	Record r = read_seq(seq);
	ASSERT_TRUE(r.ok);
	EXPECT_EQ(r.text.size(), 1023u);
	EXPECT_EQ(n, 1023);
	EXPECT_EQ(r.info.flags, 0) << "the newline was cut off with the rest";
}

TEST_F(Printk, caller_id_is_the_pid_in_task_context_and_the_cpu_elsewhere)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	printk("task\n");
	*preempt_count_ptr() += HARDIRQ_OFFSET;
	printk("irq\n");
	*preempt_count_ptr() -= HARDIRQ_OFFSET;
	*preempt_count_ptr() += SOFTIRQ_OFFSET;
	printk("softirq\n");
	*preempt_count_ptr() -= SOFTIRQ_OFFSET;

	EXPECT_EQ(read_seq(seq).info.caller_id, (uint32_t)current->pid);
	EXPECT_EQ(read_seq(seq + 1).info.caller_id, 0x80000000u + smp_processor_id());
	EXPECT_EQ(read_seq(seq + 2).info.caller_id, 0x80000000u + smp_processor_id());
}

std::atomic<int> nested_calls;

void printk_from_the_clock()
{
	nested_calls++;
	printk("nested %d\n", nested_calls.load());
}

TEST_F(Printk, nested_stores_stop_at_four)
{
	nested_calls = 0;
	uint64_t seq = prb_next_reserve_seq(prb);
	hosted_set_local_clock_hook(printk_from_the_clock);
	printk("outer\n");
	hosted_set_local_clock_hook(nullptr);

	EXPECT_EQ(prb_next_reserve_seq(prb) - seq, 4u) << "at most four nested stores per CPU";
	EXPECT_EQ(nested_calls.load(), 4) << "the fifth level is dropped before the clock is read";
}

TEST_F(Printk, nmi_printk_is_stored_and_printed_later)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	*preempt_count_ptr() += NMI_OFFSET;
	printk("from an nmi\n");
	*preempt_count_ptr() -= NMI_OFFSET;

	EXPECT_TRUE(read_seq(seq).ok);
	EXPECT_EQ(hosted_take_log().find("from an nmi"), std::string::npos)
		<< "consoles are never driven from an NMI";

	// What the irq_work does once it runs on this CPU.
	wake_up_klogd_work_func();
	EXPECT_NE(hosted_take_log().find("from an nmi\n"), std::string::npos);
}

TEST_F(Printk, deferred_printk_is_printed_by_the_next_direct_one)
{
	printk_deferred("deferred\n");
	EXPECT_EQ(hosted_take_log().find("deferred"), std::string::npos);
	printk("direct\n");
	std::string log = hosted_take_log();
	size_t d = log.find("deferred\n"), n = log.find("direct\n");
	ASSERT_NE(d, std::string::npos);
	ASSERT_NE(n, std::string::npos);
	EXPECT_LT(d, n);
}

TEST_F(Printk, suppressed_and_other_cpu_panic_messages_are_dropped)
{
	uint64_t seq = prb_next_reserve_seq(prb);
	suppress_printk = 1;
	EXPECT_EQ(printk("gone\n"), 0);
	suppress_printk = 0;

	panic_cpu.counter = smp_processor_id() + 1;
	EXPECT_EQ(printk("gone too\n"), 0);
	panic_cpu.counter = -1;
	EXPECT_EQ(prb_next_reserve_seq(prb), seq);
}

TEST_F(Printk, cpu_sync_lock_nests_on_its_owner_only)
{
	unsigned long flags;

	printk_cpu_sync_get_irqsave(flags);
	EXPECT_TRUE(is_printk_cpu_sync_owner());
	EXPECT_TRUE(__printk_cpu_sync_try_get()) << "nested get by the owner";
	std::thread([] { EXPECT_FALSE(__printk_cpu_sync_try_get()); }).join();

	EXPECT_TRUE(is_printk_legacy_deferred()) << "the owner's messages are deferred";
	__printk_cpu_sync_put();
	EXPECT_TRUE(is_printk_cpu_sync_owner()) << "a put releases only the nesting level";
	printk_cpu_sync_put_irqrestore(flags);
	EXPECT_FALSE(is_printk_cpu_sync_owner());

	std::thread([] {
		EXPECT_TRUE(__printk_cpu_sync_try_get());
		__printk_cpu_sync_put();
	}).join();
}

TEST_F(Printk, concurrent_printk_from_threads_loses_nothing)
{
	constexpr int threads = 4, each = 500;
	uint64_t seq = prb_next_reserve_seq(prb);
	std::vector<std::thread> ts;
	for (int t = 0; t < threads; t++)
		ts.emplace_back([t] {
			for (int i = 0; i < each; i++)
				printk(KERN_INFO "thread %d line %d\n", t, i);
		});
	for (auto &t : ts)
		t.join();

	EXPECT_EQ(prb_next_seq(prb) - seq, (uint64_t)threads * each);
	std::string log = hosted_take_log();
	for (int t = 0; t < threads; t++)
		EXPECT_NE(log.find("thread " + std::to_string(t) + " line " + std::to_string(each - 1) + "\n"),
			  std::string::npos);
}

TEST_F(Printk, timed_ratelimit_passes_once_per_interval)
{
	unsigned long stamp = 0;
	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 40)) << "the first call passes";
	EXPECT_NE(stamp, 0u);
	EXPECT_FALSE(printk_timed_ratelimit(&stamp, 40));
	// Wait on jiffies itself, not on the wall clock: the host's tick thread
	// may run late on a loaded machine. 40 ms is 10 ticks at 250 Hz.
	for (int i = 0; i < 1000 && jiffies - stamp <= 10; i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(printk_timed_ratelimit(&stamp, 40)) << "the interval has passed";
	EXPECT_FALSE(printk_timed_ratelimit(&stamp, 40));
}

TEST_F(Printk, console_verbose_raises_the_level_unless_silenced)
{
	int saved = console_loglevel;
	console_verbose();
	EXPECT_EQ(console_loglevel, 15);
	console_loglevel = 0;
	console_verbose();
	EXPECT_EQ(console_loglevel, 0);
	console_loglevel = saved;
}

} // namespace
