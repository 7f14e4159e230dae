// In-kernel tests of the FIB notifier chains: a listener joins after a
// replay of each family, a change during the replay makes it try again up
// to five times, a replay error ends the registration, one record per
// family and namespace, a listener's veto comes back as an error, and the
// network-event chain.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fib_notifier.h>
#include <kavro/ktest.h>
#include <kavro/net_namespace.h>
#include "../net_ktest.h"

namespace {

constexpr int TEST_FAMILY = 200;

unsigned int seq;
int changes_during_dump; // dumps that still change the counter
int dump_error;
int dumps, retry_cbs, events;
int veto;

unsigned int test_seq_read(struct net *) { return seq; }

int test_dump(struct net *, struct notifier_block *nb, struct netlink_ext_ack *)
{
	dumps++;
	if (dump_error)
		return dump_error;
	struct fib_notifier_info info = {TEST_FAMILY, nullptr};
	int err = call_fib_notifier(nb, FIB_EVENT_ENTRY_ADD, &info);
	if (changes_during_dump > 0) {
		changes_during_dump--;
		seq++;
	}
	return err;
}

const struct fib_notifier_ops test_ops_template = {
	.family = TEST_FAMILY,
	.list = {},
	.fib_seq_read = test_seq_read,
	.fib_dump = test_dump,
	.owner = nullptr,
	.rcu = {},
};

int listener(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *info = static_cast<struct fib_notifier_info *>(ptr);
	if (info->family != TEST_FAMILY)
		return NOTIFY_DONE;
	events++;
	if (veto && event == FIB_EVENT_RULE_ADD)
		return notifier_from_errno(veto);
	return NOTIFY_OK;
}

void retry_cb(struct notifier_block *) { retry_cbs++; }

struct notifier_block nb = {.notifier_call = listener};

void reset()
{
	changes_during_dump = dump_error = dumps = retry_cbs = events = veto = 0;
}

} // namespace

KTEST(fib_notifier, listeners_join_after_a_consistent_replay)
{
	net_ktest_bring_up();
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&test_ops_template, &init_net);
	KASSERT_FALSE(IS_ERR(ops), "register: %ld", PTR_ERR(ops));
	struct fib_notifier_ops *again = fib_notifier_ops_register(&test_ops_template, &init_net);
	KEXPECT_EQ(PTR_ERR(again), (long)-EEXIST, "one record per family");

	// A quiet replay: one pass, the listener on the chain.
	reset();
	KEXPECT_EQ(register_fib_notifier(&init_net, &nb, retry_cb, nullptr), 0);
	KEXPECT_EQ(dumps, 1);
	KEXPECT_EQ(events, 1, "the replay reached the listener");
	KEXPECT_EQ(retry_cbs, 0);
	struct fib_notifier_info info = {TEST_FAMILY, nullptr};
	KEXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), 0);
	KEXPECT_EQ(events, 2);
	veto = -EPERM;
	KEXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), -EPERM,
		   "a listener's veto is the caller's error");
	KEXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);
	reset();
	KEXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_DEL, &info), 0);
	KEXPECT_EQ(events, 0, "an unregistered listener hears nothing");

	// Two changes overlap the replays: two retries, then success.
	reset();
	changes_during_dump = 2;
	KEXPECT_EQ(register_fib_notifier(&init_net, &nb, retry_cb, nullptr), 0);
	KEXPECT_EQ(dumps, 3);
	KEXPECT_EQ(retry_cbs, 2);
	KEXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);

	// Changes during every replay: five attempts, then busy, not on the chain.
	reset();
	changes_during_dump = 100;
	KEXPECT_EQ(register_fib_notifier(&init_net, &nb, retry_cb, nullptr), -EBUSY);
	KEXPECT_EQ(dumps, 5);
	KEXPECT_EQ(retry_cbs, 5);
	KEXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT);

	// A replay error ends it at once, without the retry callback.
	reset();
	dump_error = -EIO;
	KEXPECT_EQ(register_fib_notifier(&init_net, &nb, retry_cb, nullptr), -EIO);
	KEXPECT_EQ(dumps, 1);
	KEXPECT_EQ(retry_cbs, 0);
	KEXPECT_EQ(unregister_fib_notifier(&init_net, &nb), -ENOENT);

	fib_notifier_ops_unregister(ops);
	reset();
	KEXPECT_EQ(register_fib_notifier(&init_net, &nb, retry_cb, nullptr), 0);
	KEXPECT_EQ(dumps, 0, "an unregistered family is not replayed");
	KEXPECT_EQ(unregister_fib_notifier(&init_net, &nb), 0);
}

namespace {
unsigned long last_event;
void *last_object;
int netevent_listener(struct notifier_block *, unsigned long event, void *ptr)
{
	last_event = event;
	last_object = ptr;
	return NOTIFY_DONE;
}
struct notifier_block netevent_nb = {.notifier_call = netevent_listener};
} // namespace

KTEST(fib_notifier, network_events_reach_their_listeners)
{
	KEXPECT_EQ(register_netevent_notifier(&netevent_nb), 0);
	call_netevent_notifiers(NETEVENT_IPV4_MPATH_HASH_UPDATE, &init_net);
	KEXPECT_EQ(last_event, (unsigned long)NETEVENT_IPV4_MPATH_HASH_UPDATE);
	KEXPECT_EQ(last_object, (void *)&init_net);
	KEXPECT_EQ(unregister_netevent_notifier(&netevent_nb), 0);
	last_event = 0;
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, nullptr);
	KEXPECT_EQ(last_event, 0ul);
}
