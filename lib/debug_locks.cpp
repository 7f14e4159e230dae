/*
 * The global lock-debugging switch. The first report turns debugging off
 * for good and makes the console print every level, so that the report
 * itself is seen.
 */
#include <kavro/atomic.h>
#include <kavro/debug_locks.h>
#include <kavro/printk.h>

extern "C" {
int debug_locks = 1;
int debug_locks_silent;
}

extern "C" int debug_locks_off(void)
{
	/* Only the caller that actually cleared it reports. */
	if (READ_ONCE(debug_locks) && xchg(&debug_locks, 0)) {
		if (!READ_ONCE(debug_locks_silent)) {
			console_verbose();
			return 1;
		}
	}
	return 0;
}
