// Rate limiting: at most a burst of occurrences per interval go ahead;
// the rest are counted and reported once when the next interval begins.
#include <kavro/ratelimit.h>
#include <kavro/irqflags.h>
#include <kavro/printk.h>

extern "C" int ___ratelimit(struct ratelimit_state *rs, const char *func)
{
	int interval = READ_ONCE(rs->interval);
	int burst = READ_ONCE(rs->burst);
	unsigned long flags;
	int ret;

	if (!interval)
		return 1;

	/*
	 * Never wait for the lock: callers may be in any context, and a
	 * contended lock means the event is firing on another CPU right now,
	 * so dropping this occurrence (uncounted) is the right answer.
	 */
	local_irq_save(flags);
	if (!raw_spin_trylock(&rs->lock)) {
		local_irq_restore(flags);
		return 0;
	}

	if (!rs->begin)
		rs->begin = jiffies;

	if (time_after(jiffies, rs->begin + interval)) {
		if (rs->missed && !(rs->flags & RATELIMIT_MSG_ON_RELEASE)) {
			printk_deferred(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
			rs->missed = 0;
		}
		rs->begin = jiffies;
		rs->printed = 0;
	}
	if (burst && burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}

	raw_spin_unlock(&rs->lock);
	local_irq_restore(flags);
	return ret;
}
