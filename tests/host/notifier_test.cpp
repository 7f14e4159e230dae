// Notifier chains: ordering by priority, stop bits, roll-back on failure
// and unregistration from inside a walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"
#include <kavro/errno.h>
#include <kavro/notifier.h>

namespace {

struct Recorder {
	struct notifier_block nb;
	int id;
	int result;
	std::vector<std::pair<int, unsigned long>> *log;
	bool unregister_self = false;
	struct raw_notifier_head *chain = nullptr;
};

int record(struct notifier_block *nb, unsigned long action, void *data)
{
	Recorder *r = container_of(nb, Recorder, nb);
	r->log->push_back({r->id, action});
	if (r->unregister_self)
		EXPECT_EQ(raw_notifier_chain_unregister(r->chain, nb), 0);
	return r->result;
}

Recorder make(int id, int prio, int result, std::vector<std::pair<int, unsigned long>> *log)
{
	Recorder r{};
	r.nb.notifier_call = record;
	r.nb.priority = prio;
	r.id = id;
	r.result = result;
	r.log = log;
	return r;
}

} // namespace

TEST(Notifier, equal_priorities_run_in_registration_order_after_higher)
{
	std::vector<std::pair<int, unsigned long>> log;
	RAW_NOTIFIER_HEAD(chain);
	Recorder a = make(1, 10, NOTIFY_OK, &log), b = make(2, 0, NOTIFY_OK, &log),
		 c = make(3, 10, NOTIFY_DONE, &log);
	ASSERT_EQ(raw_notifier_chain_register(&chain, &a.nb), 0);
	ASSERT_EQ(raw_notifier_chain_register(&chain, &b.nb), 0);
	ASSERT_EQ(raw_notifier_chain_register(&chain, &c.nb), 0);
	EXPECT_EQ(raw_notifier_call_chain(&chain, 7, nullptr), NOTIFY_OK) << "last callback's result";
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{{1, 7}, {3, 7}, {2, 7}}));
}

TEST(Notifier, registration_errors_leave_the_chain_unchanged)
{
	std::vector<std::pair<int, unsigned long>> log;
	ATOMIC_NOTIFIER_HEAD(chain);
	Recorder a = make(1, 5, NOTIFY_OK, &log), b = make(2, 5, NOTIFY_OK, &log),
		 stray = make(3, 0, NOTIFY_OK, &log);
	ASSERT_EQ(atomic_notifier_chain_register(&chain, &a.nb), 0);
	EXPECT_EQ(atomic_notifier_chain_register(&chain, &a.nb), -EEXIST);
	EXPECT_EQ(atomic_notifier_chain_register_unique_prio(&chain, &b.nb), -EBUSY);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &stray.nb), -ENOENT);
	atomic_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(log.size(), 1u);
	EXPECT_EQ(a.nb.next, nullptr);
	EXPECT_EQ(atomic_notifier_chain_unregister(&chain, &a.nb), 0);
	EXPECT_TRUE(atomic_notifier_call_chain_is_empty(&chain));
}

TEST(Notifier, stop_bit_ends_the_walk_and_robust_call_rolls_back_in_order)
{
	std::vector<std::pair<int, unsigned long>> log;
	BLOCKING_NOTIFIER_HEAD(chain);
	Recorder a = make(1, 30, NOTIFY_OK, &log), b = make(2, 20, NOTIFY_OK, &log),
		 c = make(3, 10, NOTIFY_BAD, &log), d = make(4, 0, NOTIFY_OK, &log);
	for (Recorder *r : {&a, &b, &c, &d})
		ASSERT_EQ(blocking_notifier_chain_register(&chain, &r->nb), 0);

	int ret = blocking_notifier_call_chain_robust(&chain, 100, 200, nullptr);
	EXPECT_EQ(ret, NOTIFY_BAD);
	EXPECT_EQ(notifier_to_errno(ret), -1);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{
				{1, 100}, {2, 100}, {3, 100}, {1, 200}, {2, 200}}))
		<< "the fourth block is never called; the two that succeeded are called down";
}

TEST(Notifier, callback_may_unregister_itself_during_the_walk)
{
	std::vector<std::pair<int, unsigned long>> log;
	RAW_NOTIFIER_HEAD(chain);
	Recorder a = make(1, 2, NOTIFY_OK, &log), b = make(2, 1, NOTIFY_OK, &log),
		 c = make(3, 0, NOTIFY_OK, &log);
	b.unregister_self = true;
	b.chain = &chain;
	for (Recorder *r : {&a, &b, &c})
		ASSERT_EQ(raw_notifier_chain_register(&chain, &r->nb), 0);
	raw_notifier_call_chain(&chain, 0, nullptr);
	raw_notifier_call_chain(&chain, 1, nullptr);
	EXPECT_EQ(log, (std::vector<std::pair<int, unsigned long>>{
				{1, 0}, {2, 0}, {3, 0}, {1, 1}, {3, 1}}));
}

TEST(Notifier, empty_blocking_chain_returns_done_and_errno_mapping)
{
	BLOCKING_NOTIFIER_HEAD(chain);
	EXPECT_EQ(blocking_notifier_call_chain(&chain, 0, nullptr), NOTIFY_DONE);
	EXPECT_EQ(atomic_long_read(&chain.rwsem.count), 0);

	for (int v : {NOTIFY_DONE, NOTIFY_OK, NOTIFY_STOP_MASK, NOTIFY_STOP})
		EXPECT_EQ(notifier_to_errno(v), 0) << v;
	for (int e : {-EINVAL, -ENOMEM, -EBUSY, -1})
		EXPECT_EQ(notifier_to_errno(notifier_from_errno(e)), e) << e;
}

TEST(Notifier, die_chain_passes_its_arguments)
{
	static std::string seen;
	static long err;
	struct notifier_block nb = {};
	nb.notifier_call = [](struct notifier_block *, unsigned long action, void *data) {
		auto *args = static_cast<struct die_args *>(data);
		seen = args->str;
		err = args->err;
		return action == DIE_OOPS ? NOTIFY_STOP : NOTIFY_DONE;
	};
	ASSERT_EQ(register_die_notifier(&nb), 0);
	EXPECT_EQ(notify_die(DIE_OOPS, "oops", nullptr, 42, 14, 11), NOTIFY_STOP);
	EXPECT_EQ(seen, "oops");
	EXPECT_EQ(err, 42);
	EXPECT_EQ(unregister_die_notifier(&nb), 0);
}
