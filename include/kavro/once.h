/*
 * Run-once blocks: DO_ONCE(func, args...) calls func exactly once in the
 * system's life, however many CPUs reach the site at the same time; all
 * of them return only after it has run. Afterwards the site's static key
 * is switched off, so the check costs nothing.
 *
 * All non-sleeping sites share one spinlock and all sleeping sites one
 * mutex: a block must be short and must not start another run-once block.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/jump_label.h>
#include <kavro/types.h>

struct module;

/* Code built into the kernel image belongs to no module. */
#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)0)
#endif

extern "C" {
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key_true *once_key, unsigned long *flags,
		    struct module *mod);
bool __do_once_sleepable_start(bool *done);
void __do_once_sleepable_done(bool *done, struct static_key_true *once_key, struct module *mod);
}

#define DO_ONCE(func, ...)                                                     \
	({                                                                     \
		bool ___ret = false;                                           \
		static bool ___done = false;                                   \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                    \
		if (static_branch_unlikely(&___once_key)) {                    \
			unsigned long ___flags;                                \
			___ret = __do_once_start(&___done, &___flags);         \
			if (unlikely(___ret)) {                                \
				func(__VA_ARGS__);                             \
				__do_once_done(&___done, &___once_key, &___flags, \
					       THIS_MODULE);                   \
			}                                                      \
		}                                                              \
		___ret;                                                        \
	})

#define DO_ONCE_SLEEPABLE(func, ...)                                           \
	({                                                                     \
		bool ___ret = false;                                           \
		static bool ___done = false;                                   \
		static DEFINE_STATIC_KEY_TRUE(___once_key);                    \
		if (static_branch_unlikely(&___once_key)) {                    \
			___ret = __do_once_sleepable_start(&___done);          \
			if (unlikely(___ret)) {                                \
				func(__VA_ARGS__);                             \
				__do_once_sleepable_done(&___done, &___once_key, \
							 THIS_MODULE);         \
			}                                                      \
		}                                                              \
		___ret;                                                        \
	})

#define get_random_once(buf, nbytes) DO_ONCE(get_random_bytes, (buf), (nbytes))
