/*
 * The load average: every CPU folds the change of its count of runnable
 * and uninterruptible tasks into one global counter once per 5 s window,
 * and the CPU that advances jiffies folds that counter into the 1, 5 and
 * 15 minute averages (11 fractional bits).
 */
#include <kavro/jiffies.h>

#include "sched.h"
#include "loadavg.h"

extern "C" {

unsigned long avenrun[3];
unsigned long calc_load_update;
atomic_long_t calc_load_tasks;
static atomic_long_t calc_load_nohz[2];
static int calc_load_idx;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	loads[0] = (avenrun[0] + offset) << shift;
	loads[1] = (avenrun[1] + offset) << shift;
	loads[2] = (avenrun[2] + offset) << shift;
}

long calc_load_fold_active(struct rq *this_rq, long adjust)
{
	long nr_active, delta = 0;

	nr_active = (long)this_rq->nr_running - adjust;
	nr_active += (long)this_rq->nr_uninterruptible;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

// A dying CPU's share moves into the global count (the stopper running
// there does not count).
void calc_load_migrate(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 1);

	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
}

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);

	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

static unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;

	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

static int calc_load_read_idx(void)
{
	return calc_load_idx & 1;
}

// Once this window's folding has begun, a tickless CPU's change belongs to
// the next window: the update now running may already have read this one.
static int calc_load_write_idx(void)
{
	int idx = calc_load_idx;

	// Pairs with the barrier before the index flip: seeing the new index
	// means seeing the new window time too.
	smp_rmb();
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

static void calc_load_nohz_fold(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 0);

	if (delta) {
		int idx = calc_load_write_idx();

		atomic_long_add(delta, &calc_load_nohz[idx]);
	}
}

// The tick stops on this CPU: park its change where the global update
// collects it.
void calc_load_nohz_start(void)
{
	calc_load_nohz_fold(this_rq());
}

// The remote tick of a CPU running without its own.
void calc_load_nohz_remote(struct rq *rq)
{
	calc_load_nohz_fold(rq);
}

void calc_load_nohz_stop(void)
{
	struct rq *this_rq = this_rq();

	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	// Inside the folding grace of a window this CPU's change went through
	// the side counter: do not fold it a second time.
	if (time_before(jiffies, this_rq->calc_load_update + 10))
		this_rq->calc_load_update += LOAD_FREQ;
}

static long calc_load_nohz_read(void)
{
	int idx = calc_load_read_idx();

	if (atomic_long_read(&calc_load_nohz[idx]))
		return atomic_long_xchg(&calc_load_nohz[idx], 0);
	return 0;
}

// Several windows went by without an update: apply them at once.
static void calc_global_nohz(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	long delta, active, n;

	if (!time_before(jiffies, sample_window + 10)) {
		delta = (long)(jiffies - sample_window - 10);
		n = 1 + (delta / LOAD_FREQ);
		active = atomic_long_read(&calc_load_tasks);
		active = active > 0 ? active * FIXED_1 : 0;
		avenrun[0] = calc_load_n(avenrun[0], EXP_1, (unsigned long)active, (unsigned int)n);
		avenrun[1] = calc_load_n(avenrun[1], EXP_5, (unsigned long)active, (unsigned int)n);
		avenrun[2] = calc_load_n(avenrun[2], EXP_15, (unsigned long)active, (unsigned int)n);
		WRITE_ONCE(calc_load_update, sample_window + (unsigned long)n * LOAD_FREQ);
	}
	smp_wmb();
	calc_load_idx++;
}

void calc_global_load(void)
{
	unsigned long sample_window;
	long active, delta;

	sample_window = READ_ONCE(calc_load_update);
	if (time_before(jiffies, sample_window + 10))
		return;
	delta = calc_load_nohz_read();
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	active = atomic_long_read(&calc_load_tasks);
	active = active > 0 ? active * FIXED_1 : 0;
	avenrun[0] = calc_load(avenrun[0], EXP_1, (unsigned long)active);
	avenrun[1] = calc_load(avenrun[1], EXP_5, (unsigned long)active);
	avenrun[2] = calc_load(avenrun[2], EXP_15, (unsigned long)active);
	WRITE_ONCE(calc_load_update, sample_window + LOAD_FREQ);
	calc_global_nohz();
}

void calc_global_load_tick(struct rq *this_rq)
{
	long delta;

	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOAD_FREQ;
}

} // extern "C"
