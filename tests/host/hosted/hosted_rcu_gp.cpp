// Hosted layer for RCU users: a stand-in grace-period engine. Callbacks are
// queued and run only by synchronize_rcu() or rcu_barrier(), which a test
// calls when no reader thread is inside a read-side section: that moment
// is, by construction, the end of a grace period. The kernel image links
// tree RCU under these names instead (kernel/rcu_entry.cpp).
//
// Apart from the services tree RCU needs (hosted_rcu.cpp), so that code
// which only frees after a grace period links without them.
#include <mutex>
#include <vector>

namespace {
struct rcu_cb {
	void *head;
	void (*func)(void *);
};
std::mutex rcu_mutex;
std::vector<rcu_cb> *pending;
// Callbacks whose grace period a test has started and not yet ended.
std::vector<rcu_cb> *in_flight;
} // namespace

extern "C" {

__attribute__((weak)) void call_rcu(void *head, void (*func)(void *))
{
	std::lock_guard<std::mutex> g(rcu_mutex);
	if (!pending)
		pending = new std::vector<rcu_cb>;
	pending->push_back({head, func});
}

__attribute__((weak)) void rcu_barrier(void)
{
	for (;;) {
		std::vector<rcu_cb> batch;
		{
			std::lock_guard<std::mutex> g(rcu_mutex);
			if (!pending || pending->empty())
				return;
			batch.swap(*pending);
		}
		for (auto &cb : batch)
			cb.func(cb.head);
	}
}

// A test that tracks its own readers runs grace periods while they read:
// it starts one (the callbacks queued so far wait for it), waits until
// every reader has been outside a read-side section since, and ends it.
void hosted_rcu_gp_start(void)
{
	std::lock_guard<std::mutex> g(rcu_mutex);
	if (!in_flight)
		in_flight = new std::vector<rcu_cb>;
	if (pending) {
		in_flight->insert(in_flight->end(), pending->begin(), pending->end());
		pending->clear();
	}
}

long hosted_rcu_gp_end(void)
{
	std::vector<rcu_cb> batch;
	{
		std::lock_guard<std::mutex> g(rcu_mutex);
		if (in_flight)
			batch.swap(*in_flight);
	}
	for (auto &cb : batch)
		cb.func(cb.head);
	return (long)batch.size();
}

__attribute__((weak)) void synchronize_rcu(void)
{
	rcu_barrier();
}

void kfree(const void *p);

__attribute__((weak)) void kvfree_call_rcu(void *head, void *ptr)
{
	// The object is freed whole; the head only marks the grace period.
	call_rcu(ptr, reinterpret_cast<void (*)(void *)>(kfree));
	(void)head;
}
}

