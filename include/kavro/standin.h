// Stand-ins hold the place of a facility that is not built yet, so that its
// callers compile, link and run at their place in the order.
//
// They live in files named <subsystem>_standins.cpp, in the directory where
// the subsystem's real code will go, one file per subsystem; the subsystem
// that lands deletes its file. The image build refuses a stand-in whose
// name is also defined elsewhere, under the same name or as a C++ function
// of that name (scripts/check-standins.py), so a stand-in cannot outlive
// the real definition nor silently win over one that forgot extern "C".
#pragma once

#include <kavro/printk.h>

// For a stand-in that would otherwise report work as done that it did not
// do: says so once, at the first call, naming itself and what its caller
// does not get. Stand-ins that answer "nothing there", refuse, or do the
// work exactly while the boot task runs alone stay silent.
#define STANDIN_WARN_ONCE(missing)                                             \
	do {                                                                   \
		static bool __standin_warned;                                  \
		if (!__atomic_exchange_n(&__standin_warned, true,              \
					 __ATOMIC_RELAXED))                    \
			pr_warn("standin: %s reached: %s\n", __func__,         \
				missing);                                      \
	} while (0)
