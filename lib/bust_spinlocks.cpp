/*
 * Brackets the printing of an oops: while oops_in_progress is raised the
 * console layer may break locks that the crashed context could be
 * holding, so that the report gets out.
 */
#include <kavro/bust_spinlocks.h>
#include <kavro/console.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

/* Owned by the console layer; defined here until it defines its own. */
extern "C" {
__weak int oops_in_progress;
}

extern "C" void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
	} else {
		console_unblank();
		/* The last one out lets waiting log readers see the report. */
		if (--oops_in_progress == 0)
			wake_up_klogd();
	}
}
