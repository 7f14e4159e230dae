// Lock and unlock cost of the kernel's locks on the host, uncontended and
// with several threads, beside std::mutex and a plain ticket lock.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "kavro_host.h"
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>

namespace {

// The textbook ticket lock: one fetch-and-add to take a ticket, spin until served.
class TicketLock {
public:
	void lock()
	{
		unsigned int me = next_.fetch_add(1, std::memory_order_relaxed);
		while (serving_.load(std::memory_order_acquire) != me)
			__builtin_ia32_pause();
	}
	void unlock() { serving_.store(serving_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
	alignas(64) std::atomic<unsigned int> next_{0};
	std::atomic<unsigned int> serving_{0};
};

DEFINE_SPINLOCK(k_spin);
DEFINE_RWLOCK(k_rw);
DEFINE_MUTEX(k_mutex);
DECLARE_RWSEM(k_rwsem);
std::mutex std_mutex;
TicketLock ticket;
long shared_counter;

void BM_spinlock(benchmark::State &state)
{
	for (auto _ : state) {
		spin_lock(&k_spin);
		shared_counter++;
		spin_unlock(&k_spin);
	}
}

void BM_spinlock_irqsave(benchmark::State &state)
{
	unsigned long flags;
	for (auto _ : state) {
		spin_lock_irqsave(&k_spin, flags);
		shared_counter++;
		spin_unlock_irqrestore(&k_spin, flags);
	}
}

void BM_rwlock_read(benchmark::State &state)
{
	for (auto _ : state) {
		read_lock(&k_rw);
		benchmark::DoNotOptimize(shared_counter);
		read_unlock(&k_rw);
	}
}

void BM_rwlock_write(benchmark::State &state)
{
	for (auto _ : state) {
		write_lock(&k_rw);
		shared_counter++;
		write_unlock(&k_rw);
	}
}

void BM_mutex(benchmark::State &state)
{
	for (auto _ : state) {
		mutex_lock(&k_mutex);
		shared_counter++;
		mutex_unlock(&k_mutex);
	}
}

void BM_rwsem_read(benchmark::State &state)
{
	for (auto _ : state) {
		down_read(&k_rwsem);
		benchmark::DoNotOptimize(shared_counter);
		up_read(&k_rwsem);
	}
}

void BM_std_mutex(benchmark::State &state)
{
	for (auto _ : state) {
		std_mutex.lock();
		shared_counter++;
		std_mutex.unlock();
	}
}

void BM_ticket_lock(benchmark::State &state)
{
	for (auto _ : state) {
		ticket.lock();
		shared_counter++;
		ticket.unlock();
	}
}

} // namespace

// Uncontended (one thread), then contended by 2 and 4 threads.
#define LOCK_BENCH(fn) BENCHMARK(fn)->Threads(1)->Threads(2)->Threads(4)->UseRealTime()

LOCK_BENCH(BM_spinlock);
LOCK_BENCH(BM_spinlock_irqsave);
LOCK_BENCH(BM_rwlock_read);
LOCK_BENCH(BM_rwlock_write);
LOCK_BENCH(BM_mutex);
LOCK_BENCH(BM_rwsem_read);
LOCK_BENCH(BM_std_mutex);
LOCK_BENCH(BM_ticket_lock);
